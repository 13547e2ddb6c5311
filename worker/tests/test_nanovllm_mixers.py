"""The sequence mixers: decode, block and masked attention over the fixed cache, and the gated delta
rule's decode step, block and prefill against the float32 reference recurrence."""

import math
from types import SimpleNamespace

import pytest
import torch

from tunewick.backend.pytorch.nanovllm import attention, gdn
from tunewick.backend.pytorch.nanovllm.state import GDNStateCache, StaticKVCache
from tunewick.backend.pytorch.nanovllm.support import HAVE_TRITON

GPU = HAVE_TRITON and torch.cuda.is_available()
DEVICE = "cuda" if GPU else "cpu"
HEADS, KV_HEADS, HEAD_DIM = 8, 2, 64


def _filled_cache(length, max_seq=8200, seed=0):
    generator = torch.Generator().manual_seed(seed)
    cache = StaticKVCache(2, max_seq, KV_HEADS, HEAD_DIM, torch.bfloat16, DEVICE)
    cache.k[1, :length] = torch.randn(length, KV_HEADS, HEAD_DIM, generator=generator).to(cache.k)
    cache.v[1, :length] = torch.randn(length, KV_HEADS, HEAD_DIM, generator=generator).to(cache.v)
    # rows past the length (stale rows of an earlier stage) must count for nothing
    cache.k[1, length:] = 1e4
    cache.v[1, length:] = -1e4
    cache.begin_prefill(length)
    return cache


def _reference(query, cache, slot, length, scale):
    keys = cache.k[slot, :length].double()
    values = cache.v[slot, :length].double()
    rows = []
    for head in range(HEADS):
        kv = head // (HEADS // KV_HEADS)
        weights = torch.softmax((keys[:, kv] @ query[head].double()) * scale, dim=0)
        rows.append(weights @ values[:, kv])
    return torch.stack(rows)


@pytest.mark.parametrize("length", [1, 127, 128, 129, 8192])
@pytest.mark.parametrize("mode", ["triton", "sdpa"])
def test_decode_attention_matches_a_float32_reference(length, mode):
    cache = _filled_cache(length)
    query = torch.randn(HEADS, HEAD_DIM, generator=torch.Generator().manual_seed(length)).to(DEVICE, torch.bfloat16)
    out = torch.empty(HEADS, HEAD_DIM, dtype=torch.bfloat16, device=DEVICE)
    scale = HEAD_DIM ** -0.5
    if mode == "triton":
        result = attention.decode_attention(query, cache, 1, scale, out)
    else:
        result = attention.masked_decode_attention(query, cache, 1, scale, cache.max_seq, out)
    assert result is out
    expected = _reference(query, cache, 1, length, scale)
    assert torch.allclose(out.double(), expected, atol=1e-2, rtol=1e-2)


def test_decode_attention_rounds_once_to_the_layer_dtype():
    cache = StaticKVCache(1, 16, 1, 4, torch.float16, DEVICE)
    # values a bfloat16 intermediate would lose: float16 keeps more mantissa bits
    cache.v[0, :2] = torch.tensor([[[1.0009765625, 0, 0, 0]], [[1.0009765625, 0, 0, 0]]], dtype=torch.float16)
    cache.begin_prefill(2)
    out = torch.empty(8, 4, dtype=torch.float16, device=DEVICE)
    query = torch.zeros(8, 4, dtype=torch.float16, device=DEVICE)
    cache.kv_heads = 1
    attention.decode_attention(query, cache, 0, 0.5, out)
    assert float(out[0, 0]) == 1.0009765625


def test_block_attention_is_causal_over_the_cache():
    cache = _filled_cache(20)
    block = 4
    queries = torch.randn(block, HEADS, HEAD_DIM, generator=torch.Generator().manual_seed(3)).to(DEVICE,
                                                                                                 torch.bfloat16)
    rows = attention.extend_attention(queries, cache, 1, HEAD_DIM ** -0.5)
    for row in range(block):
        expected = _reference(queries[row], cache, 1, 20 - block + 1 + row, HEAD_DIM ** -0.5)
        assert torch.allclose(rows[row].double(), expected, atol=1e-2, rtol=1e-2)


@pytest.mark.parametrize("value, expected", [(None, "triton"), ("triton", "triton"), ("SDPA", "sdpa"),
                                             (" sdpa ", "sdpa"), ("flash", None), ("", None)])
