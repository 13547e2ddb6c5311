"""Stand-in for `mlx_lm.models.qwen3_5`: the Qwen3.5 hybrid text model, its layers and its weights.

`DecoderLayer(args, layer_idx)` is full attention (`self_attn`) or a gated
delta net (`linear_attn`) as `args` says, then an MLP, with
`input_layernorm` and `post_attention_layernorm`; called as
`layer(x, mask, cache)`. Parameter names and shapes are the released
checkpoint's; the depth-wise convolution's weight is laid out [channels,
kernel, 1], MLX's channels-last form.

`Model(ModelArgs)` is the causal language model: `model.embed_tokens`,
`model.layers`, `model.norm` and the tied head (`embed_tokens.as_linear`).
`Model.layers` is the layer list a runtime walks with one cache per entry
(`make_cache`: a `KVCache` for full attention, an `ArraysCache` of two for a
delta net). `sanitize` brings the release's names (`model.language_model.`)
to these, lays the convolution out channels-last and turns the release's
zero-centred norm weights (which scale by 1 + w) into plain ones; folders
that MLX wrote already have this layout and pass unchanged.

The gated delta net keeps its convolution's last inputs in slot 0 of its
cache and its float32 recurrent state [B, Hv, Dv, Dk] in slot 1, and
advances both over every position of a call.

The attention's query projection holds, per head, head_dim query rows and
then head_dim gate rows; queries and keys pass their RMS norms and the
rotary embedding (the first `partial_rotary_factor` of each head, not
interleaved); fewer key/value heads than query heads are shared by
consecutive query heads; the output is multiplied by sigmoid(gate).
"""

from dataclasses import dataclass, field, fields

import mlx.core as mx
import mlx.nn as nn

from . import gated_delta
from .base import create_attention_mask, create_ssm_mask
from .cache import ArraysCache, KVCache

UNIT_EPS = 1e-6
# the release's norms that scale by 1 + w
OFFSET_NORMS = ("input_layernorm.weight", "post_attention_layernorm.weight", "q_norm.weight", "k_norm.weight")


@dataclass
class TextModelArgs:
    model_type: str = "qwen3_5"
    hidden_size: int = 2048
    num_hidden_layers: int = 24
    num_attention_heads: int = 8
    num_key_value_heads: int = 2
    head_dim: int = None
    intermediate_size: int = 6144
    rms_norm_eps: float = 1e-6
    rope_theta: float = 10000.0
    partial_rotary_factor: float = 1.0
    linear_num_key_heads: int = 16
    linear_num_value_heads: int = 16
    linear_key_head_dim: int = 128
    linear_value_head_dim: int = 128
    linear_conv_kernel_dim: int = 4
    full_attention_interval: int = 4
    layer_types: list = field(default=None)
    vocab_size: int = 0

    @classmethod
    def from_dict(cls, params):
        known = {f.name for f in fields(cls)}
        return cls(**{key: value for key, value in params.items() if key in known})

    def __post_init__(self):
        if self.head_dim is None:
            self.head_dim = self.hidden_size // self.num_attention_heads
        if self.layer_types is None:
            self.layer_types = ["full_attention" if (index + 1) % self.full_attention_interval == 0
                                else "linear_attention" for index in range(self.num_hidden_layers)]


class MLP(nn.Module):
    def __init__(self, dim, hidden_dim):
        super().__init__()
        self.gate_proj = nn.Linear(dim, hidden_dim, bias=False)
        self.down_proj = nn.Linear(hidden_dim, dim, bias=False)
        self.up_proj = nn.Linear(dim, hidden_dim, bias=False)

    def __call__(self, x):
        return self.down_proj(nn.silu(self.gate_proj(x)) * self.up_proj(x))


