"""Scripted native programs for the tests of the native back end.

`write_program(folder, name, body)` writes an executable `name` whose body
is Python run by this interpreter, with this folder importable: a test
writes exactly the program its case needs. Bodies use `serve_lm` (a
`tunewick-lm` that tokenizes with `Vocabulary` and hands each `sample`
command to a function of the test) and the helpers below.

`Vocabulary`: ids 0-255 are the bytes, then the special tokens, then the
32,768 music tokens from MUSIC_FIRST on; a text that spells a special or
music token tokenizes to its one id.
"""

import re
import sys
import textwrap
from pathlib import Path

TESTS = Path(__file__).resolve().parent
SPECIALS = {"<|endoftext|>": 256, "<|im_end|>": 257, "<think>": 258, "</think>": 259, "<|im_start|>": 260}
MUSIC_FIRST = 300
MUSIC_CODES = 32768
_SPECIAL = re.compile(r"<\|\d{5}\|>|" + "|".join(re.escape(token) for token in SPECIALS))


def write_program(folder, name, body):
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / name
    path.write_text(f"#!{sys.executable}\nimport sys\nsys.path.insert(0, {str(TESTS)!r})\n"
                    + textwrap.dedent(body), encoding="utf-8")
    path.chmod(0o755)
    return path


class Vocabulary:
    def token_id(self, text):
        if text in SPECIALS:
            return SPECIALS[text]
        return MUSIC_FIRST + int(text[2:7])

    def encode(self, data):
        text = data.decode("utf-8")
        ids, position = [], 0
        for match in _SPECIAL.finditer(text):
            ids.extend(text[position:match.start()].encode("utf-8"))
            ids.append(self.token_id(match.group()))
            position = match.end()
        return ids + list(text[position:].encode("utf-8"))

    def token_bytes(self, token):
        if token < 256:
            return bytes([token])
        for text, special in SPECIALS.items():
            if special == token:
                return text.encode()
        return f"<|{token - MUSIC_FIRST:05d}|>".encode()

    def decode(self, ids):
        return b"".join(self.token_bytes(token) for token in ids)


def log_line(path, line):
    with open(path, "a", encoding="utf-8") as handle:
        handle.write(line.rstrip("\n") + "\n")


def serve_lm(ready, sample=None, log=None):
    """A `tunewick-lm`: the ready line, then tokenize and detokenize; `sample(words, ids, write)` answers a sample."""
    vocabulary = Vocabulary()
    source, out = sys.stdin.buffer, sys.stdout.buffer

    def write(text):
        out.write(text.encode() + b"\n")
        out.flush()

    write(ready)
    for raw in source:
        line = raw.decode("utf-8")
        if log:
            log_line(log, line)
        words = line.split()
        if not words:
            continue
        if words[0] == "tokenize":
            data = source.read(int(words[1]) + 1)[:-1]
            if log:
                log_line(log, "text " + data.hex())
            ids = vocabulary.encode(data)
            write(" ".join(["ok", str(len(ids)), *map(str, ids)]))
        elif words[0] == "detokenize":
            data = vocabulary.decode([int(word) for word in words[2:]])
            out.write(b"ok %d\n" % len(data) + data + b"\n")
            out.flush()
        elif words[0] == "sample" and sample is not None:
            ids_line = source.readline().decode("utf-8")
            if log:
                log_line(log, ids_line)
            sample(line, [int(word) for word in ids_line.split()[2:]], write)
        else:
            write("error unknown")
