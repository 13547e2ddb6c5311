"""The Oobleck VAE decoder on MLX, in both released layouts, against PyTorch's convolutions on the same weights."""

import numpy as np
import pytest
import torch
import torch.nn.functional as F
from safetensors.numpy import save_file

import mlx.core as mx
from tunewick.backend.mlx.oobleck import DIFFUSERS_STRIDES, NATIVE_STRIDES, Oobleck

LATENT_CHANNELS, WIDTH = 4, 4


def _layout(native):
    """[(kind, name, details)] of a small decoder in one layout, in network order."""
    p = "decoder."
    strides = NATIVE_STRIDES if native else DIFFUSERS_STRIDES
    parts = [("conv", f"{p}layers.0" if native else f"{p}conv1", (WIDTH, LATENT_CHANNELS, 7, False))]
    for index, stride in enumerate(strides):
        if native:
            base = f"{p}layers.{index + 1}.layers."
            names = (f"{base}0", f"{base}1", [tuple(f"{base}{u}.layers.{k}" for k in range(4)) for u in (2, 3, 4)])
        else:
            base = f"{p}block.{index}."
            names = (f"{base}snake1", f"{base}conv_t1", [tuple(f"{base}res_unit{u}.{k}" for k in
                                                               ("snake1", "conv1", "snake2", "conv2")) for u in (1, 2, 3)])
        parts += [("snake", names[0], WIDTH), ("conv", names[1], (WIDTH, WIDTH, 2 * stride, True), stride)]
        for dilation, (s1, c1, s2, c2) in zip((1, 3, 9), names[2]):
            parts.append(("unit", (s1, c1, s2, c2), dilation))
    final = (f"{p}layers.{len(strides) + 1}", f"{p}layers.{len(strides) + 2}") if native else (
        f"{p}snake1", f"{p}conv2")
    parts += [("snake", final[0], WIDTH), ("conv", final[1], (2, WIDTH, 7, False))]
    return parts


def _write(folder, native, seed=0):
    rng = np.random.default_rng(seed)
    stored = {}

    def conv(name, out, inputs, kernel, transposed):
        shape = (inputs, out, kernel) if transposed else (out, inputs, kernel)
        if native:
            stored[f"{name}.weight_v"] = rng.normal(size=shape) * 0.3
            stored[f"{name}.weight_g"] = np.abs(rng.normal(size=(shape[0], 1, 1)))
        else:
            stored[f"{name}.weight"] = rng.normal(size=shape) * 0.3
        stored[f"{name}.bias"] = rng.normal(size=(out,)) * 0.01

    def snake(name, channels):
        stored[f"{name}.alpha"] = rng.normal(size=(1, channels, 1)) * 0.1
        stored[f"{name}.beta"] = rng.normal(size=(1, channels, 1)) * 0.1

    for part in _layout(native):
        if part[0] == "conv":
            conv(part[1], *part[2])
        elif part[0] == "snake":
            snake(part[1], part[2])
        else:
            s1, c1, s2, c2 = part[1]
            snake(s1, WIDTH), conv(c1, WIDTH, WIDTH, 7, False), snake(s2, WIDTH), conv(c2, WIDTH, WIDTH, 1, False)
    stored = {name: value.astype(np.float32) for name, value in stored.items()}
    folder.mkdir(parents=True, exist_ok=True)
    save_file(stored, str(folder / "model.safetensors"))
    return stored


def _torch_forward(stored, native, latent):
    def weight(name):
        if f"{name}.weight_v" in stored:
            v, g = torch.from_numpy(stored[f"{name}.weight_v"]), torch.from_numpy(stored[f"{name}.weight_g"])
            return torch._weight_norm(v, g, 0)
        return torch.from_numpy(stored[f"{name}.weight"])

    def snake(name, x):
        alpha = torch.from_numpy(stored[f"{name}.alpha"]).exp()
        beta = torch.from_numpy(stored[f"{name}.beta"]).exp()
        return x + torch.sin(alpha * x) ** 2 / (beta + 1e-9)

    def conv(name, x, stride=None, dilation=1):
        bias = torch.from_numpy(stored[f"{name}.bias"])
        if stride:
            return F.conv_transpose1d(x, weight(name), bias, stride=stride, padding=(stride + 1) // 2)
        kernel = weight(name).shape[-1]
        return F.conv1d(x, weight(name), bias, padding=dilation * (kernel // 2), dilation=dilation)

    x = torch.from_numpy(latent).t()[None]
    for part in _layout(native):
        if part[0] == "conv":
            x = conv(part[1], x, part[3] if len(part) > 3 else None)
        elif part[0] == "snake":
            x = snake(part[1], x)
        else:
            s1, c1, s2, c2 = part[1]
            x = x + conv(c2, snake(s2, conv(c1, snake(s1, x), dilation=part[2])))
    return x[0].t().numpy()


@pytest.mark.parametrize("native", [False, True], ids=["diffusers", "native"])
def test_the_network_is_the_released_one(tmp_path, native):
    stored = _write(tmp_path, native)
    latent = np.random.default_rng(1).normal(size=(3, LATENT_CHANNELS)).astype(np.float32)
    decoder = Oobleck(tmp_path)
    assert decoder.native is native
    out = np.array(decoder.forward(mx.array(latent)))
    expected = _torch_forward(stored, native, latent)
    assert out.shape == expected.shape
    assert np.abs(out - expected).max() < 1e-4 * max(1.0, np.abs(expected).max())


@pytest.mark.parametrize("native, samples", [(False, 384000), (True, 383936)], ids=["diffusers", "native"])
def test_200_frames_decode_to_whole_seconds_or_64_samples_short(tmp_path, native, samples):
    _write(tmp_path, native)
    latent = np.random.default_rng(2).normal(size=(200, LATENT_CHANNELS)).astype(np.float32)
    audio = np.array(Oobleck(tmp_path).decode(mx.array(latent)))
    assert audio.shape == (samples, 2)
    if native:
        assert np.abs(audio).max() <= 1.0


def test_a_non_finite_sample_is_refused(tmp_path):
    _write(tmp_path, False)
    latent = np.zeros((10, LATENT_CHANNELS), np.float32)
    latent[3, 1] = np.nan
    with pytest.raises(ValueError, match="^Invalid VAE output$"):
        Oobleck(tmp_path).decode(mx.array(latent))
