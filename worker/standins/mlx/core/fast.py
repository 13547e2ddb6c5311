"""Stand-in for `mlx.core.fast`: the fused operations, computed unfused in float32.

`metal_kernel` builds a kernel object as MLX does, but calling it fails:
there is no Metal device here, and the back end takes its reference path
whenever `mlx.core.metal.is_available()` is false.
"""

import numpy as np

from ._array import _promote, array, bfloat16, float16


def _out_type(x):
    return x.dtype


def rms_norm(x, weight, eps, stream=None):
    values = x._a.astype(np.float32)
    normed = values / np.sqrt(np.mean(values * values, axis=-1, keepdims=True) + np.float32(eps))
    if weight is not None:
        normed = normed * weight._a.astype(np.float32)
    return array(normed, x.dtype if weight is None else _promote(x.dtype, weight.dtype))


def layer_norm(x, weight, bias, eps, stream=None):
    values = x._a.astype(np.float32)
    centred = values - values.mean(-1, keepdims=True)
    normed = centred / np.sqrt((centred * centred).mean(-1, keepdims=True) + np.float32(eps))
    if weight is not None:
        normed = normed * weight._a.astype(np.float32)
    if bias is not None:
        normed = normed + bias._a.astype(np.float32)
    return array(normed, x.dtype)


def rope(a, dims, *, traditional, base, scale, offset, freqs=None, stream=None):
    """Rotary embedding over the first `dims` features of [..., length, features].

    `offset` is the position of the first row, or an array of one position
    per batch entry (rows of a batch that start at different positions).
    """
    values = a._a.astype(np.float32)
    length = values.shape[-2]
    if freqs is None:
        inverse = np.float32(base) ** (-np.arange(0, dims, 2, dtype=np.float32) / np.float32(dims))
    else:
        inverse = 1.0 / freqs._a.astype(np.float32)
    start = offset._a.astype(np.float32) if isinstance(offset, array) else np.float32(offset)
    if np.ndim(start):
        # one start per batch entry, against positions [length, 1]: [batch, 1 (heads), length, 1]
        start = start.reshape((-1,) + (1,) * (values.ndim - 1))
    positions = (start + np.arange(length, dtype=np.float32)[:, None]) * np.float32(scale)
    angles = positions * inverse
    cos, sin = np.cos(angles), np.sin(angles)
    turned, rest = values[..., :dims], values[..., dims:]
    if traditional:
        even, odd = turned[..., 0::2], turned[..., 1::2]
        out = np.empty_like(turned)
        out[..., 0::2] = even * cos - odd * sin
        out[..., 1::2] = even * sin + odd * cos
    else:
        half = dims // 2
        first, second = turned[..., :half], turned[..., half:]
        out = np.concatenate([first * cos - second * sin, second * cos + first * sin], axis=-1)
    return array(np.concatenate([out, rest], axis=-1), a.dtype)


def scaled_dot_product_attention(q, k, v, *, scale, mask=None, stream=None):
    """q [B, Hq, L, D], k and v [B, Hkv, S, D]; query head h reads key head h // (Hq / Hkv)."""
    query, key, value = (t._a.astype(np.float32) for t in (q, k, v))
    repeat = query.shape[1] // key.shape[1]
    if repeat > 1:
        key, value = np.repeat(key, repeat, axis=1), np.repeat(value, repeat, axis=1)
    scores = np.matmul(query, np.swapaxes(key, -1, -2)) * np.float32(scale)
    if isinstance(mask, str):
        if mask != "causal":
            raise ValueError(f"[scaled_dot_product_attention] Unknown mask {mask}")
        length, keys = scores.shape[-2:]
        allowed = np.tril(np.ones((length, keys), bool), keys - length)
        scores = np.where(allowed, scores, -np.inf)
    elif mask is not None:
        if mask.dtype.kind == "b":
            scores = np.where(mask._a, scores, -np.inf)
        else:
            scores = scores + mask._a.astype(np.float32)
    top = np.max(scores, axis=-1, keepdims=True)
    weights = np.exp(scores - np.where(np.isfinite(top), top, 0))
    weights = weights / np.sum(weights, axis=-1, keepdims=True)
    return array(np.matmul(weights, value), q.dtype)


class _Kernel:
    def __init__(self, name, input_names, output_names, source, header=""):
        self.name, self.input_names, self.output_names = name, list(input_names), list(output_names)
        self.source, self.header = source, header

    def __call__(self, *, inputs, output_shapes, output_dtypes, grid, threadgroup, template=None, init_value=None,
                 verbose=False, stream=None):
        raise RuntimeError(f"[metal_kernel] Metal is not available to run {self.name}")


def metal_kernel(name, input_names, output_names, source, header="", ensure_row_contiguous=True,
                 atomic_outputs=False):
    return _Kernel(name, input_names, output_names, source, header)


__all__ = ["rms_norm", "layer_norm", "rope", "scaled_dot_product_attention", "metal_kernel", "bfloat16", "float16"]
