import pytest
import torch

from tunewick.backend.pytorch.lora import merge_packed, pack, unpack
from tunewick.lora import Pair

NAME = "model.language_model.layers.0.self_attn.q_proj"


def pair(rows, columns, rank=2, scale=0.02, seed=0):
    generator = torch.Generator().manual_seed(seed)
    return Pair(torch.randn(rank, columns, generator=generator) * scale,
                torch.randn(rows, rank, generator=generator) * scale, 1.5)


def test_codes_sit_densely_from_the_low_bits_of_each_word():
    codes = torch.arange(-8, 8).reshape(1, 16)
    words = pack(codes, 4, dim=1)
    assert words.dtype == torch.int32
    assert [value & 0xFFFFFFFF for value in words[0].tolist()] == [0x76543210, 0xFEDCBA98]
    assert torch.equal(unpack(words, 4, 16, dim=1), codes)
    rows = torch.arange(-128, 128, 64).reshape(4, 1)
    assert pack(rows, 8, dim=0).tolist() == [[(0x00 | 0x40 << 8 | 0x80 << 16 | 0xC0 << 24) - (1 << 32)]]
    assert torch.equal(unpack(pack(rows, 8, dim=0), 8, 4, dim=0), rows)


def quantised(rows, columns, bits, group, zero_points, seed=0):
    generator = torch.Generator().manual_seed(seed)
    limit = 1 << (bits - 1)
    codes = torch.randint(-limit, limit, (rows, columns), generator=generator)
    scale = (torch.rand(rows, columns // group, generator=generator) * 0.05 + 0.01).to(torch.bfloat16)
    values = {"weight_packed": pack(codes, bits, dim=1), "weight_scale": scale,
              "weight_shape": torch.tensor([rows, columns])}
    zero = torch.randint(-limit, limit, (rows, columns // group), generator=generator) if zero_points else None
    if zero_points:
        values["weight_zero_point"] = pack(zero, bits, dim=0)
    return values, codes, zero


def dequantised(values, bits, rows, columns):
    scale = values["weight_scale"].float()
    group = columns // scale.shape[1]
    codes = unpack(values["weight_packed"], bits, columns, dim=1).float()
    if "weight_zero_point" in values:
        codes = codes - unpack(values["weight_zero_point"], bits, rows, dim=0).float().repeat_interleave(group, 1)
    return codes * scale.repeat_interleave(group, 1), codes


# A float32 scale leaves only the rounding of the codes, half a step; a
# bfloat16 one adds its own rounding, which the largest codes multiply.
@pytest.mark.parametrize(
    "bits, group, zero_points, scale_type, tolerance",
    [
        (4, 32, True, torch.float32, 0.5),
        (4, 16, False, torch.float32, 0.5),
        (8, 64, True, torch.float32, 0.5),
        (8, 32, False, torch.float32, 0.5),
        (4, 32, True, torch.bfloat16, 0.6),
        (8, 64, True, torch.bfloat16, 1.25),
    ],
    ids=["4-bit-asymmetric", "4-bit-symmetric", "8-bit-asymmetric", "8-bit-symmetric", "4-bit-bf16-scales",
         "8-bit-bf16-scales"],
)
def test_packed_projection_keeps_its_layout(bits, group, zero_points, scale_type, tolerance):
    rows, columns = 16, 128
    values, _, _ = quantised(rows, columns, bits, group, zero_points)
    values["weight_scale"] = values["weight_scale"].to(scale_type)
    before, _ = dequantised(values, bits, rows, columns)
    shapes = {name: (tuple(tensor.shape), tensor.dtype) for name, tensor in values.items()}
    adapter = pair(rows, columns)
    merge_packed(NAME, values, adapter)
    assert {name: (tuple(tensor.shape), tensor.dtype) for name, tensor in values.items()} == shapes
    after, _ = dequantised(values, bits, rows, columns)
    stored = unpack(values["weight_packed"], bits, columns, dim=1)
    limit = 1 << (bits - 1)
    if zero_points:
        assert stored.min() == -limit and stored.max() == limit - 1
    else:
        assert stored.abs().max() == limit - 1
    step = values["weight_scale"].float().repeat_interleave(group, 1)
    target = before + adapter.torch_delta()
    assert torch.all((after - target).abs() <= step * (tolerance + 1e-3))


@pytest.mark.parametrize(
    "values, message",
    [
        ({"weight_packed": torch.zeros(16, 16, dtype=torch.int32)}, "Unsupported quantized LoRA projection"),
        ({"weight_packed": torch.zeros(16, 16, dtype=torch.int32), "weight_scale": torch.ones(16, 4),
          "weight_g_idx": torch.zeros(128, dtype=torch.int32)}, "Unsupported quantized LoRA projection"),
        ({"weight_packed": torch.zeros(16, 10, dtype=torch.int32), "weight_scale": torch.ones(16, 4)},
         "LoRA shape mismatch for packed"),
        ({"weight_packed": torch.zeros(8, 32, dtype=torch.int32), "weight_scale": torch.ones(8, 4)},
         "LoRA shape mismatch for packed"),
        ({"weight": torch.zeros(16, 128, dtype=torch.int16), "weight_scale": torch.ones(16, 1)},
         "Unsupported packed LoRA projection"),
        ({"weight": torch.zeros(16, 128, dtype=torch.int8), "weight_scale": torch.full((16, 4), 127, dtype=torch.uint8)},
         "Unsupported scale layout for"),
    ],
    ids=["no-scale", "act-order", "wrong-packed-width", "wrong-rows", "not-int8-or-fp8", "exponents-need-fp8"],
)
def test_refused_projections(values, message):
    before = {name: tensor.clone() for name, tensor in values.items()}
    with pytest.raises(ValueError, match=f"^{message} {NAME}$"):
        merge_packed(NAME, values, pair(16, 128))
    assert all(torch.equal(values[name], before[name]) for name in before)


@pytest.mark.parametrize("tile", [(1, 128), (4, 32)], ids=["per-row", "tiles-4x32"])
def test_int8_projection_refits_its_tile_scales(tile):
    rows, columns = 16, 128
    generator = torch.Generator().manual_seed(2)
    weight = torch.randint(-127, 128, (rows, columns), generator=generator).to(torch.int8)
    scale = torch.rand(rows // tile[0], columns // tile[1], generator=generator) * 0.01 + 0.001
    values = {"weight": weight, "weight_scale": scale.clone()}
    adapter = pair(rows, columns, scale=0.1)
    merge_packed(NAME, values, adapter)
    assert values["weight"].dtype == torch.int8 and values["weight_scale"].shape == scale.shape
    expand = lambda s: s.repeat_interleave(tile[0], 0).repeat_interleave(tile[1], 1)
    target = weight.float() * expand(scale) + adapter.torch_delta()
    after = values["weight"].float() * expand(values["weight_scale"])
    assert torch.all((after - target).abs() <= expand(values["weight_scale"]) * 0.5 + 1e-6)
    # each tile uses its full range again
    tiles = values["weight"].float().abs().reshape(rows // tile[0], tile[0], columns // tile[1], tile[1])
    assert torch.all(tiles.amax(dim=(1, 3)) == 127)


@pytest.mark.skipif(not hasattr(torch, "float8_e4m3fn"), reason="this PyTorch has no float8")
def test_mxfp8_projection_keeps_exponent_scales():
    rows, columns = 4, 64
    generator = torch.Generator().manual_seed(4)
    weight = (torch.randn(rows, columns, generator=generator) * 100).to(torch.float8_e4m3fn)
    scale = torch.full((rows, columns // 32), 120, dtype=torch.uint8)
    values = {"weight": weight, "weight_scale": scale}
    merge_packed(NAME, values, pair(rows, columns, scale=0.1))
    assert values["weight_scale"].dtype == torch.uint8 and values["weight"].dtype == torch.float8_e4m3fn
    assert int(values["weight_scale"].max()) <= 254


@pytest.mark.parametrize("bits, adapter, zero_points", [
    (4, (16, 64), False), (4, (16, 64), True), (8, (16, 256), False), (4, (8, 128), True)],
    ids=["4-bit-read-as-8", "4-bit-read-as-8-with-zero-points", "8-bit-read-as-4", "fewer-rows"])
def test_an_adapter_of_another_shape_is_refused_before_any_part_changes(bits, adapter, zero_points):
    # A 4-bit projection of 128 columns holds as many words as an 8-bit one of 64: only the stored shape
    # tells them apart, and a merge that guessed the width from the words would rewrite every code.
    values, _, _ = quantised(16, 128, bits, 32, zero_points=zero_points)
    before = {name: tensor.clone() for name, tensor in values.items()}
    with pytest.raises(ValueError, match=f"^LoRA shape mismatch for packed {NAME}$"):
        merge_packed(NAME, values, pair(*adapter))
    assert all(torch.equal(values[name], before[name]) for name in before)


def test_an_int8_projection_refuses_an_adapter_of_another_shape_before_any_part_changes():
    weight = torch.randint(-127, 128, (16, 128), generator=torch.Generator().manual_seed(3)).to(torch.int8)
    values = {"weight": weight.clone(), "weight_scale": torch.full((16, 1), 0.01)}
    with pytest.raises(ValueError, match=rf"^LoRA {NAME} needs \(16, 64\), model has \(16, 128\)$"):
        merge_packed(NAME, values, pair(16, 64))
    assert torch.equal(values["weight"], weight) and torch.equal(values["weight_scale"], torch.full((16, 1), 0.01))
