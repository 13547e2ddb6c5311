"""A byte-level BPE tokenizer read from a `tokenizer.json` file (stand-in).

The file holds `model` {"type": "BPE", "vocab": {piece: id}, "merges": ["a b",
...]} over the byte alphabet (every byte written as one printable character)
and `added_tokens` [{"id", "content", "special"}]. Added tokens are matched
first, longest first, and never split; the text between them is cut into
words (letters, digits, other marks, spaces) and each word's bytes are
merged by rank.
"""

import json
import re
from functools import lru_cache
from pathlib import Path

_WORDS = re.compile(r"""'(?:[sdmt]|ll|ve|re)| ?[^\W\d_]+| ?\d| ?[^\s\w]+|\s+(?!\S)|\s+""")


@lru_cache(maxsize=1)
def byte_alphabet():
    """byte -> printable character, the usual byte-level table."""
    printable = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAC + 1)) + list(range(0xAE, 0xFF + 1))
    characters = list(printable)
    extra = 0
    for byte in range(256):
        if byte not in printable:
            printable.append(byte)
            characters.append(256 + extra)
            extra += 1
    return {byte: chr(code) for byte, code in zip(printable, characters)}


class ByteLevelBPETokenizer:
    def __init__(self, document, config=None):
        model = document.get("model") or {}
        if model.get("type") != "BPE":
            raise ValueError("only byte-level BPE tokenizers are supported by this stand-in")
        self.vocab = dict(model["vocab"])
        merges = [tuple(m.split(" ", 1)) if isinstance(m, str) else tuple(m) for m in model.get("merges", [])]
        self.ranks = {pair: rank for rank, pair in enumerate(merges)}
        self.added = {token["content"]: token["id"] for token in document.get("added_tokens", [])}
        self.special = {token["content"] for token in document.get("added_tokens", []) if token.get("special")}
        self.vocab.update(self.added)
        self.pieces = {index: piece for piece, index in self.vocab.items()}
        by_first = {}
        for content in self.added:
            by_first.setdefault(content[0], set()).add(len(content))
        self._added_lengths = {first: sorted(lengths, reverse=True) for first, lengths in by_first.items()}
        self._to_char = byte_alphabet()
        self._to_byte = {char: byte for byte, char in self._to_char.items()}
        config = config or {}
        self.eos_token = _token_text(config.get("eos_token"))
        self.pad_token = _token_text(config.get("pad_token"))
        self.eos_token_id = self.added.get(self.eos_token) if self.eos_token else None
        self.pad_token_id = self.added.get(self.pad_token) if self.pad_token else None
        self.unk_token = None
        self.unk_token_id = None

    @classmethod
    def from_pretrained(cls, folder, local_files_only=True, **_):
        folder = Path(folder)
        with open(folder / "tokenizer.json", encoding="utf-8") as handle:
            document = json.load(handle)
        config = {}
        if (folder / "tokenizer_config.json").is_file():
            with open(folder / "tokenizer_config.json", encoding="utf-8") as handle:
                config = json.load(handle)
        return cls(document, config)

    # vocabulary

    def __len__(self):
        return len(self.vocab)

    @property
    def vocab_size(self):
        return len(self.vocab)

    def get_vocab(self):
        return dict(self.vocab)

    def convert_tokens_to_ids(self, tokens):
        if isinstance(tokens, str):
            return self.vocab.get(tokens)
        return [self.vocab.get(token) for token in tokens]

    def convert_ids_to_tokens(self, ids):
        if isinstance(ids, int):
            return self.pieces.get(ids)
        return [self.pieces.get(index) for index in ids]

    # encoding

    def _split_added(self, text):
        """(text, is an added token) pieces."""
        parts, start, position = [], 0, 0
        while position < len(text):
            match = None
            for length in self._added_lengths.get(text[position], ()):
                if text[position:position + length] in self.added:
                    match = length
                    break
            if match is None:
                position += 1
                continue
            if start < position:
                parts.append((text[start:position], False))
            parts.append((text[position:position + match], True))
            position += match
            start = position
        if start < len(text):
            parts.append((text[start:], False))
        return parts

    def _merge(self, word):
        symbols = [self._to_char[byte] for byte in word.encode("utf-8")]
        while len(symbols) > 1:
            ranked = [(self.ranks[pair], i) for i, pair in enumerate(zip(symbols, symbols[1:])) if pair in self.ranks]
            if not ranked:
                break
            _, i = min(ranked)
            symbols[i:i + 2] = [symbols[i] + symbols[i + 1]]
        return [self.vocab[symbol] for symbol in symbols]

    def encode(self, text, add_special_tokens=True, truncation=False, max_length=None, **_):
        ids = []
        for part, added in self._split_added(text):
            if added:
                ids.append(self.added[part])
                continue
            for word in _WORDS.findall(part):
                ids.extend(self._merge(word))
        if truncation and max_length is not None:
            ids = ids[:max_length]
        return ids

    def __call__(self, text, add_special_tokens=True, truncation=False, max_length=None, **kwargs):
        ids = self.encode(text, add_special_tokens, truncation, max_length)
        return {"input_ids": ids, "attention_mask": [1] * len(ids)}

    def decode(self, ids, skip_special_tokens=False, **_):
        out, pending = [], bytearray()
        for index in ids:
            piece = self.pieces.get(int(index))
            if piece is None:
                continue
            if piece in self.added:
                if pending:
                    out.append(pending.decode("utf-8", errors="replace"))
                    pending = bytearray()
                if not (skip_special_tokens and piece in self.special):
                    out.append(piece)
                continue
            pending.extend(self._to_byte[char] for char in piece)
        if pending:
            out.append(pending.decode("utf-8", errors="replace"))
        return "".join(out)


def _token_text(value):
    if isinstance(value, dict):
        return value.get("content")
    return value


class AutoTokenizer:
    @staticmethod
    def from_pretrained(folder, local_files_only=True, **kwargs):
        return ByteLevelBPETokenizer.from_pretrained(folder, local_files_only=local_files_only, **kwargs)