def test_decode_mode(value, expected, monkeypatch):
    if value is None:
        monkeypatch.delenv(attention.DECODE_ENV, raising=False)
    else:
        monkeypatch.setenv(attention.DECODE_ENV, value)
    if expected is None:
        with pytest.raises(ValueError, match=f"TUNEWICK_NANOVLLM_DECODE_ATTN={value!r} is not 'triton' or 'sdpa'"):
            attention.decode_mode()
    else:
        assert attention.decode_mode() == expected


def test_the_flash_probe_needs_a_gpu():
    assert attention.probe_flash("cpu", torch.bfloat16) is None
    assert attention.prefill_context(None).__enter__() is None


# the gated delta rule

CONFIG = SimpleNamespace(hidden_size=32, linear_num_value_heads=4, linear_num_key_heads=4, linear_key_head_dim=8,
                         linear_value_head_dim=8, linear_conv_kernel_dim=4, hidden_act="silu", rms_norm_eps=1e-6)


def _layer(seed=0):
    torch.manual_seed(seed)
    layer = gdn.NativeGatedDeltaNet(CONFIG)
    with torch.no_grad():
        for parameter in layer.parameters():
            parameter.copy_(torch.randn_like(parameter) * 0.3)
        layer.dt_bias.fill_(0.5)
        layer.A_log.copy_(torch.log(torch.rand(4) * 4 + 1))
    return layer.to(DEVICE, torch.bfloat16)


def _state(slots=1):
    return GDNStateCache(slots, 3 * 32, 4, 4, 8, 8, torch.bfloat16, DEVICE)


def _hidden(length, seed=1):
    return torch.randn(1, length, 32, generator=torch.Generator().manual_seed(seed)).to(DEVICE, torch.bfloat16)


@torch.no_grad()
def test_a_block_leaves_the_state_n_single_steps_leave():
    layer = _layer()
    prefix, block = _hidden(6), _hidden(5, seed=2)
    stepped, together = _state(), _state()
    layer(prefix, stepped, 0, decode=False)
    together.restore(stepped.snapshot())
    rows = [layer(block[:, i:i + 1], stepped, 0, decode=True) for i in range(5)]
    out = layer(block, together, 0, decode=True)
    assert torch.equal(together.conv, stepped.conv)
    assert torch.allclose(together.rec, stepped.rec, atol=1e-5, rtol=1e-5)
    assert torch.allclose(out, torch.cat(rows, dim=1), atol=2e-2, rtol=2e-2)


@torch.no_grad()
def test_a_prefill_equals_the_reference_recurrence_from_zero():
    # the prefill runs the chunked form, so it agrees with the recurrence up to float32 rounding
    layer = _layer(3)
    hidden = _hidden(9, seed=4)
    cache = _state()
    out = layer(hidden, cache, 0, decode=False)
    mixed, z, b, a = layer._project(hidden)
    columns = torch.nn.functional.pad(mixed.transpose(1, 2), (3, 0))
    # the convolution summed exactly and rounded once, as the layer sums it on any processor
    summed = torch.nn.functional.conv1d(columns.double(), layer.conv1d.weight.double(), groups=96)
    mixed = torch.nn.functional.silu(summed.to(columns.dtype))
    query, key, value = layer._heads(mixed.transpose(1, 2), 9)
    g = -layer.A_log.float().exp() * torch.nn.functional.softplus(a.float() + layer.dt_bias)
    expected, state = gdn._torch_recurrent(query, key, value, g, torch.sigmoid(b), None, final=True)
    assert torch.allclose(cache.rec[0], state, atol=1e-6, rtol=1e-5)
    normed = layer.norm(expected.reshape(-1, 8), z.reshape(-1, 8)).reshape(1, 9, 32)
    assert torch.allclose(out, layer.out_proj(normed), atol=2e-2, rtol=2e-2)


def _rule_case(length, key_heads, heads, seed):
    generator = torch.Generator().manual_seed(seed)
    q = torch.randn(1, length, key_heads, 8, generator=generator)
    k = torch.randn(1, length, key_heads, 8, generator=generator)
    v = torch.randn(1, length, heads, 4, generator=generator)
    # decays from almost none to nearly all within a chunk
    g = -torch.rand(1, length, heads, generator=generator) * 3
    beta = torch.rand(1, length, heads, generator=generator)
    state = torch.randn(1, heads, 8, 4, generator=generator) * 0.5
    return q, k, v, g, beta, state


