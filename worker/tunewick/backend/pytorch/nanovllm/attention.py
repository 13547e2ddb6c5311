"""Attention of the full-attention layers for the three kinds of call the backbone makes.

- prefill: scaled-dot-product attention, causal, under the fused flash
  backend when the start-up probe found one;
- decode step: one query row over the cache, reading the live length from
  device memory (the Triton kernel, or the masked library form in `sdpa`
  mode), so one captured graph is right at every length;
- verification block: masked attention of the block's rows over the cache.

Grouped query heads everywhere: query head h reads key/value head
h div (heads / kv_heads). Without Triton the decode step runs the library
form of the same arithmetic: float32 scores and softmax, the result rounded
once to the layer's dtype.
"""

import contextlib
import os

import torch
import torch.nn.functional as F

from .support import HAVE_TRITON, on_gpu, tl, triton, truthy_env, usable

try:
    _sdpa = F.scaled_dot_product_attention
except AttributeError:
    # torch releases before 2.0: the stand-in of the same function
    from torch_attention import scaled_dot_product_attention as _sdpa

BLOCK = 128
DECODE_ENV = "TUNEWICK_NANOVLLM_DECODE_ATTN"
AOTRITON_ENV = "TORCH_ROCM_AOTRITON_ENABLE_EXPERIMENTAL"


def decode_mode():
    """"triton" (default) or "sdpa"."""
    value = os.environ.get(DECODE_ENV, "triton")
    mode = value.strip().lower()
    if mode not in ("triton", "sdpa"):
        raise ValueError(f"{DECODE_ENV}={value!r} is not 'triton' or 'sdpa'")
    return mode


def _grouped(keys, heads):
    """[..., kv_heads, length, dim] repeated so that every query head has its key/value head."""
    repeat = heads // keys.shape[-3]
    return keys if repeat == 1 else keys.repeat_interleave(repeat, dim=-3)


def sdpa(query, key, value, mask=None, causal=False, scale=None):
    """Scaled-dot-product attention over [batch, heads, length, dim] with grouped key/value heads.

    `mask` is boolean (true admits) and broadcasts over [batch, heads, rows, keys].
    """
    heads = query.shape[-3]
    key, value = _grouped(key, heads), _grouped(value, heads)
    scale = query.shape[-1] ** -0.5 if scale is None else scale
    return _sdpa(query, key, value, attn_mask=mask, is_causal=causal and mask is None, scale=scale)


def _cached(cache, slot, length):
    """The slot's first `length` keys and values as [1, kv_heads, length, head_dim]."""
    keys = cache.k_layer(slot)[:length].permute(1, 0, 2).unsqueeze(0)
    values = cache.v_layer(slot)[:length].permute(1, 0, 2).unsqueeze(0)
    return keys, values


def decode_attention(query, cache, slot, scale, out):
    """One query row [heads, head_dim] over the slot's live length; writes and returns `out`."""
    if usable(query, cache.k):
        heads, head_dim = query.shape
        _decode_kernel[(heads,)](query, cache.k_layer(slot), cache.v_layer(slot), cache.ctx, out, scale,
                                 heads // cache.kv_heads, cache.kv_heads, HEAD_DIM=head_dim,
                                 BLOCK_DIM=triton.next_power_of_2(head_dim), BLOCK=BLOCK)
        return out
    if query.device.type == "cpu":
        # no graph on the CPU: read the live length and attend over it only
        out.copy_(attend_rows(query, cache.k_layer(slot), cache.v_layer(slot), int(cache.ctx[0]), scale))
        return out
    return masked_decode_attention(query, cache, slot, scale, cache.max_seq, out, keep_float=True)


