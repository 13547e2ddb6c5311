"""Files of the `mlx.core` stand-in: safetensors (bfloat16 included) and .npy."""

import json
import struct

import numpy as np

from ._array import (array, bfloat16, bool_, float16, float32, int8, int16, int32, int64, uint8, uint16, uint32,
               uint64)


# ---- files


_SAFETENSORS = {"F32": (float32, "<f4"), "F16": (float16, "<f2"), "BF16": (bfloat16, None), "I32": (int32, "<i4"),
                "I64": (int64, "<i8"), "U32": (uint32, "<u4"), "U8": (uint8, "u1"), "I8": (int8, "i1"),
                "BOOL": (bool_, "?"), "I16": (int16, "<i2"), "U16": (uint16, "<u2"), "U64": (uint64, "<u8")}


def _read_safetensors(path, return_metadata):
    with open(path, "rb") as handle:
        size = struct.unpack("<Q", handle.read(8))[0]
        header = json.loads(handle.read(size))
        base = 8 + size
        metadata = header.pop("__metadata__", None) or {}
        arrays = {}
        for name, entry in sorted(header.items()):
            dtype, layout = _SAFETENSORS[entry["dtype"]]
            start, end = entry["data_offsets"]
            handle.seek(base + start)
            raw = handle.read(end - start)
            if layout is None:
                values = (np.frombuffer(raw, "<u2").astype(np.uint32) << 16).view(np.float32)
            else:
                values = np.frombuffer(raw, layout)
            arrays[name] = array(values.reshape(entry["shape"]).astype(dtype.storage), dtype)
    return (arrays, metadata) if return_metadata else arrays


def load(file, format=None, return_metadata=False, stream=None):
    path = str(file)
    if (format or path.rsplit(".", 1)[-1]) == "safetensors":
        return _read_safetensors(path, return_metadata)
    if path.endswith(".npy"):
        return array(np.load(path, allow_pickle=False))
    raise ValueError(f"[load] Unsupported file {path}")


def save_safetensors(file, arrays, metadata=None):
    items = {}
    for name, value in arrays.items():
        if value.dtype is bfloat16:
            words = value._a.astype(np.float32).view(np.uint32)
            # round to nearest even, as a conversion to bfloat16 does
            rounded = ((words + 0x7FFF + ((words >> 16) & 1)) >> 16).astype("<u2")
            items[name] = ("BF16", value.shape, rounded.tobytes())
        else:
            code = next(key for key, (dtype, _) in _SAFETENSORS.items() if dtype is value.dtype)
            items[name] = (code, value.shape, np.ascontiguousarray(value._a, _SAFETENSORS[code][1]).tobytes())
    header = {} if metadata is None else {"__metadata__": dict(metadata)}
    offset = 0
    for name in sorted(items):
        code, shape, raw = items[name]
        header[name] = {"dtype": code, "shape": list(shape), "data_offsets": [offset, offset + len(raw)]}
        offset += len(raw)
    encoded = json.dumps(header).encode("utf-8")
    encoded += b" " * (-len(encoded) % 8)
    with open(str(file), "wb") as handle:
        handle.write(struct.pack("<Q", len(encoded)) + encoded)
        for name in sorted(items):
            handle.write(items[name][2])


__all__ = [name for name, value in dict(globals()).items()
           if not name.startswith("_") and getattr(value, "__module__", None) == __name__]
