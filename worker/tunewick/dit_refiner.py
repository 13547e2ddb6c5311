"""The refiner buffers of the product DiT: presence check and digest.

Without the small learned buffers on the last six layers the audio sounds
wrong, and the native back end compares this digest with its converted model.
Only the file's header and the 18 buffers are read.
"""

import hashlib

from .tensor_file import read_header

MISSING_REFINER = (
    "The DiT weights have no refiner (layers 18-23); without it the audio sounds wrong. "
    "Download the DiT weights again with `tunewick download`."
)

LAYERS = range(18, 24)
LAYER_PREFIX = "model.transformer.layers."
SUFFIXES = (".refiner_key", ".refiner_value", ".refiner_scale")
ROWS = 16
RELEASED_WIDTH = 2048
FINAL_NORM = "model.final_norm.weight"


def _expected(width):
    """name -> (type, shape, bytes) of the 18 buffers of a backbone this wide."""
    table = {}
    for layer in LAYERS:
        base = f"{LAYER_PREFIX}{layer}"
        table[f"{base}.refiner_key"] = ("BF16", [ROWS, width], ROWS * width * 2)
        table[f"{base}.refiner_value"] = ("BF16", [ROWS, width], ROWS * width * 2)
        table[f"{base}.refiner_scale"] = ("F32", [], 4)
    return table


def _backbone_width(header):
    """The refiner is as wide as the backbone: the final norm's width, else the released model's."""
    entry = header.get(FINAL_NORM)
    shape = entry.get("shape") if isinstance(entry, dict) else None
    if isinstance(shape, list) and len(shape) == 1 and type(shape[0]) is int and shape[0] > 0:
        return shape[0]
    return RELEASED_WIDTH


def _is_refiner_name(name):
    # A tensor stored directly on a layer (four dots) rather than in a
    # submodule is a refiner slot too: one there that is not a refiner
    # buffer means an unexpected layout.
    return name.endswith(SUFFIXES) or (name.startswith(LAYER_PREFIX) and name.count(".") == 4)


def _span(entry, dtype, shape, size):
    if not isinstance(entry, dict) or entry.get("dtype") != dtype or entry.get("shape") != shape:
        return None
    offsets = entry.get("data_offsets")
    if (not isinstance(offsets, list) or len(offsets) != 2
            or not all(type(value) is int and value >= 0 for value in offsets)):
        return None
    start, end = offsets
    if end - start != size:
        return None
    return start


def refiner_digest(path):
    """Lower-case hexadecimal SHA-256 of the 18 refiner buffers in name order."""
    with open(path, "rb") as handle:
        data_start, header = read_header(handle, path)
        found = {name for name in header if name != "__metadata__" and _is_refiner_name(name)}
        if not found:
            raise ValueError(MISSING_REFINER)
        expected = _expected(_backbone_width(header))
        if found != set(expected):
            raise ValueError("Incomplete or unexpected refiner buffers in DiT")
        digest = hashlib.sha256()
        # byte-wise order, so the digest does not depend on the file's layout
        for name in sorted(expected, key=lambda text: text.encode("utf-8")):
            dtype, shape, size = expected[name]
            start = _span(header[name], dtype, shape, size)
            if start is None:
                raise ValueError(f"Invalid refiner tensor {name}")
            handle.seek(data_start + start)
            data = handle.read(size)
            if len(data) != size:
                raise ValueError(f"Truncated refiner tensor {name}")
            digest.update(data)
    return digest.hexdigest()
