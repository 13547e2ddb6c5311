"""Packed projections: the int4 byte order, dequantization, the three call paths, and the checks a
compressed-tensors checkpoint must pass before it loads."""

import json

import pytest
import torch
from torch import nn

from tinymodels.lm import packed_projection
from tunewick.backend.pytorch import lora as packing
from tunewick.backend.pytorch.nanovllm import quant
from tunewick.backend.pytorch.nanovllm.support import HAVE_TRITON


@pytest.fixture
def small_tiles(monkeypatch):
    monkeypatch.setattr(quant, "CHUNK", 64)
    monkeypatch.setattr(quant, "GROUP_CHUNK", 64)


def _weight(rows=32, columns=128, seed=0):
    return torch.randn(rows, columns, generator=torch.Generator().manual_seed(seed))


def test_int4_packing_dequantizes_to_rounded_codes_times_the_group_scale():
    weight = _weight()
    layer = quant.Int4Linear.from_weight(weight, group=32)
    values = weight.view(32, 4, 32)
    scale = values.abs().amax(dim=-1).clamp_min(1e-8) / 7
    expected = (torch.round(values / scale[..., None]).clamp(-8, 7) * scale[..., None]).view(32, 128)
    assert torch.equal(layer.dequantize(torch.float32), expected)


def test_split_half_bytes_hold_the_same_matrix_as_consecutive_nibbles():
    codes = torch.randint(-8, 8, (16, 64), generator=torch.Generator().manual_seed(1))
    group = 32
    # the consecutive order: byte j holds columns 2j (low) and 2j + 1 (high)
    consecutive = ((codes[:, 0::2] + 8) | ((codes[:, 1::2] + 8) << 4)).to(torch.uint8)
    decoded = torch.stack(((consecutive & 15).to(torch.int16) - 8, (consecutive >> 4).to(torch.int16) - 8),
                          dim=-1).view(16, 64)
    split = quant.int4_bytes(codes, group)
    assert not torch.equal(split, consecutive)
    assert torch.equal(quant.int4_codes(split, group), decoded)
    # within a group, byte b pairs column b with column b + G/2
    assert int(split[0, 0]) & 15 == int(codes[0, 0]) + 8
    assert int(split[0, 0]) >> 4 == int(codes[0, group // 2]) + 8


def test_int8_packing_rounds_ties_to_even_per_row():
    weight = torch.tensor([[127.0, 0.5, 1.5, -2.5] * 16] * 16)
    layer = quant.Int8Linear.from_weight(weight)
    assert layer.qweight[0, :4].tolist() == [127, 0, 2, -2]
    assert layer.dequantize(torch.float32)[0, 0] == 127.0


@pytest.mark.parametrize("make", [lambda w: quant.Int8Linear.from_weight(w),
                                  lambda w: quant.Int4Linear.from_weight(w, group=32)], ids=["int8", "int4"])
def test_the_scratch_path_multiplies_by_the_dequantized_weight(make):
    weight = _weight().to(torch.bfloat16)
    layer = make(weight)
    x = torch.randn(3, 128, dtype=torch.bfloat16)
    assert layer.route(x) == "scratch"
    expected = x @ layer.dequantize(torch.bfloat16).t()
    assert torch.equal(layer(x), expected)
    # the shared scratch grew to hold it, and a smaller layer uses its corner
    small = make(_weight(16, 64).to(torch.bfloat16))
    assert small(x[:, :64]).shape == (3, 16)


@pytest.mark.skipif(not (HAVE_TRITON and torch.cuda.is_available()), reason="the packed kernels need Triton on a GPU")
@pytest.mark.parametrize("bits", [8, 4])
def test_single_row_and_multi_row_kernels_agree_with_the_scratch_path(bits, monkeypatch):
    weight = torch.randn(64, 2048, device="cuda", dtype=torch.bfloat16)
    layer = quant.Int8Linear.from_weight(weight) if bits == 8 else quant.Int4Linear.from_weight(weight)
    x = torch.randn(5, 2048, device="cuda", dtype=torch.bfloat16)
    reference = x.float() @ layer.dequantize(torch.bfloat16).float().t()
    assert layer.route(x[:1]) == "row" and layer.route(x) == "gemm"
    assert torch.allclose(layer(x[:1]).float(), reference[:1], rtol=2e-2, atol=2e-2)
    assert torch.allclose(layer(x).float(), reference, rtol=2e-2, atol=2e-2)


def test_the_row_limit_of_the_fused_kernel(monkeypatch):
    layer = quant.Int8Linear.from_weight(_weight())
    monkeypatch.setattr(quant, "usable", lambda *tensors: True)
    at_limit = torch.zeros(quant.GEMM_MAX_ROWS, 128)
    assert layer.route(at_limit) == "gemm"
    assert layer.route(torch.zeros(quant.GEMM_MAX_ROWS + 1, 128)) == "scratch"
    assert layer.route(torch.zeros(1, 1, 128)) == "row"
    assert layer.route(at_limit.t().contiguous().t()) == "scratch"


@pytest.mark.parametrize("value, expected", [(None, None), ("", None), ("  ", None), ("4", 4), ("8", 8),
                                             ("16", 16), ("abc", 4), ("12", 4)])
def test_requested_bits(value, expected, monkeypatch):
    if value is None:
        monkeypatch.delenv(quant.BITS_ENV, raising=False)
    else:
        monkeypatch.setenv(quant.BITS_ENV, value)
    assert quant.requested_bits() == expected


def test_runtime_packing_changes_nothing_without_the_kernels():
    model = nn.Sequential(nn.Linear(1024, 64, bias=False))
    assert quant.quantize(model, 4) == 0
    assert type(model[0]) is nn.Linear


def test_quantize_rows_with_and_without_a_static_scale():
    x = torch.tensor([[1.0, -2.0, 0.5], [0.1, 0.2, -0.4]])
    codes, scales = quant.quantize_rows(x)
    assert codes[0].tolist() == [64, -127, 32]
    assert torch.allclose(scales, torch.tensor([2 / 127, 0.4 / 127]))
    codes, scales = quant.quantize_rows(x, 0.01)
    assert codes[1].tolist() == [10, 20, -40] and scales.tolist() == pytest.approx([0.01, 0.01])


@pytest.mark.parametrize("rows, tiles", [(1, (16, 32)), (16, (16, 32)), (17, (32, 64)), (256, (32, 64)),
                                         (257, (64, 64))])
def test_gemm_tiles(rows, tiles):
    assert quant.gemm_tiles(rows) == tiles


# checkpoints


def _group(weights=None, activations=None, fmt="pack-quantized"):
    base = {"num_bits": 4, "type": "int", "symmetric": True, "strategy": "group", "group_size": 32}
    base.update(weights or {})
    return {"weights": base, "input_activations": activations, "format": fmt}


W8A8 = {"num_bits": 8, "type": "int", "strategy": "token", "symmetric": True}


def _config(*groups, method="compressed-tensors"):
    return {"quantization_config": {"quant_method": method,
                                    "config_groups": {f"group_{i}": group for i, group in enumerate(groups)}}}


@pytest.mark.parametrize("config, message", [
    (_config(_group(), method="gptq"), "unsupported quantization method 'gptq'"),
    ({"quantization_config": {"quant_method": "compressed-tensors", "config_groups": {}}}, "has no config_groups"),
    (_config(_group({"type": "float"})), "group_0: only static integer weights are supported"),
    (_config(_group({"dynamic": True})), "only static integer weights"),
    (_config(_group({"strategy": "block"})), "weight strategy 'block' is not supported"),
    (_config(_group({"group_size": None})), "group strategy without a group size"),
    (_config(_group(fmt="marlin-24")), "format 'marlin-24' is not supported; export weight-only"),
    (_config(_group({"num_bits": 2})), "2-bit weights are not supported"),
    (_config(_group({"num_bits": 8, "strategy": "channel"}, W8A8, fmt="float-quantized")),
     "export W8A8 with CompressionFormat.int_quantized"),
    (_config(_group({"num_bits": 4}, W8A8, fmt="int-quantized")), "quantized activations need 8-bit weights, got 4"),
    (_config(_group({"num_bits": 8, "strategy": "channel"}, dict(W8A8, type="float"), fmt="int-quantized")),
     "only INT8 activation quantization"),
    (_config(_group({"num_bits": 8, "strategy": "channel"}, dict(W8A8, strategy="group"), fmt="int-quantized")),
     "activation strategy 'group' is not supported"),
    (_config(_group({"num_bits": 8, "strategy": "channel"}, dict(W8A8, symmetric=False), fmt="int-quantized")),
     "asymmetric activations"),
    (_config(_group({"num_bits": 8, "strategy": "channel", "symmetric": False}, W8A8, fmt="int-quantized")),
     "W8A8 weights with zero points are not supported"),
    (_config(_group(), _group({"group_size": 64})), "the checkpoint mixes quantization schemes"),
], ids=lambda value: value[:40] if isinstance(value, str) else None)
def test_schemes_this_runtime_refuses(config, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        quant.checkpoint_scheme(config)


def test_schemes_this_runtime_reads():
    assert quant.checkpoint_scheme({}) is None
    assert quant.checkpoint_scheme(_config(_group())) == {"bits": 4, "group": 32, "symmetric": True,
                                                          "activations": None}
    w8a8 = quant.checkpoint_scheme(_config(_group({"num_bits": 8, "strategy": "channel"}, W8A8,
                                                  fmt="int-quantized")))
    assert w8a8 == {"bits": 8, "group": None, "symmetric": True, "activations": "int8"}


@pytest.mark.parametrize("weights, typed", [
    ({}, True), ({}, False),
    ({"num_bits": 8, "strategy": "channel"}, True), ({"num_bits": 8, "strategy": "channel"}, False),
], ids=["int4-typed", "int4-untyped", "int8-typed", "int8-untyped"])
def test_the_launcher_and_the_loader_read_a_group_alike(tmp_path, weights, typed):
    # The launcher picks a checkpoint folder by the width it reads; the loader must read the same width
    # from the same file, or a folder chosen for --bits 4 fails to load.
    from tunewick import backend

    group = _group(weights)
    if not typed:
        del group["weights"]["type"]
    config = _config(group)
    (tmp_path / "config.json").write_text(json.dumps(config))
    assert backend.checkpoint_scheme(tmp_path) == f"int{quant.checkpoint_scheme(config)['bits']}"


class _Holder(nn.Module):
    def __init__(self, rows=32, columns=128):
        super().__init__()
        self.proj = nn.Linear(columns, rows, bias=False)


def _packed_parts(weight, bits, group):
    """The stored parts of one projection as the generator writes them (int4 in groups of 32, int8 per row)."""
    return {key.split(".", 1)[1]: value for key, value in packed_projection("p", weight, bits).items()}


def test_a_packed_checkpoint_projection_loads_as_its_dequantized_weight(small_tiles):
    weight = _weight()
    for bits, group in ((4, 32), (8, 128)):
        holder = _Holder()
        parts = _packed_parts(weight, bits, group)
        scheme = {"bits": bits, "group": group if bits == 4 else None, "symmetric": True, "activations": None}
        assert quant.adopt(holder, {"proj": parts}, scheme) == 1
        codes = packing.unpack(parts["weight_packed"], bits, 128, 1).float()
        scale = parts["weight_scale"].to(torch.bfloat16)
        expected = (codes.view(32, -1, group).to(torch.bfloat16) * scale[..., None]).view(32, 128)
        assert type(holder.proj) is nn.Linear and holder.proj.packed_bits == bits
        assert torch.equal(holder.proj.weight, expected)


def _w8a8_parts(rows=32, columns=128, zero=None, static=None):
    parts = {"weight": torch.randint(-127, 128, (rows, columns), dtype=torch.int8),
             "weight_scale": torch.rand(rows, 1) / 100}
    if zero is not None:
        parts["weight_zero_point"] = torch.full((rows, 1), zero, dtype=torch.int8)
    if static is not None:
        parts["input_scale"] = torch.tensor([static])
    return parts


W8A8_SCHEME = {"bits": 8, "group": None, "symmetric": True, "activations": "int8"}
INT4_SCHEME = {"bits": 4, "group": 32, "symmetric": True, "activations": None}


@pytest.mark.parametrize("holder, parts, scheme, message", [
    (_Holder(), dict(_w8a8_parts(), weight=torch.zeros(32, 128)), W8A8_SCHEME,
     "proj: a W8A8 checkpoint stores int8 weights, not torch.float32"),
    (_Holder(), _w8a8_parts(rows=16), W8A8_SCHEME, r"proj: weight is \[16, 128\], the model \[32, 128\]"),
    (_Holder(), dict(_w8a8_parts(), weight_scale=torch.rand(16)), W8A8_SCHEME,
     "weight_scale has 16 values for 32 output rows"),
    # the W8A8 kernels have no zero-point term
    (_Holder(), _w8a8_parts(zero=3), W8A8_SCHEME, "W8A8 weights with zero points are not supported"),
    (_Holder(rows=24), _w8a8_parts(rows=24), W8A8_SCHEME, "24 output rows do not tile the kernel's 16-row block"),
    # the single-row kernel reads whole chunks of a row
    (_Holder(columns=96), _w8a8_parts(columns=96), W8A8_SCHEME, "32x96 does not tile this runtime's kernel"),
    (_Holder(), dict(_packed_parts(_weight(), 4, 32), weight_packed=torch.zeros(32, 8, dtype=torch.int32)),
     INT4_SCHEME, r"weight_packed is \[32, 8\], expected \[32, 16\] for 4 bits over 128 columns"),
    (_Holder(), dict(_packed_parts(_weight(), 4, 32), weight_scale=torch.rand(32, 3)), INT4_SCHEME,
     r"weight_scale \[32, 3\] does not match 32x128"),
    (_Holder(), dict(_packed_parts(_weight(), 4, 32), weight_shape=torch.tensor([32, 64])), INT4_SCHEME,
     r"the checkpoint stores \[32, 64\], the model \[32, 128\]"),
    (_Holder(), dict(_packed_parts(_weight(), 4, 32), weight_g_idx=torch.arange(128) % 4), INT4_SCHEME,
     r"act-order \(weight_g_idx\) is not supported"),
    (_Holder(rows=8), _packed_parts(_weight(8), 4, 32), INT4_SCHEME, "8x128 with group 32 does not tile"),
], ids=["w8a8-float", "w8a8-shape", "w8a8-scale", "w8a8-zero-point", "w8a8-rows", "w8a8-width", "packed-shape",
        "scale-shape", "stored-shape", "act-order", "int4-rows"])
def test_projections_this_runtime_refuses(holder, parts, scheme, message, small_tiles):
    with pytest.raises(ValueError, match=message):
        quant.adopt(holder, {"proj": parts}, scheme)


def test_group_indices_without_reordering_load(small_tiles):
    for g_idx in (torch.zeros(128, dtype=torch.int32), torch.arange(128) // 32):
        holder = _Holder()
        assert quant.adopt(holder, {"proj": dict(_packed_parts(_weight(), 4, 32), weight_g_idx=g_idx)},
                           INT4_SCHEME) == 1


def test_a_w8a8_projection_keeps_its_static_input_scale(small_tiles, monkeypatch):
    monkeypatch.setattr(quant, "dequantized", lambda layer: layer)
    holder = _Holder()
    quant.adopt(holder, {"proj": _w8a8_parts(zero=0, static=0.02)}, W8A8_SCHEME)
    assert isinstance(holder.proj, quant.Int8A8Linear) and holder.proj.input_scale == pytest.approx(0.02)
    dynamic = _Holder()
    quant.adopt(dynamic, {"proj": _w8a8_parts()}, W8A8_SCHEME)
    assert dynamic.proj.input_scale is None


def test_something_that_is_not_a_bias_free_linear_layer_is_refused(small_tiles):
    holder = _Holder()
    holder.proj = nn.Linear(128, 32, bias=True)
    with pytest.raises(ValueError, match="proj: the checkpoint quantized something that is not a bias-free linear"):
        quant.adopt(holder, {"proj": _packed_parts(_weight(), 4, 32)}, INT4_SCHEME)


def test_merging_packed_parts():
    a = quant.Int4Linear.from_weight(_weight(16, 64, 1), group=32)
    b = quant.Int4Linear.from_weight(_weight(32, 64, 2), group=32)
    joined = quant.merged_packed([a, b])
    assert joined.out_features == 48
    assert torch.equal(joined.dequantize(torch.float32),
                       torch.cat((a.dequantize(torch.float32), b.dequantize(torch.float32))))
    assert quant.merged_packed([a]) is a
    with pytest.raises(ValueError, match="projections of different widths cannot share one kernel"):
        quant.merged_packed([a, quant.Int8Linear.from_weight(_weight(16, 64))])
    with pytest.raises(ValueError, match="projections of different widths cannot share one kernel"):
        quant.merged_packed([a, nn.Linear(64, 16, bias=False)])
    with pytest.raises(ValueError, match="projections that share an activation were quantized differently"):
        quant.merged_packed([a, quant.Int4Linear.from_weight(_weight(16, 64), group=16)])