class Attention(nn.Module):
    def __init__(self, args):
        super().__init__()
        self.num_attention_heads = args.num_attention_heads
        self.num_key_value_heads = args.num_key_value_heads
        self.head_dim = args.head_dim
        self.scale = args.head_dim ** -0.5
        width = args.hidden_size
        self.q_proj = nn.Linear(width, self.num_attention_heads * self.head_dim * 2, bias=False)
        self.k_proj = nn.Linear(width, self.num_key_value_heads * self.head_dim, bias=False)
        self.v_proj = nn.Linear(width, self.num_key_value_heads * self.head_dim, bias=False)
        self.o_proj = nn.Linear(self.num_attention_heads * self.head_dim, width, bias=False)
        self.q_norm = nn.RMSNorm(self.head_dim, eps=args.rms_norm_eps)
        self.k_norm = nn.RMSNorm(self.head_dim, eps=args.rms_norm_eps)
        dims = int(self.head_dim * args.partial_rotary_factor)
        self.rope = nn.RoPE(dims - dims % 2, traditional=False, base=args.rope_theta)

    def __call__(self, x, mask=None, cache=None):
        batch, length, _ = x.shape
        both = self.q_proj(x).reshape(batch, length, self.num_attention_heads, 2 * self.head_dim)
        queries, gate = both[..., :self.head_dim], both[..., self.head_dim:]
        keys = self.k_proj(x).reshape(batch, length, self.num_key_value_heads, self.head_dim)
        values = self.v_proj(x).reshape(batch, length, self.num_key_value_heads, self.head_dim)
        queries = self.q_norm(queries).transpose(0, 2, 1, 3)
        keys = self.k_norm(keys).transpose(0, 2, 1, 3)
        values = values.transpose(0, 2, 1, 3)
        offset = cache.offset if cache is not None else 0
        queries, keys = self.rope(queries, offset=offset), self.rope(keys, offset=offset)
        if cache is not None:
            keys, values = cache.update_and_fetch(keys, values)
        output = mx.fast.scaled_dot_product_attention(queries, keys, values, scale=self.scale, mask=mask)
        output = output.transpose(0, 2, 1, 3).reshape(batch, length, -1)
        return self.o_proj(output * mx.sigmoid(gate.reshape(batch, length, -1)))


class GatedDeltaNet(nn.Module):
    def __init__(self, args):
        super().__init__()
        self.num_k_heads = args.linear_num_key_heads
        self.num_v_heads = args.linear_num_value_heads
        self.head_k_dim = args.linear_key_head_dim
        self.head_v_dim = args.linear_value_head_dim
        self.key_dim = self.num_k_heads * self.head_k_dim
        self.value_dim = self.num_v_heads * self.head_v_dim
        self.conv_kernel_size = args.linear_conv_kernel_dim
        self.conv_dim = 2 * self.key_dim + self.value_dim
        width = args.hidden_size
        self.in_proj_qkv = nn.Linear(width, self.conv_dim, bias=False)
        self.in_proj_z = nn.Linear(width, self.value_dim, bias=False)
        self.in_proj_b = nn.Linear(width, self.num_v_heads, bias=False)
        self.in_proj_a = nn.Linear(width, self.num_v_heads, bias=False)
        self.conv1d = nn.Conv1d(self.conv_dim, self.conv_dim, self.conv_kernel_size, groups=self.conv_dim,
                                bias=False, padding=0)
        self.dt_bias = mx.ones((self.num_v_heads,))
        self.A_log = mx.zeros((self.num_v_heads,))
        self.norm = nn.RMSNorm(self.head_v_dim, eps=args.rms_norm_eps)
        self.out_proj = nn.Linear(self.value_dim, width, bias=False)

    def __call__(self, x, mask=None, cache=None):
        batch, length, _ = x.shape
        mixed = self.in_proj_qkv(x)
        gate = self.in_proj_z(x).reshape(batch, length, self.num_v_heads, self.head_v_dim)
        b, a = self.in_proj_b(x), self.in_proj_a(x)
        kept = self.conv_kernel_size - 1
        before = cache[0] if cache is not None and cache[0] is not None else mx.zeros((batch, kept, self.conv_dim),
                                                                                       mixed.dtype)
        conv_input = mx.concatenate([before, mixed], axis=1)
        conv = nn.silu(mx.conv1d(conv_input, self.conv1d.weight, groups=self.conv_dim))
        q = conv[..., :self.key_dim].reshape(batch, length, self.num_k_heads, self.head_k_dim).astype(mx.float32)
        k = conv[..., self.key_dim:2 * self.key_dim].reshape(batch, length, self.num_k_heads,
                                                             self.head_k_dim).astype(mx.float32)
        v = conv[..., 2 * self.key_dim:].reshape(batch, length, self.num_v_heads, self.head_v_dim)
        q = q * mx.rsqrt((q * q).sum(-1, keepdims=True) + UNIT_EPS) * self.head_k_dim ** -0.5
        k = k * mx.rsqrt((k * k).sum(-1, keepdims=True) + UNIT_EPS)
        state = cache[1] if cache is not None else None
        out, final = gated_delta.gated_delta_update(q, k, v, a, b, self.A_log, self.dt_bias, state, mask)
        if cache is not None:
            cache[0] = conv_input[:, -kept:] if kept else conv_input[:, :0]
            cache[1] = final
        out = self.norm(out.astype(x.dtype)) * nn.silu(gate)
        return self.out_proj(out.reshape(batch, length, self.value_dim))


