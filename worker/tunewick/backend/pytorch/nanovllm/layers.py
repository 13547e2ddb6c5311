"""The small layers of the looped backbone and three fused elementwise kernels.

The layers reproduce the Qwen3.5 arithmetic of the portable runtime, so the
two can be compared by the cosine of their logits. Each fused kernel rounds
exactly where the unfused library chain rounds, so its result is the value
the separate library operations give; without Triton (or on the CPU) every
layer runs that chain, and the arithmetic has one definition per path.

Modules are built with explicit `device` and `dtype`, so the loader can
build the whole backbone on the meta device and assign the checkpoint's
tensors without a second allocation.
"""

import torch
import torch.nn.functional as F
from torch import nn

from .linear import merged
from .quant import merged_packed
from .support import HAVE_TRITON, next_power_of_two, tl, triton, usable

SILU_BLOCK = 1024
NORM_BLOCK = 4096
DEFAULT_ROPE_THETA = 10_000_000


# configuration readers


def _rope(config):
    value = getattr(config, "rope_parameters", None)
    return value if isinstance(value, dict) else {}


def default_rope_theta(config):
    return _rope(config).get("rope_theta", DEFAULT_ROPE_THETA)


def partial_rotary_factor(config):
    return _rope(config).get("partial_rotary_factor", 1.0)


def rotary_dim(head_dim, config):
    """The rotated columns of a head: even, and never below 2."""
    return max(int(head_dim * partial_rotary_factor(config)) // 2 * 2, 2)


def head_dim_of(config):
    return getattr(config, "head_dim", None) or config.hidden_size // config.num_attention_heads


# the library chains


# The library's own norm where the framework has one, chosen once: a decode step normalises a
# hundred rows, and the CPU's compiled steps (cpu_step) call this function too.
if hasattr(F, "rms_norm"):

    def rms_norm(x, weight, eps: float):
        """RMS norm over the last dimension, accumulated in float32 and rounded once."""
        return F.rms_norm(x, [x.shape[-1]], weight, eps)

else:

    def rms_norm(x, weight, eps: float):
        """RMS norm over the last dimension, accumulated in float32 and rounded once."""
        if x.dtype == torch.float32 and weight.dtype == torch.float32:
            # the chain below without its conversions, which would change nothing
            return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps) * weight
        x32 = x.float()
        normed = x32 * torch.rsqrt(x32.pow(2).mean(-1, keepdim=True) + eps)
        return (normed * weight.float()).to(x.dtype)


def apply_rope(x, cos, sin):
    """Rotate the first 2·half columns of x [batch, heads, length, dim] by the half tables."""
    half = cos.shape[-1]
    cos = cos.unsqueeze(1)
    sin = sin.unsqueeze(1)
    a = x[..., :half]
    b = x[..., half:2 * half]
    rotated = torch.cat((a * cos - b * sin, b * cos + a * sin), dim=-1)
    if x.shape[-1] == 2 * half:
        return rotated
    return torch.cat((rotated, x[..., 2 * half:]), dim=-1)


def fuse(parts):
    """One bias-free linear layer holding the parts' output rows in order."""
    if all(type(part) is nn.Linear for part in parts):
        layer = merged(torch.cat([part.weight for part in parts], dim=0))
        # dequantized projections of a packed checkpoint stay counted as one packed layer
        widths = {getattr(part, "packed_bits", None) for part in parts}
        if len(widths) == 1:
            layer.packed_bits = widths.pop()
        return layer
    return merged_packed(parts)


# layers


