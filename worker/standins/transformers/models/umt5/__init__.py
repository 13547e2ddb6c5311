"""The UMT5 text encoder: T5-style blocks with a relative-position bias of their own in every layer.

`UMT5EncoderModel.from_pretrained(folder, torch_dtype=None)` reads the
folder's `config.json` and `model.safetensors` strictly; calling the model
with `input_ids` and `attention_mask` gives an object whose
`last_hidden_state` is [batch, tokens, d_model]. Parameter names are the
library's: `shared`, `encoder.block.<i>.layer.0.SelfAttention.{q,k,v,o,
relative_attention_bias}`, `encoder.block.<i>.layer.0.layer_norm`,
`encoder.block.<i>.layer.1.DenseReluDense.{wi_0,wi_1,wo}`,
`encoder.block.<i>.layer.1.layer_norm`, `encoder.final_layer_norm`.
"""

import json
import math
from dataclasses import dataclass, fields
from pathlib import Path

import torch
import torch.nn.functional as F
from torch import nn


@dataclass
class UMT5Config:
    vocab_size: int = 256384
    d_model: int = 768
    d_kv: int = 64
    d_ff: int = 2048
    num_layers: int = 12
    num_heads: int = 12
    relative_attention_num_buckets: int = 32
    relative_attention_max_distance: int = 128
    layer_norm_epsilon: float = 1e-6

    @classmethod
    def from_dict(cls, values):
        names = {field.name for field in fields(cls)}
        return cls(**{key: value for key, value in values.items() if key in names})


class Output:
    def __init__(self, last_hidden_state):
        self.last_hidden_state = last_hidden_state


class LayerNorm(nn.Module):
    """Scale-only RMS norm, computed in 32-bit float."""

    def __init__(self, width, eps):
        super().__init__()
        self.weight = nn.Parameter(torch.ones(width))
        self.eps = eps

    def forward(self, x):
        variance = x.float().pow(2).mean(-1, keepdim=True)
        return (x.float() * torch.rsqrt(variance + self.eps)).to(x.dtype) * self.weight


def relative_buckets(relative, buckets, max_distance):
    """Bidirectional buckets of key minus query positions: exact near, logarithmic far."""
    buckets //= 2
    result = (relative > 0).long() * buckets
    distance = relative.abs()
    exact = buckets // 2
    far = exact + (torch.log(distance.float() / exact + 1e-6) / math.log(max_distance / exact)
                   * (buckets - exact)).long()
    far = torch.clamp(far, max=buckets - 1)
    return result + torch.where(distance < exact, distance, far)


class Attention(nn.Module):
    def __init__(self, config):
        super().__init__()
        inner = config.num_heads * config.d_kv
        self.config = config
        self.q = nn.Linear(config.d_model, inner, bias=False)
        self.k = nn.Linear(config.d_model, inner, bias=False)
        self.v = nn.Linear(config.d_model, inner, bias=False)
        self.o = nn.Linear(inner, config.d_model, bias=False)
        self.relative_attention_bias = nn.Embedding(config.relative_attention_num_buckets, config.num_heads)

    def forward(self, x, mask):
        # x [batch, tokens, d_model]; mask [batch, tokens] of 0 and 1
        batch, length, _ = x.shape
        heads = self.config.num_heads
        q, k, v = (projection(x).view(batch, length, heads, -1).transpose(1, 2) for projection in (self.q, self.k, self.v))
        positions = torch.arange(length, device=x.device)
        buckets = relative_buckets(positions[None, :] - positions[:, None], self.config.relative_attention_num_buckets,
                                   self.config.relative_attention_max_distance)
        bias = self.relative_attention_bias(buckets).permute(2, 0, 1)[None].to(q.dtype)
        scores = q @ k.transpose(-1, -2) + bias
        scores = scores.masked_fill(mask[:, None, None, :] == 0, torch.finfo(scores.dtype).min)
        h = (scores.float().softmax(-1).to(v.dtype) @ v).transpose(1, 2).reshape(batch, length, -1)
        return self.o(h)


class SelfAttentionLayer(nn.Module):
    def __init__(self, config):
        super().__init__()
        self.SelfAttention = Attention(config)
        self.layer_norm = LayerNorm(config.d_model, config.layer_norm_epsilon)

    def forward(self, x, mask):
        return x + self.SelfAttention(self.layer_norm(x), mask)


class GatedGelu(nn.Module):
    def __init__(self, config):
        super().__init__()
        self.wi_0 = nn.Linear(config.d_model, config.d_ff, bias=False)
        self.wi_1 = nn.Linear(config.d_model, config.d_ff, bias=False)
        self.wo = nn.Linear(config.d_ff, config.d_model, bias=False)

    def forward(self, x):
        return self.wo(F.gelu(self.wi_0(x), approximate="tanh") * self.wi_1(x))


class FeedForwardLayer(nn.Module):
    def __init__(self, config):
        super().__init__()
        self.DenseReluDense = GatedGelu(config)
        self.layer_norm = LayerNorm(config.d_model, config.layer_norm_epsilon)

    def forward(self, x):
        return x + self.DenseReluDense(self.layer_norm(x))


class Block(nn.Module):
    def __init__(self, config):
        super().__init__()
        self.layer = nn.ModuleList([SelfAttentionLayer(config), FeedForwardLayer(config)])

    def forward(self, x, mask):
        return self.layer[1](self.layer[0](x, mask))


class Stack(nn.Module):
    def __init__(self, config):
        super().__init__()
        self.block = nn.ModuleList(Block(config) for _ in range(config.num_layers))
        self.final_layer_norm = LayerNorm(config.d_model, config.layer_norm_epsilon)

    def forward(self, x, mask):
        for block in self.block:
            x = block(x, mask)
        return self.final_layer_norm(x)


class UMT5EncoderModel(nn.Module):
    def __init__(self, config):
        super().__init__()
        self.config = config
        self.shared = nn.Embedding(config.vocab_size, config.d_model)
        self.encoder = Stack(config)

    @classmethod
    def from_pretrained(cls, folder, torch_dtype=None, **_):
        from safetensors.torch import load_file

        folder = Path(folder)
        config = UMT5Config.from_dict(json.loads((folder / "config.json").read_text(encoding="utf-8")))
        model = cls(config)
        model.load_state_dict(load_file(str(folder / "model.safetensors")), strict=True)
        if torch_dtype is not None:
            model.to(torch_dtype)
        return model.eval()

    @property
    def dtype(self):
        return self.shared.weight.dtype

    def forward(self, input_ids, attention_mask=None, **_):
        mask = torch.ones_like(input_ids) if attention_mask is None else attention_mask
        return Output(self.encoder(self.shared(input_ids), mask))
