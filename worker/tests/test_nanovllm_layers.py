"""The backbone's small layers: each fused path against the library chain it must equal bit for bit
(the fused kernels need Triton on a GPU), and the rules the chain itself follows."""

from types import SimpleNamespace

import pytest
import torch

from tunewick.backend.pytorch.nanovllm import layers
from tunewick.backend.pytorch.nanovllm.support import HAVE_TRITON

GPU = HAVE_TRITON and torch.cuda.is_available()
needs_kernels = pytest.mark.skipif(not GPU, reason="the fused kernels need Triton on a GPU")
DEVICE = "cuda" if GPU else "cpu"


def _random(*shape, seed=0, dtype=torch.bfloat16):
    return torch.randn(*shape, generator=torch.Generator().manual_seed(seed)).to(device=DEVICE, dtype=dtype)


@pytest.mark.parametrize("head_dim, factor, expected", [(256, 0.25, 64), (256, 1.0, 256), (32, 0.25, 8),
                                                        (10, 0.25, 2), (4, 0.01, 2), (14, 0.5, 6)])
def test_rotary_dim_is_even_and_never_below_two(head_dim, factor, expected):
    config = SimpleNamespace(rope_parameters={"partial_rotary_factor": factor})
    assert layers.rotary_dim(head_dim, config) == expected


def test_configuration_defaults():
    config = SimpleNamespace(rope_parameters=None, hidden_size=64, num_attention_heads=4, head_dim=None)
    assert layers.default_rope_theta(config) == 10_000_000
    assert layers.partial_rotary_factor(config) == 1.0
    assert layers.head_dim_of(config) == 16


def _norm(width, seed=3):
    norm = layers.Qwen35RMSNorm(width)
    norm.weight.data = _random(width, seed=seed) * 0.1
    return norm.to(DEVICE)


@pytest.mark.parametrize("rows", [1, 5])
def test_add_norm_equals_a_separate_add_and_norm(rows):
    norm = _norm(2048)
    residual, x = _random(1, rows, 2048, seed=1), _random(1, rows, 2048, seed=2)
    total, normed = norm.add_norm(residual, x)
    assert torch.equal(total, residual + x)
    assert torch.equal(normed, norm(residual + x))


def test_rms_norm_rounds_once_from_float32():
    x = _random(3, 64)
    weight = (1 + _random(64, seed=4) * 0.1).to(torch.bfloat16)
    x32 = x.float()
    expected = (x32 * torch.rsqrt(x32.pow(2).mean(-1, keepdim=True) + 1e-6) * weight.float()).to(torch.bfloat16)
    assert torch.allclose(layers.rms_norm(x, weight, 1e-6).float(), expected.float(), rtol=0, atol=1e-2)


def test_silu_mul_reads_the_halves_of_a_merged_projection_in_place():
    merged = _random(4, 2 * 96)
    gate, up = merged[..., :96], merged[..., 96:]
    expected = torch.nn.functional.silu(gate.contiguous()) * up.contiguous()
    assert torch.equal(layers.silu_mul(gate, up), expected)


def _qk_case(head_dim, factor, length=3):
    heads, kv_heads = 4, 2
    config = SimpleNamespace(rope_parameters={"partial_rotary_factor": factor, "rope_theta": 10_000})
    rotary = layers.rotary_dim(head_dim, config)
    table = layers.RotaryEmbedding(head_dim, rotary, 64, 10_000, torch.bfloat16, DEVICE)
    cos, sin = table(torch.arange(5, 5 + length, device=DEVICE)[None])
    # a view into a merged projection, as the attention layer hands it over
    merged = _random(1, length, heads * 2 * head_dim + kv_heads * head_dim, seed=7)
    gated = merged[..., :heads * 2 * head_dim].view(1, length, heads, 2 * head_dim)
    key = merged[..., heads * 2 * head_dim:].view(1, length, kv_heads, head_dim)
    return gated, key, _norm(head_dim, 8), _norm(head_dim, 9), cos, sin, heads, kv_heads, head_dim, rotary


@pytest.mark.parametrize("head_dim, factor", [(256, 0.25), (64, 1.0)], ids=["partial", "full"])
def test_qk_norm_rope_gate_equals_the_unfused_chain(head_dim, factor):
    gated, key, q_norm, k_norm, cos, sin, heads, kv_heads, head_dim, rotary = _qk_case(head_dim, factor)
    query, keys, gate = layers.qk_norm_rope_gate(gated, key, q_norm, k_norm, cos, sin, heads, kv_heads, head_dim,
                                                 rotary)
    expected_query = layers.apply_rope(q_norm(gated[..., :head_dim]).transpose(1, 2), cos, sin).transpose(1, 2)
    expected_key = layers.apply_rope(k_norm(key).transpose(1, 2), cos, sin).transpose(1, 2)
    assert torch.equal(query, expected_query)
    assert torch.equal(keys, expected_key)
    assert torch.equal(gate, gated[..., head_dim:].reshape(1, 3, heads * head_dim))
    # the columns beyond the rotary width pass through normalised only
    assert torch.equal(query[..., rotary:], q_norm(gated[..., :head_dim])[..., rotary:])


def test_rotation_turns_the_two_halves_by_the_table():
    table = layers.RotaryEmbedding(8, 4, 16, 10_000, torch.float32, "cpu")
    cos, sin = table(torch.tensor([[3]]))
    x = torch.arange(8, dtype=torch.float32).view(1, 1, 1, 8)
    rotated = layers.apply_rope(x, cos, sin)[0, 0, 0]
    a, b = torch.tensor([0.0, 1.0]), torch.tensor([2.0, 3.0])
    assert torch.allclose(rotated[:2], a * cos[0, 0] - b * sin[0, 0])
    assert torch.allclose(rotated[2:4], b * cos[0, 0] + a * sin[0, 0])
    assert torch.equal(rotated[4:], x[0, 0, 0, 4:])
    assert torch.allclose(cos[0, 0], torch.cos(3 / 10_000 ** (torch.arange(0, 4, 2) / 4)))


def test_combined_mlp_gives_the_same_rows():
    mlp = layers.Qwen35MLP(32, 48)
    x = torch.randn(2, 5, 32)
    before = mlp(x)
    mlp.combine()
    assert mlp.gate_up.weight.shape == (96, 32)
    assert torch.equal(mlp(x), before)


@needs_kernels
def test_the_kernels_run_where_the_chain_would():
    # on a GPU the single-row add-and-norm is the fused kernel; it must still equal the chain above
    norm = _norm(2048)
    residual, x = _random(1, 1, 2048, seed=1), _random(1, 1, 2048, seed=2)
    assert torch.equal(norm.add_norm(residual, x)[1], norm(residual + x))