def attend_rows(query, keys, values, length: int, scale: float):
    """One query row [heads, head_dim] over the first `length` positions of a slot, in float32.

    keys and values are the slot's [positions, kv_heads, head_dim]. Each
    key/value head is read once for its group of query rows: repeating the
    cache per query head cost more than the rest of the attention.
    """
    heads, head_dim = query.shape[0], query.shape[1]
    kv_heads = keys.shape[1]
    grouped = query.float().view(kv_heads, heads // kv_heads, head_dim)
    scores = torch.bmm(grouped, keys[:length].float().permute(1, 2, 0)) * scale
    rows = torch.bmm(torch.softmax(scores, dim=-1), values[:length].float().transpose(0, 1))
    return rows.view(heads, head_dim)


def masked_decode_attention(query, cache, slot, scale, length, out, keep_float=False):
    """The decode row over the slot's first `length` positions, masked to the device-side length."""
    keys, values = _cached(cache, slot, length)
    admitted = torch.arange(length, device=query.device) < cache.ctx.to(torch.int64)
    if keep_float:
        row = sdpa(query.float()[None, :, None, :], keys.float(), values.float(), mask=admitted, scale=scale)
    else:
        row = sdpa(query[None, :, None, :], keys, values, mask=admitted, scale=scale)
    out.copy_(row[0, :, 0, :])
    return out


def extend_attention(queries, cache, slot, scale):
    """The rows of a block already written into the cache: [rows, heads, head_dim] -> the same shape.

    Row i reads the positions below ctx − rows + 1 + i.
    """
    rows = queries.shape[0]
    keys, values = _cached(cache, slot, cache.max_seq)
    limits = cache.ctx.to(torch.int64) - rows + 1 + torch.arange(rows, device=queries.device)
    mask = torch.arange(cache.max_seq, device=queries.device)[None, :] < limits[:, None]
    result = sdpa(queries.permute(1, 0, 2).unsqueeze(0), keys, values, mask=mask, scale=scale)
    return result[0].permute(1, 0, 2)


@contextlib.contextmanager
def _flash_only():
    if hasattr(torch.nn, "attention") and hasattr(torch.nn.attention, "sdpa_kernel"):
        with torch.nn.attention.sdpa_kernel(torch.nn.attention.SDPBackend.FLASH_ATTENTION):
            yield
    else:
        with torch.backends.cuda.sdp_kernel(enable_flash=True, enable_math=False, enable_mem_efficient=False):
            yield


def prefill_context(flash):
    """A scope in which the prefill's attention uses the probed backend (or the library's own choice)."""
    return _flash_only() if flash is not None else contextlib.nullcontext()


def probe_flash(device, dtype):
    """The fused flash backend when it runs the prefill's call on this GPU, else None."""
    if not on_gpu(device) or not truthy_env(AOTRITON_ENV) or not hasattr(F, "scaled_dot_product_attention"):
        return None
    try:
        query = torch.zeros(1, 8, 16, 256, dtype=dtype, device=device)
        key = torch.zeros(1, 2, 16, 256, dtype=dtype, device=device)
        # the prefill's own call, grouped heads included
        with _flash_only():
            sdpa(query, key, key, causal=True)
        torch.cuda.synchronize(device)
    except Exception:
        return None
    return "flash"


if HAVE_TRITON:

    @triton.jit
    def _decode_kernel(query, keys, values, ctx, out, scale, group, kv_heads, HEAD_DIM: tl.constexpr,
                       BLOCK_DIM: tl.constexpr, BLOCK: tl.constexpr):
        head = tl.program_id(0)
        kv_head = head // group
        dims = tl.arange(0, BLOCK_DIM)
        dim_inside = dims < HEAD_DIM
        # the live length, the current token included: one graph serves every length
        length = tl.load(ctx)
        q = tl.load(query + head * HEAD_DIM + dims, mask=dim_inside, other=0.0).to(tl.float32)
        acc = tl.zeros((BLOCK_DIM,), dtype=tl.float32)
        best = -float("inf")
        total = 0.0
        row_stride = kv_heads * HEAD_DIM
        start = 0
        while start < length:
            positions = start + tl.arange(0, BLOCK)
            inside = positions < length
            # positions as the tile's rows (a column-major tile returned wrong values on one ROCm build)
            offsets = positions[:, None] * row_stride + kv_head * HEAD_DIM + dims[None, :]
            both = inside[:, None] & dim_inside[None, :]
            k = tl.load(keys + offsets, mask=both, other=0.0).to(tl.float32)
            scores = tl.sum(k * q[None, :], axis=1) * scale
            scores = tl.where(inside, scores, -float("inf"))
            new_best = tl.maximum(best, tl.max(scores, axis=0))
            alpha = tl.exp(best - new_best)
            p = tl.exp(scores - new_best)
            total = total * alpha + tl.sum(p, axis=0)
            v = tl.load(values + offsets, mask=both, other=0.0).to(tl.float32)
            acc = acc * alpha + tl.sum(p[:, None] * v, axis=0)
            best = new_best
            start += BLOCK
        # rounded once, to the layer's dtype
        tl.store(out + head * HEAD_DIM + dims, (acc / total).to(out.dtype.element_ty), mask=dim_inside)
