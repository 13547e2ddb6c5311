"""Affine quantisation of the `mlx.core` stand-in: codes packed little end first into 32-bit words."""

import numpy as np

from ._array import array, uint32
from ._ops import matmul


# ---- quantisation (affine, packed little end first into 32-bit words)


def quantize(w, group_size=64, bits=4, stream=None):
    values = w._a.astype(np.float32)
    rows, columns = values.shape[:-1], values.shape[-1]
    if columns % group_size:
        raise ValueError(f"[quantize] The last dimension of the matrix needs to be divisible by the group size "
                         f"{group_size}")
    groups = values.reshape(rows + (columns // group_size, group_size))
    low, high = groups.min(-1), groups.max(-1)
    levels = (1 << bits) - 1
    scales = np.where(high > low, (high - low) / levels, 1.0).astype(np.float32)
    codes = np.clip(np.round((groups - low[..., None]) / scales[..., None]), 0, levels).astype(np.uint32)
    per_word = 32 // bits
    codes = codes.reshape(rows + (columns // per_word, per_word))
    shifts = (np.arange(per_word, dtype=np.uint32) * bits)
    packed = np.bitwise_or.reduce(codes << shifts, axis=-1).astype(np.uint32)
    return array(packed, uint32), array(scales, w.dtype), array(low, w.dtype)


def dequantize(w, scales, biases, group_size=64, bits=4, stream=None):
    per_word = 32 // bits
    words = w._a.astype(np.uint32)
    shifts = np.arange(per_word, dtype=np.uint32) * bits
    codes = (words[..., None] >> shifts) & np.uint32((1 << bits) - 1)
    codes = codes.reshape(words.shape[:-1] + (-1,)).astype(np.float32)
    groups = codes.reshape(codes.shape[:-1] + (-1, group_size))
    values = groups * scales._a.astype(np.float32)[..., None] + biases._a.astype(np.float32)[..., None]
    return array(values.reshape(codes.shape), scales.dtype)


def quantized_matmul(x, w, scales, biases, transpose=True, group_size=64, bits=4, stream=None):
    full_weight = dequantize(w, scales, biases, group_size, bits)
    return matmul(x, full_weight.T if transpose else full_weight)


__all__ = [name for name, value in dict(globals()).items()
           if not name.startswith("_") and getattr(value, "__module__", None) == __name__]
