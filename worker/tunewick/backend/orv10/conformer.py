"""`ConformerEncoder`: the lyric encoder of the 1.0 DiT, as a PyTorch module (`mlx` computes the same from the weights).

A linear input embedding (linear, layer norm, scaling by the square root of
the width), then blocks of relative-position self-attention and a Swish
feed-forward, each normalised before and added back, and a final layer
norm. There is no macaron feed-forward and no convolution module; with a
static chunk size of 0 every position sees the whole lyric.

Relative positions: sinusoids for the offsets T-1 down to -(T-1) (built for
5,000 positions and extended on demand); the attention adds to the content
score of query i and key j a position score of the query (with its own
learned per-head bias) against the embedding of the offset i - j.
"""

import math
from dataclasses import dataclass

import torch
import torch.nn.functional as F
from torch import nn


@dataclass
class ConformerConfig:
    input_size: int = 1024
    output_size: int = 1024
    attention_heads: int = 16
    linear_units: int = 4096
    num_blocks: int = 6
    positional_length: int = 5000
    static_chunk_size: int = 0


class InputEmbedding(nn.Module):
    def __init__(self, inputs, width):
        super().__init__()
        self.out = nn.Sequential(nn.Linear(inputs, width), nn.LayerNorm(width, eps=1e-5))
        self.scale = math.sqrt(width)

    def forward(self, x):
        return self.out(x) * self.scale


class RelativePositions(nn.Module):
    """Sinusoid embeddings of the offsets from +(T-1) down to -(T-1), 2T-1 rows."""

    def __init__(self, width, length):
        super().__init__()
        self.width = width
        self.register_buffer("table", self._table(length), persistent=False)

    def _table(self, length):
        positions = torch.arange(length, dtype=torch.float32)[:, None]
        rates = torch.exp(torch.arange(0, self.width, 2, dtype=torch.float32) * -(math.log(10000.0) / self.width))
        positive = torch.zeros(length, self.width)
        negative = torch.zeros(length, self.width)
        positive[:, 0::2], positive[:, 1::2] = torch.sin(positions * rates), torch.cos(positions * rates)
        negative[:, 0::2], negative[:, 1::2] = torch.sin(-positions * rates), torch.cos(-positions * rates)
        return torch.cat((positive.flip(0), negative[1:]), 0)

    def forward(self, length):
        centre = (len(self.table) + 1) // 2
        if length > centre:
            self.table = self._table(length).to(self.table.device)
            centre = length
        return self.table[centre - length:centre + length - 1]


class RelativeSelfAttention(nn.Module):
    def __init__(self, width, heads):
        super().__init__()
        self.heads, self.head_width = heads, width // heads
        self.linear_q = nn.Linear(width, width)
        self.linear_k = nn.Linear(width, width)
        self.linear_v = nn.Linear(width, width)
        self.linear_out = nn.Linear(width, width)
        self.linear_pos = nn.Linear(width, width, bias=False)
        self.pos_bias_u = nn.Parameter(torch.zeros(heads, self.head_width))
        self.pos_bias_v = nn.Parameter(torch.zeros(heads, self.head_width))

    def forward(self, x, mask, positions):
        # x [batch, length, width]; mask [batch, length] of 0 and 1; positions [2 x length - 1, width]
        batch, length, _ = x.shape
        split = lambda t: t.view(batch, -1, self.heads, self.head_width)  # noqa: E731
        q, k, v = split(self.linear_q(x)), split(self.linear_k(x)), split(self.linear_v(x))
        p = self.linear_pos(positions.to(x.dtype)).view(-1, self.heads, self.head_width).transpose(0, 1)
        content = (q + self.pos_bias_u).transpose(1, 2) @ k.permute(0, 2, 3, 1)
        by_offset = (q + self.pos_bias_v).transpose(1, 2) @ p.transpose(-1, -2)[None]
        # column length-1-i+j of query i holds the offset i - j
        index = (length - 1 - torch.arange(length, device=x.device)[:, None]
                 + torch.arange(length, device=x.device)[None, :])
        by_offset = by_offset.gather(-1, index.expand(batch, self.heads, length, length))
        scores = (content + by_offset) / math.sqrt(self.head_width)
        hidden = mask[:, None, None, :] == 0
        weights = scores.masked_fill(hidden, float("-inf")).softmax(-1).masked_fill(hidden, 0.0)
        h = (weights @ v.transpose(1, 2)).transpose(1, 2).reshape(batch, length, -1)
        return self.linear_out(h)


class FeedForward(nn.Module):
    def __init__(self, width, units):
        super().__init__()
        self.w_1 = nn.Linear(width, units)
        self.w_2 = nn.Linear(units, width)

    def forward(self, x):
        return self.w_2(F.silu(self.w_1(x)))


class ConformerLayer(nn.Module):
    def __init__(self, config):
        super().__init__()
        width = config.output_size
        self.norm_mha = nn.LayerNorm(width, eps=1e-5)
        self.self_attn = RelativeSelfAttention(width, config.attention_heads)
        self.norm_ff = nn.LayerNorm(width, eps=1e-5)
        self.feed_forward = FeedForward(width, config.linear_units)

    def forward(self, x, mask, positions):
        x = x + self.self_attn(self.norm_mha(x), mask, positions)
        return x + self.feed_forward(self.norm_ff(x))


class ConformerEncoder(nn.Module):
    Config = ConformerConfig

    def __init__(self, config):
        super().__init__()
        self.config = config
        self.embed = InputEmbedding(config.input_size, config.output_size)
        self.positions = RelativePositions(config.output_size, config.positional_length)
        self.encoders = nn.ModuleList(ConformerLayer(config) for _ in range(config.num_blocks))
        self.after_norm = nn.LayerNorm(config.output_size, eps=1e-5)

    def forward(self, x, mask):
        # x [batch, length, input size]; mask [batch, length] -> [batch, length, output size]
        x = self.embed(x)
        positions = self.positions(x.shape[1])
        for layer in self.encoders:
            x = layer(x, mask, positions)
        return self.after_norm(x)
