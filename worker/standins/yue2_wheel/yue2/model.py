"""The three networks: the autoregressive song model, the code-to-latent flow and the VAE decoder.

Each is built from its configuration object and loads its weights by name.
"""

import math

import torch
import torch.nn.functional as F
from torch import nn


class RMSNorm(nn.Module):
    def __init__(self, width, eps=1e-6):
        super().__init__()
        self.weight = nn.Parameter(torch.ones(width))
        self.eps = eps

    def forward(self, x):
        return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + self.eps) * self.weight


def rotary(start, length, dim, theta):
    inverse = 1.0 / theta ** (torch.arange(0, dim, 2, dtype=torch.float32) / dim)
    angles = torch.arange(start, start + length, dtype=torch.float32)[:, None] * inverse[None]
    return angles.cos(), angles.sin()


def rotate(x, cos, sin):
    half = x.shape[-1] // 2
    a, b = x[..., :half], x[..., half:]
    return torch.cat((a * cos - b * sin, b * cos + a * sin), -1)


class Block(nn.Module):
    def __init__(self, width, heads):
        super().__init__()
        self.heads = heads
        self.attention_norm = RMSNorm(width)
        self.qkv = nn.Linear(width, 3 * width, bias=False)
        self.proj = nn.Linear(width, width, bias=False)
        self.mlp_norm = RMSNorm(width)
        self.up = nn.Linear(width, 4 * width, bias=False)
        self.down = nn.Linear(4 * width, width, bias=False)

    def forward(self, x, cos, sin, past):
        # x [batch, length, width]; past (key, value) [batch, heads, earlier, head width] or None
        batch, length, width = x.shape
        q, k, v = self.qkv(self.attention_norm(x)).view(batch, length, 3, self.heads, -1).permute(2, 0, 3, 1, 4)
        q, k = rotate(q, cos, sin), rotate(k, cos, sin)
        if past is not None:
            k, v = torch.cat((past[0], k), 2), torch.cat((past[1], v), 2)
        scores = q @ k.transpose(-1, -2) / math.sqrt(q.shape[-1])
        visible = torch.ones(length, k.shape[2], dtype=torch.bool, device=x.device).tril(k.shape[2] - length)
        h = (scores.masked_fill(~visible, float("-inf")).softmax(-1) @ v).transpose(1, 2).reshape(batch, length, width)
        x = x + self.proj(h)
        return x + self.down(F.silu(self.up(self.mlp_norm(x)))), (k, v)


class SongLM(nn.Module):
    """Decoder-only transformer over bytes, control tokens and semantic codes."""

    def __init__(self, vocabulary, width, layers, heads, rope_theta=10000.0):
        super().__init__()
        self.rope_theta = rope_theta
        self.head_width = width // heads
        self.embed = nn.Embedding(vocabulary, width)
        self.blocks = nn.ModuleList(Block(width, heads) for _ in range(layers))
        self.norm = RMSNorm(width)
        self.head = nn.Linear(width, vocabulary, bias=False)

    def forward(self, ids, past=None):
        # ids [batch, length] -> logits [batch, length, vocabulary], the cache extended by these positions
        start = 0 if past is None else past[0][0].shape[2]
        cos, sin = rotary(start, ids.shape[1], self.head_width, self.rope_theta)
        cos, sin = cos.to(ids.device), sin.to(ids.device)
        x = self.embed(ids)
        cache = []
        for i, block in enumerate(self.blocks):
            x, layer = block(x, cos, sin, None if past is None else past[i])
            cache.append(layer)
        return self.head(self.norm(x)), cache


class Flow(nn.Module):
    """The velocity of the latent frames toward the audio the codes describe."""

    def __init__(self, codes, channels, width):
        super().__init__()
        self.embed = nn.Embedding(codes, width)
        self.inp = nn.Linear(channels + 1, width)
        self.mix = nn.Conv1d(width, width, 3, padding=1)
        self.out = nn.Linear(width, channels)

    def forward(self, x, codes, t):
        # x [frames, channels]; codes [frames]; t [] -> velocity [frames, channels]
        h = self.inp(torch.cat((x, t.expand(len(x), 1)), -1)) + self.embed(codes)
        h = h + self.mix(F.silu(h).T[None])[0].T
        return self.out(F.silu(h))


class VaeDecoder(nn.Module):
    """Latent frames to stereo samples, `hop` a frame, the last `tail` samples dropped."""

    def __init__(self, channels, width, hop, tail):
        super().__init__()
        self.hop, self.tail = hop, tail
        self.inp = nn.Conv1d(channels, width, 3, padding=1)
        self.out = nn.Linear(width, 2 * hop)

    def forward(self, latent):
        # latent [frames, channels] -> [frames x hop - tail, 2]
        h = F.silu(self.inp(latent.T[None]))[0].T
        samples = (0.5 * torch.tanh(self.out(h))).reshape(len(latent) * self.hop, 2)
        return samples[:len(samples) - self.tail]
