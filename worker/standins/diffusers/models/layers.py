"""The transformer layer the Orvane components are built of.

A layer is an RMS norm and grouped-query self-attention (per-head RMS norms
of queries and keys, rotary positions, full or sliding-window), optionally
an RMS norm and cross-attention over the condition sequence, and an RMS norm
and a SiLU-gated MLP, each added back to the stream. The attention
projections carry the published names (`to_q`, `to_k`, `to_v`, `to_out.0`,
`norm_q`, `norm_k`); the DiT's layers add adaptive modulation from the
timestep (`scale_shift_table`).

Shapes: x [batch, length, hidden]; context [batch, condition length, cross].
"""

import math

import torch
import torch.nn.functional as F
from torch import nn


class RMSNorm(nn.Module):
    def __init__(self, size, eps=1e-6):
        super().__init__()
        self.weight = nn.Parameter(torch.ones(size))
        self.eps = eps

    def forward(self, x):
        scaled = x.float() * torch.rsqrt(x.float().pow(2).mean(-1, keepdim=True) + self.eps)
        return (scaled * self.weight.float()).to(x.dtype)


def rotary(length, dim, theta, device, dtype):
    """(cos, sin) [length, dim / 2] of positions 0 … length − 1."""
    half = dim // 2
    inverse = 1.0 / (theta ** (torch.arange(0, half, dtype=torch.float32, device=device) / half))
    angles = torch.arange(length, dtype=torch.float32, device=device)[:, None] * inverse[None, :]
    return angles.cos().to(dtype), angles.sin().to(dtype)


def _rotate(x, cos, sin):
    half = x.shape[-1] // 2
    a, b = x[..., :half], x[..., half:]
    return torch.cat((a * cos - b * sin, b * cos + a * sin), dim=-1)


class Attention(nn.Module):
    def __init__(self, hidden, heads, kv_heads, head_dim, cross=None, eps=1e-6):
        super().__init__()
        self.heads, self.kv_heads, self.dim = heads, kv_heads, head_dim
        source = hidden if cross is None else cross
        self.to_q = nn.Linear(hidden, heads * head_dim, bias=False)
        self.to_k = nn.Linear(source, kv_heads * head_dim, bias=False)
        self.to_v = nn.Linear(source, kv_heads * head_dim, bias=False)
        self.to_out = nn.ModuleList([nn.Linear(heads * head_dim, hidden, bias=False)])
        self.norm_q = RMSNorm(head_dim, eps)
        self.norm_k = RMSNorm(head_dim, eps)

    def forward(self, x, source=None, positions=None, mask=None):
        batch, length, _ = x.shape
        source = x if source is None else source
        q = self.norm_q(self.to_q(x).view(batch, length, self.heads, self.dim)).transpose(1, 2)
        k = self.norm_k(self.to_k(source).view(batch, source.shape[1], self.kv_heads, self.dim)).transpose(1, 2)
        v = self.to_v(source).view(batch, source.shape[1], self.kv_heads, self.dim).transpose(1, 2)
        if positions is not None:
            q, k = _rotate(q, *positions), _rotate(k, *positions)
        repeat = self.heads // self.kv_heads
        k, v = k.repeat_interleave(repeat, dim=1), v.repeat_interleave(repeat, dim=1)
        scores = (q @ k.transpose(-1, -2)) / math.sqrt(self.dim)
        if mask is not None:
            scores = scores.masked_fill(~mask, float("-inf"))
        out = torch.softmax(scores.float(), dim=-1).to(v.dtype) @ v
        return self.to_out[0](out.transpose(1, 2).reshape(batch, length, self.heads * self.dim))


class MLP(nn.Module):
    def __init__(self, hidden, intermediate):
        super().__init__()
        self.gate_proj = nn.Linear(hidden, intermediate, bias=False)
        self.up_proj = nn.Linear(hidden, intermediate, bias=False)
        self.down_proj = nn.Linear(intermediate, hidden, bias=False)

    def forward(self, x):
        return self.down_proj(F.silu(self.gate_proj(x)) * self.up_proj(x))


def self_mask(length, kind, window, device):
    """[length, length] of the positions a layer of this kind attends to (None: all)."""
    if kind != "sliding_attention" or not window:
        return None
    index = torch.arange(length, device=device)
    return (index[:, None] - index[None, :]).abs() <= window


class Layer(nn.Module):
    """One transformer layer; `modulated` layers take shift, scale and gate from the timestep."""

    def __init__(self, hidden, intermediate, heads, kv_heads, head_dim, cross=None, modulated=False, eps=1e-6):
        super().__init__()
        self.self_norm = RMSNorm(hidden, eps)
        self.attn = Attention(hidden, heads, kv_heads, head_dim, eps=eps)
        if cross is not None:
            self.cross_norm = RMSNorm(hidden, eps)
            self.cross = Attention(hidden, heads, kv_heads, head_dim, cross=cross, eps=eps)
        else:
            self.cross = None
        self.mlp_norm = RMSNorm(hidden, eps)
        self.mlp = MLP(hidden, intermediate)
        if modulated:
            self.scale_shift_table = nn.Parameter(torch.zeros(6, hidden))

    def forward(self, x, positions, mask=None, context=None, context_mask=None, modulation=None):
        if modulation is not None:
            # modulation [batch, 6, hidden]: shift, scale and gate of the attention and of the MLP
            shift1, scale1, gate1, shift2, scale2, gate2 = (modulation + self.scale_shift_table).unbind(1)
            h = self.self_norm(x) * (1 + scale1[:, None]) + shift1[:, None]
            x = x + gate1[:, None] * self.attn(h, positions=positions, mask=mask)
        else:
            x = x + self.attn(self.self_norm(x), positions=positions, mask=mask)
        if self.cross is not None:
            x = x + self.cross(self.cross_norm(x), source=context, mask=context_mask)
        if modulation is not None:
            h = self.mlp_norm(x) * (1 + scale2[:, None]) + shift2[:, None]
            return x + gate2[:, None] * self.mlp(h)
        return x + self.mlp(self.mlp_norm(x))