class Qwen35RMSNorm(nn.Module):
    """Zero-centred RMS norm: the stored weight is the offset from 1."""

    def __init__(self, dim, eps=1e-6, device=None, dtype=None):
        super().__init__()
        self.eps = eps
        self.weight = nn.Parameter(torch.zeros(dim, device=device, dtype=dtype))
        self._scaled = None

    def scale(self, dtype):
        """1 + weight in `dtype`, made again only when the weight's values may have changed."""
        weight = self.weight
        # a conversion of the module swaps the parameter's storage; an in-place write bumps its version
        key = (weight.data_ptr(), weight._version, weight.dtype, dtype)
        if self._scaled is None or self._scaled[0] != key:
            self._scaled = (key, (1 + weight).to(dtype))
        return self._scaled[1]

    def forward(self, x):
        return rms_norm(x, self.scale(x.dtype), self.eps)

    def add_norm(self, residual, x):
        """(residual + x, its norm); one fused launch for the single row of a decode step."""
        if (usable(residual, x) and residual.shape == x.shape and residual.is_contiguous() and x.is_contiguous()
                and x.shape[-1] <= NORM_BLOCK and x.numel() == x.shape[-1]):
            return _fused_add_norm(residual, x, self.weight, self.eps)
        total = residual + x
        return total, self.forward(total)


class Qwen35RMSNormGated(nn.Module):
    """RMS norm with a plain weight, times SiLU of a gate."""

    def __init__(self, dim, eps=1e-6, device=None, dtype=None):
        super().__init__()
        self.eps = eps
        self.weight = nn.Parameter(torch.ones(dim, device=device, dtype=dtype))

    def forward(self, hidden, gate):
        normed = rms_norm(hidden, self.weight.to(hidden.dtype), self.eps)
        return normed * F.silu(gate.float()).to(hidden.dtype)


class Qwen35MLP(nn.Module):
    def __init__(self, width, intermediate, device=None, dtype=None):
        super().__init__()
        self.intermediate = intermediate
        self.gate_proj = nn.Linear(width, intermediate, bias=False, device=device, dtype=dtype)
        self.up_proj = nn.Linear(width, intermediate, bias=False, device=device, dtype=dtype)
        self.down_proj = nn.Linear(intermediate, width, bias=False, device=device, dtype=dtype)
        self.gate_up = None

    def combine(self):
        """Gate and up read the same activation: one matrix halves the launches of a step."""
        if self.gate_up is not None:
            return
        self.gate_up = fuse([self.gate_proj, self.up_proj])
        del self.gate_proj, self.up_proj

    def forward(self, x):
        # x [..., width] -> [..., width]
        if self.gate_up is not None:
            both = self.gate_up(x)
            gate, up = both[..., :self.intermediate], both[..., self.intermediate:]
        else:
            gate, up = self.gate_proj(x), self.up_proj(x)
        return self.down_proj(silu_mul(gate, up))


class RotaryEmbedding(nn.Module):
    """Half cosine and sine tables by position; `apply_rope` rotates the two halves."""

    def __init__(self, head_dim, rotary_dim, max_position, theta, dtype, device):
        super().__init__()
        self.head_dim = head_dim
        self.rotary_dim = rotary_dim
        steps = torch.arange(0, rotary_dim, 2, dtype=torch.float32, device=device)
        inverse = 1.0 / (theta ** (steps / rotary_dim))
        angles = torch.arange(max_position, dtype=torch.float32, device=device)[:, None] * inverse[None, :]
        self.register_buffer("cos", angles.cos().to(dtype), persistent=False)
        self.register_buffer("sin", angles.sin().to(dtype), persistent=False)

    def forward(self, positions):
        # positions [batch, length] -> two [batch, length, rotary_dim / 2]
        return self.cos[positions], self.sin[positions]


def silu_mul(gate, up):
    """SiLU(gate) · up; the fused kernel reads the halves of a merged projection in place."""
    width = gate.shape[-1]
    if (usable(gate, up) and width != 0 and gate.dim() >= 2 and gate.numel() == gate.shape[-2] * width
            and up.shape[-1] == width and gate.stride(-1) == 1 and up.stride(-1) == 1):
        return _fused_silu_mul(gate, up)
    return F.silu(gate) * up


