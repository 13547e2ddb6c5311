"""The decoder's tensor convolutions: when their kernels may run, and the result of their reference path.

This machine has no Metal device: the kernels are built but never run here,
and every layer takes MLX's own convolution, checked against PyTorch's.
"""

import numpy as np
import pytest
import torch
import torch.nn.functional as F

import mlx.core as mx
from tunewick.backend.mlx import tensor_conv
from tunewick.backend.mlx.tensor_conv import NarrowTensorConv, TensorConv

DEVICES = [
    ("m5-macos-26.2", True, "applegpu_g17s", "26.2", True),
    ("macos-26.1", True, "applegpu_g17s", "26.1", False),
    ("generation-16", True, "applegpu_g16s", "26.2", False),
    ("phone-generation-17", True, "applegpu_g17p", "26.4", False),
    ("phone-generation-18", True, "applegpu_g18p", "26.2", True),
    ("later-macos", True, "applegpu_g17d", "27.0", True),
    ("unknown-architecture", True, "", "26.2", False),
    ("not-macos", True, "applegpu_g17s", "", False),
    ("no-metal", False, "applegpu_g17s", "26.2", False),
]


@pytest.mark.parametrize("metal, architecture, release, expected", [case[1:] for case in DEVICES],
                         ids=[case[0] for case in DEVICES])
def test_the_kernels_need_a_generation_17_gpu_on_macos_26_2(monkeypatch, metal, architecture, release, expected):
    monkeypatch.setattr(mx.metal, "is_available", lambda: metal)
    monkeypatch.setattr(mx.metal, "device_info", lambda: {"architecture": architecture})
    monkeypatch.setattr(tensor_conv.platform, "mac_ver", lambda: (release, ("", "", ""), "arm64"))
    assert tensor_conv.available() is expected


def _random(shape, seed):
    return np.random.default_rng(seed).normal(size=shape).astype(np.float32) * 0.5


def _torch_conv(x, weight, low):
    """Zero-padded convolution of [B, H, W, in] by [out, kh, kw, in] with low padding (h, w), high the rest."""
    kh, kw = weight.shape[1:3]
    padded = F.pad(torch.from_numpy(x).permute(0, 3, 1, 2), (low[1], kw - 1 - low[1], low[0], kh - 1 - low[0]))
    return F.conv2d(padded, torch.from_numpy(weight).permute(0, 3, 1, 2)).permute(0, 2, 3, 1).numpy()


def _snake(y, alpha, inverse_beta):
    return y + inverse_beta * np.sin(alpha * y) ** 2


def _fp16(values):
    return values.astype(np.float16).astype(np.float32)


SHAPES = [
    # name, height, width, kernel, group lows, inputs, outputs per group
    ("map-4x48", 4, 48, (3, 3), [(1, 1)], 32, 32),
    ("pointwise", 8, 16, (1, 1), [(0, 0)], 32, 64),
    ("two-width-paddings", 4, 16, (3, 2), [(1, 1), (1, 0)], 32, 32),
]


@pytest.mark.parametrize("height, width, kernel, lows, inputs, outputs", [case[1:] for case in SHAPES],
                         ids=[case[0] for case in SHAPES])
def test_the_reference_path_is_the_zero_padded_convolution(height, width, kernel, lows, inputs, outputs):
    x = _fp16(_random((2, height, width, inputs), 0))
    weights = [_fp16(_random((outputs, *kernel, inputs), 1 + index)) for index in range(len(lows))]
    bias = _fp16(_random((outputs * len(lows),), 9))
    shortcut = _fp16(_random((2, height, width, outputs), 10))
    layer = TensorConv([(mx.array(w), low) for w, low in zip(weights, lows)], mx.array(bias), shortcut=True)
    out = np.array(layer(mx.array(x).astype(mx.float16), mx.array(shortcut))).astype(np.float32)
    # group 0's outputs with group 0's padding, then group 1's
    expected = np.concatenate([_torch_conv(x, w, low) for w, low in zip(weights, lows)], axis=-1) + bias
    expected = expected + np.tile(shortcut, (1, 1, 1, len(lows)))
    assert out.shape == (2, height, width, outputs * len(lows))
    assert np.abs(out - expected).max() < 2e-2 * max(1.0, np.abs(expected).max())