class DecoderLayer(nn.Module):
    def __init__(self, args, layer_idx):
        super().__init__()
        self.is_linear = args.layer_types[layer_idx] == "linear_attention"
        if self.is_linear:
            self.linear_attn = GatedDeltaNet(args)
        else:
            self.self_attn = Attention(args)
        self.mlp = MLP(args.hidden_size, args.intermediate_size)
        self.input_layernorm = nn.RMSNorm(args.hidden_size, eps=args.rms_norm_eps)
        self.post_attention_layernorm = nn.RMSNorm(args.hidden_size, eps=args.rms_norm_eps)

    def __call__(self, x, mask=None, cache=None):
        h = self.input_layernorm(x)
        mixer = self.linear_attn if self.is_linear else self.self_attn
        h = x + mixer(h, mask=mask, cache=cache)
        return h + self.mlp(self.post_attention_layernorm(h))


def text_args(config):
    """The text model's arguments from a configuration that may keep the rotary settings in `rope_parameters`."""
    values = dict(config)
    rope = values.get("rope_parameters")
    if isinstance(rope, dict):
        for key in ("rope_theta", "partial_rotary_factor"):
            if key in rope and key not in values:
                values[key] = rope[key]
    return TextModelArgs.from_dict(values)


@dataclass
class ModelArgs:
    model_type: str = "qwen3_5"
    text_config: dict = field(default=None)
    tie_word_embeddings: bool = True

    @classmethod
    def from_dict(cls, params):
        known = {f.name for f in fields(cls)}
        values = {key: value for key, value in params.items() if key in known}
        if not values.get("text_config"):
            # a text-only configuration keeps its fields at the top
            values["text_config"] = {key: value for key, value in params.items() if key not in known}
        return cls(**values)


class TextModel(nn.Module):
    def __init__(self, args):
        super().__init__()
        self.embed_tokens = nn.Embedding(args.vocab_size, args.hidden_size)
        self.layers = [DecoderLayer(args, index) for index in range(args.num_hidden_layers)]
        self.norm = nn.RMSNorm(args.hidden_size, eps=args.rms_norm_eps)

    def __call__(self, inputs, cache=None):
        h = self.embed_tokens(inputs)
        if cache is None:
            cache = [None] * len(self.layers)
        attention = next((c for layer, c in zip(self.layers, cache) if not layer.is_linear), None)
        linear = next((c for layer, c in zip(self.layers, cache) if layer.is_linear), None)
        full_mask, ssm_mask = create_attention_mask(h, attention), create_ssm_mask(h, linear)
        for layer, c in zip(self.layers, cache):
            h = layer(h, ssm_mask if layer.is_linear else full_mask, c)
        return self.norm(h)


class Model(nn.Module):
    def __init__(self, args):
        super().__init__()
        self.args = args
        self.model_type = args.model_type
        self.text = text_args(args.text_config)
        self.model = TextModel(self.text)
        if not args.tie_word_embeddings:
            self.lm_head = nn.Linear(self.text.hidden_size, self.text.vocab_size, bias=False)

    def __call__(self, inputs, cache=None):
        out = self.model(inputs, cache)
        if self.args.tie_word_embeddings:
            return self.model.embed_tokens.as_linear(out)
        return self.lm_head(out)

    @property
    def layers(self):
        return self.model.layers

    def make_cache(self):
        return [ArraysCache(2) if layer.is_linear else KVCache() for layer in self.layers]

    def sanitize(self, weights):
        released = "model.language_model."
        out = {}
        for name, value in weights.items():
            if name.startswith(released):
                name = "model." + name[len(released):]
                if name.endswith(OFFSET_NORMS) or name == "model.norm.weight":
                    value = (value.astype(mx.float32) + 1.0).astype(value.dtype)
            elif not name.startswith(("model.", "lm_head.")):
                # the release's vision tower and extra heads are no part of the text model
                continue
            if name.endswith("conv1d.weight") and value.ndim == 3 and value.shape[-1] != 1:
                value = mx.swapaxes(value, 1, 2)
            if self.args.tie_word_embeddings and name.startswith("lm_head."):
                continue
            out[name] = value
        return out
