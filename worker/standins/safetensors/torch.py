"""Stand-in for safetensors.torch."""

import os

import torch

from ._format import SafetensorError, parse_header, serialize

_TORCH = {
    "BOOL": torch.bool,
    "U8": torch.uint8,
    "I8": torch.int8,
    "I16": torch.int16,
    "F16": torch.float16,
    "BF16": torch.bfloat16,
    "I32": torch.int32,
    "F32": torch.float32,
    "F64": torch.float64,
    "I64": torch.int64,
}
for _name in ("float8_e4m3fn", "float8_e5m2", "uint16", "uint32", "uint64"):
    if hasattr(torch, _name):
        _TORCH[{"float8_e4m3fn": "F8_E4M3", "float8_e5m2": "F8_E5M2", "uint16": "U16",
                "uint32": "U32", "uint64": "U64"}[_name]] = getattr(torch, _name)
_NAMES = {dtype: name for name, dtype in _TORCH.items()}


def _bytes(tensor):
    tensor = tensor.detach().to("cpu").contiguous()
    if tensor.numel() == 0:
        return b""
    # Through a byte view, so types numpy lacks (bfloat16) keep their bits.
    return tensor.reshape(-1).view(torch.uint8).numpy().tobytes()


def _to_tensor(dtype, shape, data, device="cpu"):
    if dtype not in _TORCH:
        raise SafetensorError(f"dtype {dtype} is not supported by this torch")
    if not data:
        return torch.empty(shape, dtype=_TORCH[dtype], device=device)
    flat = torch.frombuffer(bytearray(data), dtype=torch.uint8)
    return flat.view(_TORCH[dtype]).reshape(shape).to(device)


def save(tensors, metadata=None):
    items = {}
    for name, tensor in tensors.items():
        if tensor.dtype not in _NAMES:
            raise SafetensorError(f"dtype {tensor.dtype} cannot be stored")
        items[name] = (_NAMES[tensor.dtype], list(tensor.shape), _bytes(tensor))
    return serialize(items, metadata)


def save_file(tensors, filename, metadata=None):
    data = save(tensors, metadata)
    with open(filename, "wb") as handle:
        handle.write(data)


def load(data):
    start, _, entries = parse_header(data, len(data))
    return {name: _to_tensor(dtype, shape, data[start + a:start + b])
            for name, (dtype, shape, a, b) in sorted(entries.items())}


def load_file(filename, device="cpu"):
    with open(filename, "rb") as handle:
        data = handle.read()
    tensors = load(data)
    return {name: tensor.to(device) for name, tensor in tensors.items()} if device != "cpu" else tensors
