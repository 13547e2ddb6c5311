"""The CPU's decode step: one step per visit, holding what that visit reads.

A CPU has no device graph to capture, and its decode step is a chain of
some three thousand library calls on single rows: what a token costs is the
calls, and Python's share of each call was the larger part. So the runner
makes, once, a step for every visit of the loop (`DeltaStep` for a
delta-rule layer, `AttentionStep` for a full-attention layer) that holds the
visit's weights, its norms' scales and its cache slots (fixed addresses for
the runner's life, as a captured graph needs them) and runs the whole
decoder layer for one token. Where a GPU would capture its graph, the CPU
compiles the steps with TorchScript (`compiled`), whose graphs make the same
library calls without Python in between. Every step computes what the
layers' own code computes for that token, to the bit, compiled or not.

The steps serve the runner's float32 CPU path, whose projections are the
plain merged matrices (`linear.RowLinear`); `build` gives None for anything
else, which then runs the layers' own code.

Threading: a step mutates its cache slots; the runner's thread calls them.
"""

import torch
import torch.nn.functional as F
from torch import nn

from .attention import attend_rows
from .gdn import _torch_step
from .layers import apply_rope, rms_norm_float32 as rms_norm
from .linear import RowLinear


def _layer_end(x, mixed, norm_scale, eps: float, gate_up, down, intermediate: int):
    """The residual add, the second norm and the MLP (SiLU(gate) · up) of a one-row decoder layer."""
    total = x + mixed
    gate, up = torch.mv(gate_up, rms_norm(total, norm_scale, eps).view(-1)).split(intermediate)
    return total + torch.mv(down, F.silu(gate) * up).view(x.size())


class _Step(nn.Module):
    """What both kinds of step read of a decoder layer: its two norms and its MLP."""

    def __init__(self, layer):
        super().__init__()
        self.eps = float(layer.input_layernorm.eps)
        self.first_norm = layer.input_layernorm.scale(torch.float32)
        self.second_norm = layer.post_attention_layernorm.scale(torch.float32)
        self.gate_up = layer.mlp.gate_up.weight
        self.down = layer.mlp.down_proj.weight
        self.intermediate = int(layer.mlp.intermediate)


class DeltaStep(_Step):
    """One token through a delta-rule decoder layer: x [1, 1, width] -> [1, 1, width]."""

    def __init__(self, layer, conv, state):
        super().__init__(layer)
        mixer = layer.linear_attn
        self.in_proj = mixer.in_proj.weight
        self.out_proj = mixer.out_proj.weight
        # [conv_dim, kernel]: the taps of each channel's short convolution
        self.conv_weight = mixer.conv1d.weight[:, 0]
        self.conv = conv
        self.state = state
        # computed once as the layer computes it per call
        self.decay_rate = -mixer.A_log.float().exp()
        self.dt_bias = mixer.dt_bias
        self.norm_weight = mixer.norm.weight
        self.norm_eps = float(mixer.norm.eps)
        self.conv_dim, self.value_dim = int(mixer.conv_dim), int(mixer.value_dim)
        self.heads, self.key_heads = int(mixer.num_v_heads), int(mixer.num_k_heads)
        self.key_dim, self.key_head_dim = int(mixer.key_dim), int(mixer.head_k_dim)
        self.value_head_dim = int(mixer.head_v_dim)

    def forward(self, x):
        n = self.heads
        both = torch.mv(self.in_proj, rms_norm(x, self.first_norm, self.eps).view(-1))
        mixed, gate, b, a = both.split([self.conv_dim, self.value_dim, n, n])
        # the stored columns, then this token's: one weighted sum per channel
        joined = torch.cat((self.conv, mixed.view(1, self.conv_dim, 1)), dim=-1)
        self.conv.copy_(joined[:, :, 1:])
        rows, value = F.silu((joined * self.conv_weight).sum(dim=-1)).view(-1).split(
            [2 * self.key_dim, self.conv_dim - 2 * self.key_dim])
        beta = torch.sigmoid(b).view(n, 1, 1)
        g = (self.decay_rate * F.softplus(a + self.dt_bias)).view(n, 1, 1)
        out = _torch_step(rows.view(2 * self.key_heads, 1, self.key_head_dim), value.view(n, 1, self.value_head_dim),
                          g, beta, self.state, self.key_heads)
        # the gated norm: the rows' RMS norm times SiLU of their gate
        out = rms_norm(out, self.norm_weight, self.norm_eps) * F.silu(gate.view(n, self.value_head_dim))
        mixed = torch.mv(self.out_proj, out.view(-1)).view(x.size())
        return _layer_end(x, mixed, self.second_norm, self.eps, self.gate_up, self.down, self.intermediate)


