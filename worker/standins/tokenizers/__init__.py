"""Stand-in for the part of the tokenizers library the Orvane 1.0 lyrics use (see ../README.md).

`Tokenizer.from_file(path)` reads a tokenizer file with a BPE model over
characters (`model.vocab`, `model.merges`, `model.unk_token`), a Whitespace
pre-tokenizer and added tokens. `encode(text).ids`: the added tokens are
taken out of the text first (longest first), the rest is split into runs
of word characters and runs of other non-space characters, and each run is
merged pair by pair, lowest rank first; a character outside the vocabulary
becomes the unknown token. `get_vocab_size(with_added_tokens=True)`.
"""

import json
import re

__version__ = "0.22.1"

_WHITESPACE = re.compile(r"\w+|[^\w\s]+")


class Encoding:
    def __init__(self, ids, tokens):
        self.ids = ids
        self.tokens = tokens


class Tokenizer:
    def __init__(self, document):
        model = document["model"]
        if model.get("type") != "BPE":
            raise ValueError("only BPE tokenizers are supported")
        pre = (document.get("pre_tokenizer") or {}).get("type")
        if pre not in (None, "Whitespace"):
            raise ValueError(f"unsupported pre-tokenizer {pre}")
        self.vocab = dict(model["vocab"])
        self.ranks = {tuple(merge.split(" ", 1)) if isinstance(merge, str) else tuple(merge): rank
                      for rank, merge in enumerate(model.get("merges") or [])}
        self.unk = model.get("unk_token")
        self.added = {entry["content"]: entry["id"] for entry in document.get("added_tokens") or []}
        pattern = "|".join(re.escape(token) for token in sorted(self.added, key=len, reverse=True))
        self._added = re.compile(f"({pattern})") if pattern else None
        self._tokens = {index: token for token, index in {**self.vocab, **self.added}.items()}

    @classmethod
    def from_file(cls, path):
        with open(path, encoding="utf-8") as handle:
            return cls(json.load(handle))

    def get_vocab_size(self, with_added_tokens=True):
        ids = set(self.vocab.values()) | (set(self.added.values()) if with_added_tokens else set())
        return len(ids)

    def _merge(self, word):
        parts = list(word)
        while len(parts) > 1:
            ranked = [(self.ranks[pair], i) for i, pair in enumerate(zip(parts, parts[1:])) if pair in self.ranks]
            if not ranked:
                break
            _, i = min(ranked)
            parts[i:i + 2] = [parts[i] + parts[i + 1]]
        unknown = self.vocab.get(self.unk, self.added.get(self.unk))
        return [self.vocab.get(part, unknown) for part in parts]

    def encode(self, text):
        ids = []
        pieces = self._added.split(text) if self._added else [text]
        for piece in pieces:
            if piece in self.added:
                ids.append(self.added[piece])
                continue
            for word in _WHITESPACE.findall(piece):
                ids.extend(self._merge(word))
        return Encoding(ids, [self._tokens.get(i) for i in ids])
