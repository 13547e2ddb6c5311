"""The safetensors layout: an 8-byte little-endian header length, a JSON
header naming each tensor's dtype, shape and byte span, then the raw data.
"""

import json
import math
import struct

# dtype name -> (bytes per element, numpy type name or None)
DTYPES = {
    "BOOL": (1, "bool"),
    "U8": (1, "uint8"),
    "I8": (1, "int8"),
    "I16": (2, "int16"),
    "U16": (2, "uint16"),
    "F16": (2, "float16"),
    "BF16": (2, None),
    "I32": (4, "int32"),
    "U32": (4, "uint32"),
    "F32": (4, "float32"),
    "F64": (8, "float64"),
    "I64": (8, "int64"),
    "U64": (8, "uint64"),
    "F8_E4M3": (1, None),
    "F8_E5M2": (1, None),
}
MAX_HEADER_BYTES = 100 * 1024 * 1024


class SafetensorError(Exception):
    pass


def serialize(items, metadata=None):
    """items: name -> (dtype, shape, bytes). Returns the file's bytes."""
    if metadata is not None:
        if not all(isinstance(k, str) and isinstance(v, str) for k, v in metadata.items()):
            raise SafetensorError("metadata must map text to text")
    for name in items:
        if not isinstance(name, str) or name == "__metadata__":
            raise SafetensorError(f"invalid tensor name {name!r}")
    # Larger elements first keeps every tensor aligned to its element size.
    order = sorted(items, key=lambda name: (-DTYPES[items[name][0]][0], name))
    header = {}
    if metadata is not None:
        header["__metadata__"] = dict(metadata)
    offset = 0
    for name in order:
        dtype, shape, data = items[name]
        expected = DTYPES[dtype][0] * math.prod(shape)
        if len(data) != expected:
            raise SafetensorError(f"tensor {name} holds {len(data)} bytes, its shape needs {expected}")
        header[name] = {"dtype": dtype, "shape": list(shape), "data_offsets": [offset, offset + len(data)]}
        offset += len(data)
    raw = json.dumps(header, separators=(",", ":")).encode("utf-8")
    raw += b" " * (-len(raw) % 8)
    return b"".join([struct.pack("<Q", len(raw)), raw] + [items[name][2] for name in order])


def parse_header(head, size):
    """head: the file's first bytes (at least the header); size: the file size.

    Returns (data start, metadata, entries) with entries name -> (dtype, shape, start, end).
    """
    if len(head) < 8:
        raise SafetensorError("file too short for a header")
    (length,) = struct.unpack("<Q", head[:8])
    if length > MAX_HEADER_BYTES or 8 + length > size:
        raise SafetensorError("header length out of range")
    try:
        header = json.loads(bytes(head[8:8 + length]).decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as error:
        raise SafetensorError(f"invalid header: {error}") from None
    if not isinstance(header, dict):
        raise SafetensorError("invalid header: not an object")
    metadata = header.pop("__metadata__", None)
    entries = {}
    for name, entry in header.items():
        try:
            dtype, shape, (start, end) = entry["dtype"], entry["shape"], entry["data_offsets"]
        except (TypeError, KeyError, ValueError):
            raise SafetensorError(f"invalid entry for {name}") from None
        if dtype not in DTYPES or not all(type(d) is int and d >= 0 for d in shape):
            raise SafetensorError(f"invalid entry for {name}")
        if not (type(start) is int and type(end) is int and 0 <= start <= end):
            raise SafetensorError(f"invalid offsets for {name}")
        if end - start != DTYPES[dtype][0] * math.prod(shape):
            raise SafetensorError(f"tensor {name} spans the wrong number of bytes")
        entries[name] = (dtype, list(shape), start, end)
    data_size = size - 8 - length
    # The spans must tile the data exactly: no gaps, no overlaps, nothing past the end.
    position = 0
    for dtype, shape, start, end in sorted(entries.values(), key=lambda e: (e[2], e[3])):
        if start != position:
            raise SafetensorError("tensor data overlaps or leaves a gap")
        position = end
    if position != data_size:
        raise SafetensorError("tensor data does not fill the file")
    return 8 + length, metadata, entries
