"""Tokenizer files of a tiny model: a byte-level BPE `tokenizer.json` and its `tokenizer_config.json`.

`write_tokenizer(folder, corpus, added=(), merges=...)` learns `merges` pair
merges within the words of the corpus text (most frequent pair first, ties broken by the
pair itself, so the same corpus gives the same files) over the 256 byte
symbols, and lists `added` as added tokens after the merged pieces; the end
token "<|endoftext|>" is always among them. It returns the vocabulary size.
"""

import collections
import json
import re
from pathlib import Path

END = "<|endoftext|>"
# Words (letters, single digits, other marks) with their leading space, and runs of spaces; it covers every character.
WORDS = r"'(?:[sdmt]|ll|ve|re)| ?[^\W\d_]+| ?\d| ?(?:[^\s\w]|_)+|\s+(?!\S)|\s+"
_WORDS = re.compile(WORDS)


def byte_alphabet():
    """byte -> printable character, the byte-level convention of the format."""
    printable = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAC + 1)) + list(range(0xAE, 0xFF + 1))
    characters = list(printable)
    extra = 0
    for byte in range(256):
        if byte not in printable:
            printable.append(byte)
            characters.append(256 + extra)
            extra += 1
    return {byte: chr(code) for byte, code in zip(printable, characters)}


def learn_merges(corpus, count):
    alphabet = byte_alphabet()
    words = collections.Counter(tuple(alphabet[b] for b in word.encode("utf-8")) for word in _WORDS.findall(corpus))
    merges = []
    for _ in range(count):
        pairs = collections.Counter()
        for word, times in words.items():
            for pair in zip(word, word[1:]):
                pairs[pair] += times
        if not pairs:
            break
        best = max(pairs, key=lambda pair: (pairs[pair], pair))
        merges.append(best)
        joined = collections.Counter()
        for word, times in words.items():
            out, i = [], 0
            while i < len(word):
                if i + 1 < len(word) and (word[i], word[i + 1]) == best:
                    out.append(word[i] + word[i + 1])
                    i += 2
                else:
                    out.append(word[i])
                    i += 1
            joined[tuple(out)] += times
        words = joined
    return merges


def write_tokenizer(folder, corpus, added=(), merges=200):
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    alphabet = byte_alphabet()
    vocab = {alphabet[byte]: byte for byte in range(256)}
    learned = learn_merges(corpus, merges)
    for first, second in learned:
        vocab.setdefault(first + second, len(vocab))
    tokens = [END] + [token for token in added if token != END]
    added_tokens = []
    for token in tokens:
        vocab[token] = len(vocab)
        added_tokens.append({"id": vocab[token], "content": token, "single_word": False, "lstrip": False,
                             "rstrip": False, "normalized": False, "special": True})
    document = {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": added_tokens,
        "normalizer": None,
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            {"type": "Split", "pattern": {"Regex": WORDS}, "behavior": "Isolated", "invert": False},
            {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False, "use_regex": False},
        ]},
        "post_processor": None,
        "decoder": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": True},
        "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": None,
                  "end_of_word_suffix": None, "fuse_unk": False, "byte_fallback": False,
                  "vocab": {piece: index for piece, index in vocab.items() if piece not in tokens},
                  "merges": [f"{a} {b}" for a, b in learned]},
    }
    (folder / "tokenizer.json").write_text(json.dumps(document, ensure_ascii=False, indent=1), encoding="utf-8")
    config = {"tokenizer_class": "PreTrainedTokenizerFast", "eos_token": END, "pad_token": END,
              "model_max_length": 32768}
    (folder / "tokenizer_config.json").write_text(json.dumps(config, indent=2), encoding="utf-8")
    return len(vocab)
