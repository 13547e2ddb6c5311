"""Channels-last convolutions of the `mlx.core` stand-in: input [N, *spatial, C], weight [O, *kernel, C / groups]."""

import builtins

import numpy as np

from ._array import _promote, array


# ---- convolutions


def _pairs(value, dims):
    if isinstance(value, (tuple, list)):
        return [int(v) for v in value]
    return [int(value)] * dims


def conv_general(input, weight, stride=1, padding=0, kernel_dilation=1, input_dilation=1, groups=1, flip=False,
                 stream=None):
    """Channels-last N-d convolution: input [N, *spatial, C], weight [O, *kernel, C / groups]."""
    out = _promote(input.dtype, weight.dtype)
    x = input._a.astype(np.float32)
    w = weight._a.astype(np.float32)
    dims = x.ndim - 2
    stride, kdil, idil = _pairs(stride, dims), _pairs(kernel_dilation, dims), _pairs(input_dilation, dims)
    if isinstance(padding, (tuple, list)) and len(padding) == 2 and isinstance(padding[0], (tuple, list)):
        low, high = _pairs(padding[0], dims), _pairs(padding[1], dims)
    else:
        low = high = _pairs(padding, dims)
    if flip:
        w = np.flip(w, axis=tuple(range(1, 1 + dims)))
    if builtins.any(d > 1 for d in idil):
        shape = [x.shape[0]] + [(size - 1) * d + 1 for size, d in zip(x.shape[1:-1], idil)] + [x.shape[-1]]
        dilated = np.zeros(shape, np.float32)
        dilated[(slice(None),) + tuple(slice(None, None, d) for d in idil)] = x
        x = dilated
    pads = [(0, 0)] + [(max(lo, 0), max(hi, 0)) for lo, hi in zip(low, high)] + [(0, 0)]
    x = np.pad(x, pads)
    # negative padding crops
    crop = tuple(slice(-lo if lo < 0 else 0, x.shape[1 + i] + hi if hi < 0 else None)
                 for i, (lo, hi) in enumerate(zip(low, high)))
    x = x[(slice(None),) + crop]
    kernel = w.shape[1:-1]
    spans = [(k - 1) * d + 1 for k, d in zip(kernel, kdil)]
    windows = np.lib.stride_tricks.sliding_window_view(x, spans, axis=tuple(range(1, 1 + dims)))
    # windows: [N, *positions, C, *spans]; keep the dilated taps and the strides
    windows = windows[(slice(None),) + tuple(slice(None, None, s) for s in stride) + (slice(None),)
                      + tuple(slice(None, None, d) for d in kdil)]
    channels = x.shape[-1]
    per = channels // groups
    outputs = w.shape[0] // groups
    positions = windows.shape[1:1 + dims]
    taps = int(np.prod(kernel))
    # [N, positions, G, per, taps] against [G, outputs, taps, per]
    gathered = windows.reshape((x.shape[0],) + positions + (groups, per, taps))
    weights = w.reshape(groups, outputs, taps, per)
    if groups == 1:
        result = np.tensordot(gathered[..., 0, :, :], weights[0], axes=([-2, -1], [2, 1]))
    else:
        result = np.einsum("...gct,gotc->...go", gathered, weights, optimize=True)
        result = result.reshape(result.shape[:-2] + (groups * outputs,))
    return array(result.astype(out.storage), out)


def conv1d(input, weight, stride=1, padding=0, dilation=1, groups=1, stream=None):
    return conv_general(input, weight, stride, padding, dilation, 1, groups)


def conv2d(input, weight, stride=1, padding=0, dilation=1, groups=1, stream=None):
    return conv_general(input, weight, stride, padding, dilation, 1, groups)


def conv_transpose1d(input, weight, stride=1, padding=0, dilation=1, output_padding=0, groups=1, stream=None):
    """The gradient of conv1d: weight [O, K, C]; length (L - 1)·stride - 2·padding + dilation·(K - 1) + 1."""
    kernel = weight.shape[1]
    edge = dilation * (kernel - 1) - padding
    return conv_general(input, weight, 1, ([edge], [edge + output_padding]), dilation, stride, groups, flip=True)


__all__ = [name for name, value in dict(globals()).items()
           if not name.startswith("_") and getattr(value, "__module__", None) == __name__]