def test_a_tap_outside_the_image_reads_zeros():
    x = _fp16(_random((1, 4, 16, 32), 0))
    weight = np.zeros((32, 3, 3, 32), np.float32)
    weight[:, 1, 0] = _fp16(_random((32, 32), 1))  # only the tap one column to the left
    out = np.array(TensorConv([(mx.array(weight), (1, 1))])(mx.array(x))).astype(np.float32)
    assert np.all(out[:, :, 0] == 0)
    assert np.allclose(out[:, :, 1:], _torch_conv(x, weight, (1, 1))[:, :, 1:], atol=2e-2)


def test_snake_and_the_next_blocks_snake_follow_the_store():
    height, width, channels, phases = 4, 8, 32, 2
    x = _fp16(_random((1, height, width, 32), 0))
    lows = [(1, 1), (1, 0)]
    weights = [_fp16(_random((channels, 3, 2, 32), 1 + i)) for i in range(2)]
    shortcut = _fp16(_random((1, height, width, channels), 5))
    next_alpha, next_beta = 0.5 + _random((width * phases,), 6) ** 2, 0.2 + _random((width * phases,), 7) ** 2
    layer = TensorConv([(mx.array(w), low) for w, low in zip(weights, lows)], shortcut=True, snake_next=True)
    y, z = layer(mx.array(x), mx.array(shortcut), next_alpha=mx.array(next_alpha),
                 next_inverse_beta=mx.array(next_beta))
    stored = np.array(y).astype(np.float32)
    # interleaved, output column c · phases + p holds phase p of column c; its factors are that bin's
    bins = np.arange(width)[:, None] * phases + np.arange(phases)[None, :]
    per_output = np.repeat(bins, channels, axis=1)
    expected_z = _snake(stored, next_alpha[per_output], next_beta[per_output])
    assert np.abs(np.array(z).astype(np.float32) - expected_z).max() < 2e-2

    alpha, beta = 0.5 + _random((width,), 8) ** 2, 0.2 + _random((width,), 9) ** 2
    activated = TensorConv([(mx.array(weights[0]), (1, 1))], snake=True)
    out = np.array(activated(mx.array(x), alpha=mx.array(alpha), inverse_beta=mx.array(beta))).astype(np.float32)
    plain = _fp16(_torch_conv(x, weights[0], (1, 1)))
    assert np.abs(out - _snake(plain, alpha[None, None, :, None], beta[None, None, :, None])).max() < 2e-2


def test_the_narrow_convolution_is_the_zero_padded_one():
    x = _fp16(_random((2, 8, 32, 16), 0))
    weight, bias = _fp16(_random((2, 7, 7, 16), 1)), _fp16(_random((2,), 2))
    out = np.array(NarrowTensorConv(mx.array(weight), mx.array(bias), (3, 3))(mx.array(x))).astype(np.float32)
    expected = _torch_conv(x, weight, (3, 3)) + bias
    assert np.abs(out - expected).max() < 2e-2 * max(1.0, np.abs(expected).max())


def test_a_kernel_carries_its_shapes_in_its_name_and_source():
    layer = TensorConv([(mx.zeros((32, 3, 2, 32)), (1, 1)), (mx.zeros((32, 3, 2, 32)), (1, 0))], shortcut=True,
                       snake_next=True)
    with pytest.raises(RuntimeError, match="Metal"):
        layer._kernel(mx.zeros((1, 8, 64, 32), mx.float16), mx.zeros((1, 8, 64, 32)), None, None, mx.ones((128,)),
                      mx.ones((128,)))
    kernel = layer.kernels[(8, 64)]
    assert kernel.name == "tensor_conv_3x2_32_64_8_64_1_0_1_1_0"
    for constant in ("KERNEL_", "LOW_", "INPUTS", "OUTPUTS", "HEIGHT", "WIDTH", "HAS_", "POSITIONS"):
        assert constant not in kernel.source


@pytest.mark.skipif(not mx.metal.is_available(), reason="this machine has no Metal device to run the kernels on")
def test_the_kernel_matches_the_reference_path():
    x = mx.random.normal((1, 8, 64, 32), key=mx.random.key(0)).astype(mx.float16)
    layer = TensorConv([(mx.random.normal((32, 3, 3, 32), key=mx.random.key(1)), (1, 1))])
    assert mx.allclose(layer(x).astype(mx.float32), layer.reference(x).astype(mx.float32), atol=5e-2)
