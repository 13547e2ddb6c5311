"""The header of a safetensors weight file, read without any tensor library."""

import json
import struct

# A header this large is no weight file; refuse before reading it.
MAX_HEADER_BYTES = 100 * 1024 * 1024


def read_header(handle, path):
    """(data start, header object) of the safetensors file open in `handle`;
    `path` names it in the error of a file that is not one."""
    head = handle.read(8)
    if len(head) != 8:
        raise ValueError(f"Not a safetensors file: {path}")
    (length,) = struct.unpack("<Q", head)
    if length > MAX_HEADER_BYTES:
        raise ValueError(f"Not a safetensors file: {path}")
    raw = handle.read(length)
    if len(raw) != length:
        raise ValueError(f"Not a safetensors file: {path}")
    try:
        header = json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        raise ValueError(f"Not a safetensors file: {path}") from None
    if not isinstance(header, dict):
        raise ValueError(f"Not a safetensors file: {path}")
    return 8 + length, header