class AttentionStep(_Step):
    """One token through a full-attention decoder layer.

    x [1, 1, width], the rotary halves cos and sin [1, 1, rotary_dim / 2],
    the write position `index` [1] and the live length, this token included
    -> [1, 1, width].
    """

    def __init__(self, layer, keys, values):
        super().__init__(layer)
        mixer = layer.self_attn
        self.qkv_proj = mixer.qkv_proj.weight
        self.o_proj = mixer.o_proj.weight
        self.query_norm = mixer.q_norm.scale(torch.float32)
        self.key_norm = mixer.k_norm.scale(torch.float32)
        self.query_eps, self.key_eps = float(mixer.q_norm.eps), float(mixer.k_norm.eps)
        self.keys = keys
        self.values = values
        self.heads, self.kv_heads, self.head_dim = int(mixer.heads), int(mixer.kv_heads), int(mixer.head_dim)
        self.scale = float(mixer.scale)

    def forward(self, x, cos, sin, index, length: int):
        heads, kv_heads, head_dim = self.heads, self.kv_heads, self.head_dim
        both = torch.mv(self.qkv_proj, rms_norm(x, self.first_norm, self.eps).view(-1))
        # per head the query rows, then the gate rows; then the keys and the values
        gated, keys, values = both.split([2 * heads * head_dim, kv_heads * head_dim, kv_heads * head_dim])
        query, gate = gated.view(heads, 2 * head_dim).split(head_dim, dim=1)
        # each row normed by its own norm, then the query and key rows turned together
        rows = torch.cat((rms_norm(query, self.query_norm, self.query_eps),
                          rms_norm(keys.view(kv_heads, head_dim), self.key_norm, self.key_eps)))
        rows = apply_rope(rows.view(1, heads + kv_heads, 1, head_dim), cos, sin).view(heads + kv_heads, head_dim)
        query, keys = rows.split([heads, kv_heads])
        self.keys.index_copy_(0, index, keys.view(1, kv_heads, head_dim))
        self.values.index_copy_(0, index, values.view(1, kv_heads, head_dim))
        attention = attend_rows(query, self.keys, self.values, length, self.scale)
        mixed = torch.mv(self.o_proj, (attention * torch.sigmoid(gate)).view(-1)).view(x.size())
        return _layer_end(x, mixed, self.second_norm, self.eps, self.gate_up, self.down, self.intermediate)


class Steps:
    """The steps of one runner, by cache slot: `delta[gdn_slot]`, `attention[kv_slot]`; whether compiled."""

    def __init__(self, delta, attention, compiled):
        self.delta = delta
        self.attention = attention
        self.compiled = compiled


def _plain(layer):
    """Whether every projection of a decoder layer is a plain merged matrix on the CPU in float32."""
    mixer = layer.linear_attn if layer.block_type == "linear_attention" else layer.self_attn
    merged = (mixer.in_proj, mixer.out_proj) if layer.block_type == "linear_attention" else (mixer.qkv_proj,
                                                                                             mixer.o_proj)
    projections = (*merged, layer.mlp.gate_up, layer.mlp.down_proj)
    activation = getattr(mixer, "activation", "silu")
    return (activation in ("silu", "swish") and all(type(part) is RowLinear for part in projections)
            and all(part.weight.dtype == torch.float32 and part.weight.device.type == "cpu" for part in projections))


def build(model, kv, gdn):
    """The steps of every visit of `model` over the caches `kv` and `gdn`, as Python; None when they do not apply."""
    layers = [model.blocks[physical] for physical in model.layout]
    if not all(_plain(layer) for layer in layers):
        return None
    delta, attention = [None] * model.gdn_count, [None] * model.kv_count
    for visit, layer in enumerate(layers):
        if layer.block_type == "linear_attention":
            slot = model.gdn_slots[visit]
            delta[slot] = DeltaStep(layer, gdn.conv_state(slot), gdn.rec_state(slot)[0])
        else:
            slot = model.kv_slots[visit]
            attention[slot] = AttentionStep(layer, kv.k_layer(slot), kv.v_layer(slot))
    return Steps(delta, attention, compiled=False)


def compiled(steps):
    """The same steps as TorchScript modules over the same tensors; raises what TorchScript raises."""
    return Steps([torch.jit.script(step) for step in steps.delta], [torch.jit.script(step) for step in steps.attention],
                 compiled=True)
