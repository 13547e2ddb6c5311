"""GGUF files that hold metadata only, as the tiny-model generator writes them for the stand-in programs.

The layout is the published GGUF version 3 header: the magic "GGUF", the
version, the tensor count (0 here) and the key-value count, then each key
(a length-prefixed UTF-8 string) with its value type and value. Only
string values are written and read; a file with tensors or other value
types is not one of these.
"""

import struct
from pathlib import Path

MAGIC = b"GGUF"
VERSION = 3
STRING = 8
# the generated folder whose weights a stand-in program loads, and the language-model folder whose tokenizer
# gave the ids the audio program is sent
FOLDER = "tunewick.standin.folder"
VOCABULARY = "tunewick.standin.vocabulary"


def _string(text):
    data = text.encode("utf-8")
    return struct.pack("<Q", len(data)) + data


def write_metadata(path, values):
    """Write a GGUF file of no tensors whose metadata are the given strings."""
    parts = [MAGIC, struct.pack("<IQQ", VERSION, 0, len(values))]
    for key, value in values.items():
        parts += [_string(key), struct.pack("<I", STRING), _string(value)]
    with open(path, "wb") as handle:
        handle.write(b"".join(parts))


def read_metadata(path):
    """{key: text} of a file `write_metadata` wrote; ValueError for anything else."""
    with open(path, "rb") as handle:
        data = handle.read()
    if data[:4] != MAGIC or len(data) < 24:
        raise ValueError(f"{path} is not a GGUF file")
    version, tensors, count = struct.unpack_from("<IQQ", data, 4)
    if version != VERSION or tensors != 0:
        raise ValueError(f"{path} is not a metadata-only GGUF file of version {VERSION}")
    offset = 24
    values = {}

    def text():
        nonlocal offset
        (length,) = struct.unpack_from("<Q", data, offset)
        start, offset = offset + 8, offset + 8 + length
        if offset > len(data):
            raise ValueError(f"{path} is truncated")
        return data[start:offset].decode("utf-8")

    try:
        for _ in range(count):
            key = text()
            (kind,) = struct.unpack_from("<I", data, offset)
            offset += 4
            if kind != STRING:
                raise ValueError(f"{path}: {key} is not a string")
            values[key] = text()
    except struct.error:
        raise ValueError(f"{path} is truncated") from None
    return values


def folder(path, key=FOLDER):
    """The model folder a metadata key names, relative to the GGUF file's own folder."""
    values = read_metadata(path)
    if key not in values:
        raise ValueError(f"{path} names no {key}")
    return (Path(path).parent / values[key]).resolve()