def qk_norm_rope_gate(gated, key, q_norm, k_norm, cos, sin, heads, kv_heads, head_dim, rotary_dim):
    """Query and key norm, partial rotation and the gate split of one attention layer.

    gated [batch, length, heads, 2 · head_dim] (per head the query rows, then
    the gate rows), key [batch, length, kv_heads, head_dim], cos and sin
    [batch, length, rotary_dim / 2] -> query [batch, length, heads, head_dim],
    key [batch, length, kv_heads, head_dim], gate [batch, length, heads · head_dim].
    """
    batch, length = gated.shape[0], gated.shape[1]
    if (usable(gated, key, cos) and gated.shape[-2:] == (heads, 2 * head_dim)
            and key.shape[-2:] == (kv_heads, head_dim) and gated.stride(-1) == 1 and key.stride(-1) == 1):
        return _fused_qk_norm_rope_gate(gated, key, q_norm, k_norm, cos, sin, heads, kv_heads, head_dim, rotary_dim)
    query = q_norm(gated[..., :head_dim])
    gate = gated[..., head_dim:].reshape(batch, length, heads * head_dim)
    query = apply_rope(query.transpose(1, 2), cos, sin).transpose(1, 2)
    key = apply_rope(k_norm(key).transpose(1, 2), cos, sin).transpose(1, 2)
    return query, key, gate


# fused kernels (GPU only)


