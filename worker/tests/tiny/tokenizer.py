"""A tokenizer built by the tests, with the vocabulary the stage driver relies on.

Chat markers, the plan and score delimiters and the 32,768 music tokens are
single tokens; a few multi-character pieces (including ones that span a
bar line and the next note) are matched greedily; every other character
falls back to its UTF-8 bytes.
"""

import re

SPECIALS = ("<|im_start|>", "<|im_end|>", "<|endoftext|>", "<think>", "</think>", "<abc>", "</abc>")
PIECES = ("\n", ": ", "|\n", "| ", "|C", "|D", "bpm", "caption", "duration", "keyscale", "language",
          "timesignature", " major", " minor")
MUSIC_CODES = 32768
MUSIC_FIRST = 1000
_MUSIC = re.compile(r"<\|(\d{5})\|>")


class TinyTokenizer:
    def __init__(self):
        self.vocab = {}
        for index, piece in enumerate(PIECES + SPECIALS):
            self.vocab[piece] = 256 + index
        self.pieces = {value: key for key, value in self.vocab.items()}
        self._ordered = sorted(self.vocab, key=len, reverse=True)
        self.eos_token_id = self.vocab["<|endoftext|>"]
        self.unk_token_id = None
        self.unk_token = None

    def convert_tokens_to_ids(self, token):
        match = _MUSIC.fullmatch(token)
        if match and int(match.group(1)) < MUSIC_CODES:
            return MUSIC_FIRST + int(match.group(1))
        return self.vocab.get(token)

    def encode(self, text, add_special_tokens=False):
        ids = []
        position = 0
        while position < len(text):
            match = _MUSIC.match(text, position)
            if match and int(match.group(1)) < MUSIC_CODES:
                ids.append(MUSIC_FIRST + int(match.group(1)))
                position = match.end()
                continue
            for piece in self._ordered:
                if text.startswith(piece, position):
                    ids.append(self.vocab[piece])
                    position += len(piece)
                    break
            else:
                ids.extend(text[position].encode("utf-8"))
                position += 1
        return ids

    def decode(self, ids, skip_special_tokens=False):
        parts = []
        pending = bytearray()
        for token in ids:
            if token < 256:
                pending.append(token)
                continue
            if pending:
                parts.append(pending.decode("utf-8", errors="replace"))
                pending = bytearray()
            if MUSIC_FIRST <= token < MUSIC_FIRST + MUSIC_CODES:
                parts.append(f"<|{token - MUSIC_FIRST:05d}|>")
            elif not (skip_special_tokens and self.pieces[token] in SPECIALS):
                parts.append(self.pieces[token])
        if pending:
            parts.append(pending.decode("utf-8", errors="replace"))
        return "".join(parts)
