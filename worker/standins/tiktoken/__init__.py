"""Stand-in for the parts of tiktoken the YuE2 package uses (see ../README.md).

`Encoding(name, pat_str=, mergeable_ranks=, special_tokens=)` splits a text
by `pat_str` and merges each piece's bytes pair by pair, lowest rank first,
as byte-pair encoding does; `encode(text, allowed_special=...)` also turns
the allowed special texts into their ids, `decode(ids)` joins the bytes
back (special ids become their texts). `tiktoken.load.load_tiktoken_bpe`
reads a ranks file.
"""

import re

from . import load

__version__ = "0.9.0"
__all__ = ["Encoding", "load"]


class Encoding:
    def __init__(self, name, pat_str, mergeable_ranks, special_tokens=None, explicit_n_vocab=None):
        self.name = name
        self._pattern = re.compile(pat_str)
        self._ranks = dict(mergeable_ranks)
        self._special = dict(special_tokens or {})
        self._bytes = {rank: piece for piece, rank in self._ranks.items()}
        self._special_texts = {rank: text for text, rank in self._special.items()}
        self.n_vocab = explicit_n_vocab or max([*self._ranks.values(), *self._special.values()]) + 1

    def _merge(self, piece):
        parts = [bytes([byte]) for byte in piece]
        while len(parts) > 1:
            ranked = [(self._ranks.get(parts[i] + parts[i + 1]), i) for i in range(len(parts) - 1)]
            ranked = [(rank, i) for rank, i in ranked if rank is not None]
            if not ranked:
                break
            _, i = min(ranked)
            parts[i:i + 2] = [parts[i] + parts[i + 1]]
        return [self._ranks[part] for part in parts]

    def encode_ordinary(self, text):
        ids = []
        for piece in self._pattern.findall(text):
            ids.extend(self._merge(piece.encode("utf-8")))
        return ids

    def encode(self, text, allowed_special=frozenset(), disallowed_special="all"):
        allowed = set(self._special) if allowed_special == "all" else set(allowed_special)
        if not allowed:
            return self.encode_ordinary(text)
        splitter = re.compile("(" + "|".join(re.escape(token) for token in sorted(allowed, key=len, reverse=True)) + ")")
        ids = []
        for part in splitter.split(text):
            if part in allowed:
                ids.append(self._special[part])
            elif part:
                ids.extend(self.encode_ordinary(part))
        return ids

    def decode_bytes(self, ids):
        return b"".join(self._bytes[i] if i in self._bytes else self._special_texts[i].encode("utf-8") for i in ids)

    def decode(self, ids, errors="replace"):
        return self.decode_bytes(ids).decode("utf-8", errors=errors)
