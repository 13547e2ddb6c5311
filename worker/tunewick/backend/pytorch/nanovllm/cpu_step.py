"""The CPU's decode step: one compiled step per visit, holding what that visit reads.

A CPU has no device graph to capture, and its decode step is a chain of
some three thousand library calls on single rows: what a token costs is the
calls, and Python's share of each call was the larger part. So the runner
makes, once, a step for every visit of the loop (`DeltaStep` for a
delta-rule layer, `AttentionStep` for a full-attention layer) that holds the
visit's weights, its norms' scales and its cache slots (fixed addresses for
the runner's life, as a captured graph needs them) and runs the whole
decoder layer for one token, and compiles the steps with TorchScript, whose
graphs make the same library calls without Python in between (a third less
time a token). Every step computes what the layers' own code computes for
that token, to the bit. A step that TorchScript refuses, or every step when
eager decoding is asked for, runs the same code as plain Python.

The steps serve the runner's float32 CPU path, whose projections are the
plain merged matrices (`linear.RowLinear`); `build` gives None for anything
else, which then runs the layers' own code.

Threading: a step mutates its cache slots; the runner's thread calls them.
"""

import torch
import torch.nn.functional as F
from torch import nn

from ....host.logging_setup import logger as log
from .attention import attend_rows
from .gdn import _torch_step
from .layers import apply_rope, rms_norm
from .linear import RowLinear


def _layer_end(x, mixed, norm_scale, eps: float, gate_up, down, intermediate: int):
    """The residual add, the second norm and the MLP (SiLU(gate) · up) of a one-row decoder layer."""
    total = x + mixed
    both = torch.mv(gate_up, rms_norm(total, norm_scale, eps).view(-1))
    return total + torch.mv(down, F.silu(both[:intermediate]) * both[intermediate:]).view(x.size())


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
        c, v, n = self.conv_dim, self.value_dim, self.heads
        both = torch.mv(self.in_proj, rms_norm(x, self.first_norm, self.eps).view(-1))
        # the stored columns, then this token's: one weighted sum per channel
        joined = torch.cat((self.conv, both[:c].view(1, c, 1)), dim=-1)
        self.conv.copy_(joined[:, :, 1:])
        mixed = F.silu((joined * self.conv_weight).sum(dim=-1))[0]
        rows = mixed[:2 * self.key_dim].view(2 * self.key_heads, self.key_head_dim)
        value = mixed[2 * self.key_dim:].view(n, 1, self.value_head_dim)
        beta = torch.sigmoid(both[c + v:c + v + n])
        g = self.decay_rate * F.softplus(both[c + v + n:] + self.dt_bias)
        out = _torch_step(rows, value, g, beta, self.state, self.key_heads)
        # the gated norm: the rows' RMS norm times SiLU of their gate
        out = rms_norm(out, self.norm_weight, self.norm_eps) * F.silu(both[c:c + v].view(n, self.value_head_dim))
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
        gated = both[:2 * heads * head_dim].view(heads, 2 * head_dim)
        keys = both[2 * heads * head_dim:(2 * heads + kv_heads) * head_dim].view(kv_heads, head_dim)
        values = both[(2 * heads + kv_heads) * head_dim:].view(1, kv_heads, head_dim)
        # each row normed by its own norm, then the query and key rows turned together
        rows = torch.cat((rms_norm(gated[:, :head_dim], self.query_norm, self.query_eps),
                          rms_norm(keys, self.key_norm, self.key_eps)))
        rows = apply_rope(rows.view(1, heads + kv_heads, 1, head_dim), cos, sin).view(heads + kv_heads, head_dim)
        self.keys.index_copy_(0, index, rows[heads:].view(1, kv_heads, head_dim))
        self.values.index_copy_(0, index, values)
        attention = attend_rows(rows[:heads], self.keys, self.values, length, self.scale)
        mixed = torch.mv(self.o_proj, (attention * torch.sigmoid(gated[:, head_dim:])).view(-1)).view(x.size())
        return _layer_end(x, mixed, self.second_norm, self.eps, self.gate_up, self.down, self.intermediate)


class Steps:
    """The steps of one runner, by cache slot: `delta[gdn_slot]`, `attention[kv_slot]`; `compiled`: all of them."""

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


def _compiled(step):
    """The step as a TorchScript module; None when TorchScript refuses it."""
    try:
        return torch.jit.script(step)
    except Exception as error:
        text = str(error).strip().splitlines()
        log.warning("nanovllm: the CPU decode steps run as Python ({}: {})", type(error).__name__,
                    text[0] if text else "")
        return None


def build(model, kv, gdn, compile_steps=True):
    """The steps of every visit of `model` over the caches `kv` and `gdn`, or None when they do not apply."""
    layers = [model.blocks[physical] for physical in model.layout]
    if not all(_plain(layer) for layer in layers):
        return None
    delta, attention = [None] * model.gdn_count, [None] * model.kv_count
    compiled = compile_steps
    for visit, layer in enumerate(layers):
        if layer.block_type == "linear_attention":
            slot = model.gdn_slots[visit]
            step = DeltaStep(layer, gdn.conv_state(slot), gdn.rec_state(slot)[0])
        else:
            slot = model.kv_slots[visit]
            step = AttentionStep(layer, kv.k_layer(slot), kv.v_layer(slot))
        if compiled:
            # a refused step says the same of every other: the rest are not tried
            script = _compiled(step)
            compiled = script is not None
            step = script if compiled else step
        (delta if layer.block_type == "linear_attention" else attention)[slot] = step
    return Steps(delta, attention, compiled)
