"""Stand-in for `mlx_lm.models.qwen3_5`: the hybrid decoder layer of the Qwen3.5 text model.

`DecoderLayer(args, layer_idx)` is full attention (`self_attn`) or a gated
delta net (`linear_attn`, parameters only) as `args` says, then an MLP, with
`input_layernorm` and `post_attention_layernorm`. Parameter names and shapes
are the released checkpoint's; the depth-wise convolution's weight is laid
out [channels, kernel, 1], MLX's channels-last form.

The attention's query projection holds, per head, head_dim query rows and
then head_dim gate rows; queries and keys pass their RMS norms and the
rotary embedding (the first `partial_rotary_factor` of each head, not
interleaved); fewer key/value heads than query heads are shared by
consecutive query heads; the output is multiplied by sigmoid(gate).
"""

from dataclasses import dataclass, field, fields

import mlx.core as mx
import mlx.nn as nn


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
