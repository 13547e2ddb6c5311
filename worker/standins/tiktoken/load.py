"""`load_tiktoken_bpe(path)`: a ranks file, one "base64-of-the-bytes rank" line a token."""

import base64


def load_tiktoken_bpe(path, expected_hash=None):
    ranks = {}
    with open(path, "rb") as handle:
        for line in handle.read().splitlines():
            if line:
                token, rank = line.split()
                ranks[base64.b64decode(token)] = int(rank)
    return ranks
