"""The NumPy stand-in of MLX (worker/standins/mlx): the conventions the back end relies on, against PyTorch."""

import numpy as np
import pytest
import torch
import torch.nn.functional as F

import mlx.core as mx
from tunewick.backend.pytorch.flow import seeded_noise


def test_a_keys_normal_draw_is_the_seeded_noise_of_the_pytorch_path():
    for rows, seed in ((768, 5), (301, 2 ** 40 + 7)):
        drawn = np.array(mx.random.normal((rows, 128), key=mx.random.key(seed)))
        assert np.allclose(drawn, seeded_noise(rows, seed).numpy(), atol=1e-4)
    # the counters are laid out by the element count: a shorter draw is no prefix of a longer one
    short, long = (np.array(mx.random.normal((rows, 128), key=mx.random.key(5))) for rows in (100, 768))
    assert not np.allclose(short, long[:100])


CONVOLUTIONS = [
    # name, input length, channels in, out, kernel, stride, low, high, dilation, groups
    ("padded", 12, 4, 6, 3, 1, 1, 1, 1, 1),
    ("uneven-padding", 12, 4, 6, 3, 1, 2, 0, 1, 1),
    ("dilated-strided", 20, 4, 4, 3, 2, 3, 3, 3, 1),
    ("depthwise", 10, 6, 6, 4, 1, 3, 0, 1, 6),
]


@pytest.mark.parametrize("length, inputs, outputs, kernel, stride, low, high, dilation, groups",
                         [case[1:] for case in CONVOLUTIONS], ids=[case[0] for case in CONVOLUTIONS])
def test_channels_last_convolution_is_pytorchs(length, inputs, outputs, kernel, stride, low, high, dilation, groups):
    generator = torch.Generator().manual_seed(0)
    x = torch.randn(2, inputs, length, generator=generator)
    weight = torch.randn(outputs, inputs // groups, kernel, generator=generator)
    expected = F.conv1d(F.pad(x, (low, high)), weight, stride=stride, dilation=dilation, groups=groups)
    out = mx.conv_general(mx.array(x.permute(0, 2, 1).numpy()), mx.array(weight.permute(0, 2, 1).numpy()),
                          stride=stride, padding=([low], [high]), kernel_dilation=dilation, groups=groups)
    assert np.allclose(np.array(out), expected.permute(0, 2, 1).numpy(), atol=1e-5)


@pytest.mark.parametrize("stride, padding, dilation", [(2, 1, 1), (5, 3, 1), (3, 0, 2)],
                         ids=["even", "odd-stride", "dilated"])
def test_transposed_convolution_is_pytorchs(stride, padding, dilation):
    generator = torch.Generator().manual_seed(1)
    x = torch.randn(1, 3, 7, generator=generator)
    weight = torch.randn(3, 5, 2 * stride, generator=generator)  # (in, out, kernel)
    expected = F.conv_transpose1d(x, weight, stride=stride, padding=padding, dilation=dilation)
    out = mx.conv_transpose1d(mx.array(x.permute(0, 2, 1).numpy()), mx.array(weight.permute(1, 2, 0).numpy()),
                              stride=stride, padding=padding, dilation=dilation)
    assert np.allclose(np.array(out), expected.permute(0, 2, 1).numpy(), atol=1e-5)


def test_attention_shares_each_key_head_among_consecutive_query_heads():
    generator = torch.Generator().manual_seed(2)
    q, k, v = torch.randn(1, 4, 5, 8, generator=generator), *torch.randn(2, 1, 2, 5, 8, generator=generator)
    mask = torch.zeros(5, 5)
    mask[:, 3:] = float("-inf")
    scores = q @ k.repeat_interleave(2, dim=1).transpose(-1, -2) * 8 ** -0.5 + mask
    expected = scores.softmax(-1) @ v.repeat_interleave(2, dim=1)
    out = mx.fast.scaled_dot_product_attention(mx.array(q.numpy()), mx.array(k.numpy()), mx.array(v.numpy()),
                                               scale=8 ** -0.5, mask=mx.array(mask.numpy()))
    assert np.allclose(np.array(out), expected.numpy(), atol=1e-5)


@pytest.mark.parametrize("bits", [4, 8])
def test_affine_quantisation_round_trips_within_half_a_step(bits):
    weight = mx.array(np.random.default_rng(0).normal(size=(6, 128)).astype(np.float32))
    packed, scales, biases = mx.quantize(weight, 64, bits)
    assert packed.shape == (6, 128 * bits // 32) and scales.shape == biases.shape == (6, 2)
    back = np.array(mx.dequantize(packed, scales, biases, 64, bits))
    step = np.repeat(np.array(scales), 64, axis=1)
    assert np.all(np.abs(back - np.array(weight)) <= step / 2 + 1e-6)


PROMOTIONS = [
    ("bfloat16-with-float16", lambda: mx.ones(2, mx.bfloat16) * mx.ones(2, mx.float16), mx.float32),
    ("a-number-keeps-bfloat16", lambda: mx.ones(2, mx.bfloat16) * 2.5, mx.bfloat16),
    ("float-number-with-integers", lambda: mx.arange(3) * 2.5, mx.float32),
    ("counting-booleans", lambda: (mx.arange(4) > 1).sum(), mx.int32),
    ("comparison", lambda: mx.ones(2) < 2, mx.bool_),
]


@pytest.mark.parametrize("compute, dtype", [case[1:] for case in PROMOTIONS], ids=[case[0] for case in PROMOTIONS])
def test_types_promote_as_mlx_promotes_them(compute, dtype):
    assert compute().dtype == dtype