@pytest.mark.parametrize("length, chunk, key_heads, start", [
    (2, 64, 2, False), (63, 64, 2, True), (64, 64, 2, True), (65, 64, 2, True), (150, 64, 1, True),
    (150, 16, 2, False),
], ids=["two", "one-short", "one-chunk", "one-over", "grouped-heads", "small-chunks"])
def test_the_chunked_rule_equals_the_reference_recurrence(length, chunk, key_heads, start):
    q, k, v, g, beta, state = _rule_case(length, key_heads, 2, seed=length)
    state = state if start else None
    expected, last = gdn._torch_recurrent(q, k, v, g, beta, state, final=True)
    out, final = gdn._torch_chunked(q, k, v, g, beta, state, chunk=chunk)
    assert out.shape == expected.shape
    assert torch.allclose(out, expected, atol=1e-5) and torch.allclose(final, last, atol=1e-5)
    if state is not None:
        assert not torch.equal(state, final)


def test_a_single_step_updates_the_state_in_place_as_the_recurrence_does():
    q, k, v, g, beta, state = _rule_case(1, 1, 2, seed=7)
    expected, last = gdn._torch_recurrent(q, k, v, g, beta, state, final=True)
    kept = state.clone()
    # the step reads the query rows and then the key rows of the position as one block
    out = gdn._torch_step(torch.cat((q[0, 0], k[0, 0]))[:, None], v[0, 0][:, None], g[0, 0, :, None, None],
                          beta[0, 0, :, None, None], kept[0], 1)
    assert torch.allclose(out, expected[0, 0], atol=1e-6) and torch.allclose(kept, last, atol=1e-6)


def test_the_reference_recurrence_written_out_for_one_head():
    generator = torch.Generator().manual_seed(5)
    q, k = torch.randn(1, 3, 1, 2, generator=generator), torch.randn(1, 3, 1, 2, generator=generator)
    v = torch.randn(1, 3, 1, 2, generator=generator)
    g, beta = -torch.rand(1, 3, 1, generator=generator), torch.rand(1, 3, 1, generator=generator)
    out, final = gdn._torch_recurrent(q, k, v, g, beta, None, final=True)
    S = torch.zeros(2, 2)
    for t in range(3):
        qt = q[0, t, 0] / math.sqrt(float((q[0, t, 0] ** 2).sum()) + 1e-6) / math.sqrt(2)
        kt = k[0, t, 0] / math.sqrt(float((k[0, t, 0] ** 2).sum()) + 1e-6)
        S = S * math.exp(float(g[0, t, 0]))
        delta = (v[0, t, 0] - kt @ S) * beta[0, t, 0]
        S = S + torch.outer(kt, delta)
        assert torch.allclose(out[0, t, 0], qt @ S, atol=1e-6)
    assert torch.allclose(final[0, 0], S, atol=1e-6)


@torch.no_grad()
def test_a_prefill_shorter_than_the_kernel_leaves_zero_columns_in_front():
    layer = _layer()
    cache = _state()
    cache.conv.fill_(7)
    layer(_hidden(2), cache, 0, decode=False)
    assert torch.equal(cache.conv[0, 0, :, 0], torch.zeros(96, dtype=torch.bfloat16, device=DEVICE))
    assert not torch.equal(cache.conv[0, 0, :, 1:], torch.zeros(96, 2, dtype=torch.bfloat16, device=DEVICE))


@torch.no_grad()
def test_the_combined_projection_gives_the_same_rows():
    layer = _layer()
    hidden = _hidden(4)
    before = layer(hidden, _state(), 0, decode=False)
    layer.combine()
    assert layer.in_proj.weight.shape == (96 + 32 + 8, 32)
    assert torch.equal(layer(hidden, _state(), 0, decode=False), before)


@pytest.mark.skipif(not GPU, reason="the fused delta-rule step needs Triton on a GPU")
@torch.no_grad()
def test_the_fused_step_and_the_library_chain_give_the_same_rows(monkeypatch):
    layer = _layer()
    prefix, token = _hidden(6), _hidden(1, seed=9)
    fused, chain = _state(), _state()
    layer(prefix, fused, 0, decode=False)
    chain.restore(fused.snapshot())
    with_kernel = layer(token, fused, 0, decode=True)
    monkeypatch.setattr(gdn, "GDN_FUSED", False)
    assert torch.equal(layer(token, chain, 0, decode=True), with_kernel)