def _fused_add_norm(residual, x, weight, eps):
    width = x.shape[-1]
    total = torch.empty_like(x)
    normed = torch.empty_like(x)
    block = next_power_of_two(width)
    _add_norm_kernel[(1,)](residual, x, weight, total, normed, width, eps, BLOCK=block,
                           num_warps=max(1, block // 256))
    return total, normed


def _fused_silu_mul(gate, up):
    # at most one leading dimension beyond the rows, so each row is one stride apart
    width = gate.shape[-1]
    rows = gate.shape[-2]
    out = torch.empty(gate.shape, dtype=gate.dtype, device=gate.device)
    block = min(SILU_BLOCK, next_power_of_two(width))
    _silu_mul_kernel[(rows, triton.cdiv(width, block))](gate, up, out, width, gate.stride(-2), up.stride(-2),
                                                         BLOCK=block, num_warps=4)
    return out


def _fused_qk_norm_rope_gate(gated, key, q_norm, k_norm, cos, sin, heads, kv_heads, head_dim, rotary_dim):
    batch, length = gated.shape[0], gated.shape[1]
    tokens = batch * length
    query = torch.empty(tokens, heads * head_dim, dtype=gated.dtype, device=gated.device)
    keys = torch.empty(tokens, kv_heads * head_dim, dtype=gated.dtype, device=gated.device)
    gate = torch.empty(tokens, heads * head_dim, dtype=gated.dtype, device=gated.device)
    cos = cos.reshape(tokens, -1).contiguous()
    sin = sin.reshape(tokens, -1).contiguous()
    block = next_power_of_two(head_dim)
    half_block = next_power_of_two(rotary_dim // 2)
    _qk_norm_rope_gate_kernel[(tokens, heads + kv_heads)](
        gated, key, q_norm.weight, k_norm.weight, cos, sin, query, keys, gate,
        gated.stride(-3), key.stride(-3),
        heads, head_dim, rotary_dim, q_norm.eps, BLOCK=block, HALF_BLOCK=half_block,
        num_warps=max(1, block // 64))
    return (query.view(batch, length, heads, head_dim), keys.view(batch, length, kv_heads, head_dim),
            gate.view(batch, length, heads * head_dim))


if HAVE_TRITON:

    @triton.jit
    def _add_norm_kernel(residual, x, weight, total, normed, width, eps, BLOCK: tl.constexpr):
        row = tl.program_id(0)
        columns = tl.arange(0, BLOCK)
        inside = columns < width
        offsets = row * width + columns
        summed = (tl.load(residual + offsets, mask=inside, other=0.0).to(tl.float32)
                  + tl.load(x + offsets, mask=inside, other=0.0).to(tl.float32))
        # the value a separate add stores
        rounded = summed.to(total.dtype.element_ty)
        tl.store(total + offsets, rounded, mask=inside)
        values = rounded.to(tl.float32)
        variance = tl.sum(values * values, axis=0) / width
        scale = (tl.load(weight + columns, mask=inside, other=0.0).to(tl.float32) + 1.0)
        scale = scale.to(total.dtype.element_ty).to(tl.float32)
        result = values * tl.rsqrt(variance + eps) * scale
        tl.store(normed + offsets, result.to(normed.dtype.element_ty), mask=inside)

    @triton.jit
    def _silu_mul_kernel(gate, up, out, width, gate_stride, up_stride, BLOCK: tl.constexpr):
        row = tl.program_id(0)
        columns = tl.program_id(1) * BLOCK + tl.arange(0, BLOCK)
        inside = columns < width
        a = tl.load(gate + row * gate_stride + columns, mask=inside, other=0.0).to(tl.float32)
        activated = (a * tl.sigmoid(a)).to(gate.dtype.element_ty).to(tl.float32)
        b = tl.load(up + row * up_stride + columns, mask=inside, other=0.0).to(tl.float32)
        tl.store(out + row * width + columns, (activated * b).to(out.dtype.element_ty), mask=inside)

    @triton.jit
    def _qk_norm_rope_gate_kernel(gated, key, q_weight, k_weight, cos, sin, query_out, key_out, gate_out,
                                  gated_stride, key_stride, heads, head_dim, rotary_dim, eps,
                                  BLOCK: tl.constexpr, HALF_BLOCK: tl.constexpr):
        token = tl.program_id(0)
        head = tl.program_id(1)
        is_query = head < heads
        columns = tl.arange(0, BLOCK)
        inside = columns < head_dim
        dtype = query_out.dtype.element_ty
        if is_query:
            source = gated + token * gated_stride + head * 2 * head_dim
            weight = q_weight
            target = query_out + token * heads * head_dim + head * head_dim
        else:
            kv_head = head - heads
            source = key + token * key_stride + kv_head * head_dim
            weight = k_weight
            kv_heads = tl.num_programs(1) - heads
            target = key_out + token * kv_heads * head_dim + kv_head * head_dim
        x = tl.load(source + columns, mask=inside, other=0.0).to(tl.float32)
        inverse = tl.rsqrt(tl.sum(x * x, axis=0) / head_dim + eps)
        w = (tl.load(weight + columns, mask=inside, other=0.0).to(tl.float32) + 1.0).to(dtype).to(tl.float32)
        passing = inside & (columns >= rotary_dim)
        tl.store(target + columns, (x * inverse * w).to(dtype), mask=passing)
        half = rotary_dim // 2
        lanes = tl.arange(0, HALF_BLOCK)
        rotating = lanes < half
        x1 = tl.load(source + lanes, mask=rotating, other=0.0).to(tl.float32)
        x2 = tl.load(source + half + lanes, mask=rotating, other=0.0).to(tl.float32)
        w1 = (tl.load(weight + lanes, mask=rotating, other=0.0).to(tl.float32) + 1.0).to(dtype).to(tl.float32)
        w2 = (tl.load(weight + half + lanes, mask=rotating, other=0.0).to(tl.float32) + 1.0).to(dtype)
        n1 = (x1 * inverse * w1).to(dtype).to(tl.float32)
        n2 = (x2 * inverse * w2.to(tl.float32)).to(dtype).to(tl.float32)
        c = tl.load(cos + token * half + lanes, mask=rotating, other=0.0).to(tl.float32)
        s = tl.load(sin + token * half + lanes, mask=rotating, other=0.0).to(tl.float32)
        p1 = (n1 * c).to(dtype).to(tl.float32)
        p2 = (n2 * s).to(dtype).to(tl.float32)
        p3 = (n2 * c).to(dtype).to(tl.float32)
        p4 = (n1 * s).to(dtype).to(tl.float32)
        tl.store(target + lanes, (p1 - p2).to(dtype), mask=rotating)
        tl.store(target + half + lanes, (p3 + p4).to(dtype), mask=rotating)
        if is_query:
            gate = tl.load(source + head_dim + columns, mask=inside, other=0.0)
            tl.store(gate_out + token * heads * head_dim + head * head_dim + columns, gate, mask=inside)
