"""The lyric tokenizer of the Orvane 1.0 family, `tunewick/backend/orv10/vocab.json`, as this project makes it.

    /usr/bin/python3 -m tinymodels.orv10_vocab > worker/tunewick/backend/orv10/vocab.json

A byte-pair model over characters with a Whitespace pre-tokenizer: 33
added tokens ("[STOP]" 0, "[UNK]" 1, "[SPACE]" 2, "[START]" 261, the
language and section tags after it), 258 single characters (ASCII
symbols and letters, Latin-1 letters, kana), then the merged pieces: every
pair of lower-case letters and the first triples in alphabetical order, up
to 6,681 entries in all, the DiT's lyric embedding rows. The file is
written once and kept with the package; `document()` makes it again.
"""

import itertools
import json
import string
import sys

SIZE = 6681
ADDED_FRONT = ("[STOP]", "[UNK]", "[SPACE]")
START = ("[START]", 261)
TAGS = ("[en]", "[de]", "[fr]", "[es]", "[it]", "[pt]", "[pl]", "[tr]", "[ru]", "[cs]", "[nl]", "[ar]", "[zh-cn]",
        "[ja]", "[hu]", "[ko]", "[hi]", "[verse]", "[chorus]", "[bridge]", "[intro]", "[outro]", "[pre-chorus]",
        "[hook]", "[break]", "[instrumental]", "[inst]", "[refrain]", "[solo]")


def characters():
    ascii_part = [chr(code) for code in range(0x21, 0x7F)]
    latin = [chr(code) for code in range(0xC0, 0x100)]
    kana = [chr(code) for code in range(0x3041, 0x3097)] + [chr(code) for code in range(0x30A1, 0x30AF)]
    return ascii_part + latin + kana


def document():
    added = [(token, i) for i, token in enumerate(ADDED_FRONT)]
    vocab = {}
    for character in characters():
        vocab[character] = len(ADDED_FRONT) + len(vocab)
    added.append(START)
    added += [(tag, START[1] + 1 + i) for i, tag in enumerate(TAGS)]
    following = START[1] + 1 + len(TAGS)
    merges = []
    letters = string.ascii_lowercase
    pieces = [(a, b) for a, b in itertools.product(letters, repeat=2)]
    pieces += [(a + b, c) for a, b, c in itertools.product(letters, repeat=3)]
    for first, second in pieces:
        if following >= SIZE:
            break
        merges.append(f"{first} {second}")
        vocab[first + second] = following
        following += 1
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [{"id": index, "content": token, "single_word": False, "lstrip": False, "rstrip": False,
                          "normalized": False, "special": True} for token, index in added],
        "normalizer": None,
        "pre_tokenizer": {"type": "Whitespace"},
        "post_processor": None,
        "decoder": None,
        "model": {"type": "BPE", "dropout": None, "unk_token": "[UNK]", "continuing_subword_prefix": None,
                  "end_of_word_suffix": None, "fuse_unk": False, "vocab": vocab, "merges": merges},
    }


if __name__ == "__main__":
    json.dump(document(), sys.stdout, ensure_ascii=False, indent=1)
    sys.stdout.write("\n")
