"""`OrvaneTransformer2DModel` on PyTorch: the 1.0 generation's linear-attention DiT with its lyric encoder.

The latent [batch, 8 channels, 16 rows, frames] becomes one token per frame
(`proj_in`: a 16 x 1 patch convolution, group norm, 1x1 convolution to the
inner width). Each block: RMS norm, self-attention with a ReLU kernel
(linear in the frames), cross-attention to the encoder sequence, RMS norm
and a GLU feed-forward of convolutions; shift, scale and gate of the
self-attention and the feed-forward come from the block's table plus the
time modulation. `final_layer` maps every token back to its 8 x 16 patch.

`encode(...)` builds the encoder sequence: the speaker token, the text
states and the lyric encoder's output, each projected to the inner width.
`decode(...)` gives the velocity in the latent's shape. `projectors` (two
MLPs of the training) are kept so the release loads, and never run.
"""

import math
from dataclasses import dataclass, field

import torch
import torch.nn.functional as F
from torch import nn

from .conformer import ConformerConfig, ConformerEncoder


@dataclass
class TransformerConfig:
    in_channels: int = 8
    num_layers: int = 28
    attention_head_dim: int = 64
    num_attention_heads: int = 24
    mlp_ratio: float = 4.0
    out_channels: int = 8
    max_position: int = 32768
    rope_theta: float = 1000000.0
    speaker_embedding_dim: int = 512
    text_embedding_dim: int = 768
    lyric_encoder_vocab_size: int = 6681
    lyric_hidden_size: int = 1024
    patch_size: list = field(default_factory=lambda: [16, 1])
    max_height: int = 16
    max_width: int = 4096
    ssl_encoder_depths: list = field(default_factory=lambda: [9, 9])
    ssl_latent_dims: list = field(default_factory=lambda: [1024, 768])
    # the lyric encoder's own sizes
    lyric_attention_heads: int = 16
    lyric_linear_units: int = 4096
    lyric_num_blocks: int = 6
    projector_dim: int = 2048

    @property
    def inner(self):
        return self.num_attention_heads * self.attention_head_dim


class Output:
    def __init__(self, sample):
        self.sample = sample


def rms_norm(x, eps=1e-6):
    return x * torch.rsqrt(x.float().pow(2).mean(-1, keepdim=True) + eps).to(x.dtype)


class RotaryTables(nn.Module):
    """cos and sin of the head width's rotary angles, cached up to `max_position`."""

    def __init__(self, dim, max_position, theta):
        super().__init__()
        self.dim, self.max_position, self.theta = dim, max_position, theta
        self._cache = None

    def forward(self, length, device):
        if self._cache is None or self._cache[0].shape[0] < length or self._cache[0].device != device:
            count = min(max(length, 1024), self.max_position) if length <= self.max_position else length
            inverse = 1.0 / self.theta ** (torch.arange(0, self.dim, 2, dtype=torch.float32, device=device) / self.dim)
            angles = torch.arange(count, dtype=torch.float32, device=device)[:, None] * inverse[None]
            angles = torch.cat((angles, angles), -1)
            self._cache = (angles.cos(), angles.sin())
        return self._cache[0][:length], self._cache[1][:length]


def rotate(x, cos, sin):
    # x [batch, heads, length, dim]; cos, sin [length, dim]
    half = x.shape[-1] // 2
    turned = torch.cat((-x[..., half:], x[..., :half]), -1)
    return (x.float() * cos + turned.float() * sin).to(x.dtype)


class Attention(nn.Module):
    """Query, key, value and output projections with bias, and the encoder projections the release carries."""

    def __init__(self, inner, heads, encoder_projections=False):
        super().__init__()
        self.heads = heads
        self.to_q = nn.Linear(inner, inner)
        self.to_k = nn.Linear(inner, inner)
        self.to_v = nn.Linear(inner, inner)
        self.to_out = nn.ModuleList([nn.Linear(inner, inner), nn.Dropout(0.0)])
        if encoder_projections:
            self.add_q_proj = nn.Linear(inner, inner)
            self.add_k_proj = nn.Linear(inner, inner)
            self.add_v_proj = nn.Linear(inner, inner)

    def split(self, x):
        batch, length, _ = x.shape
        return x.view(batch, length, self.heads, -1).transpose(1, 2)

    def merge(self, x):
        batch, _, length, _ = x.shape
        return self.to_out[0](x.transpose(1, 2).reshape(batch, length, -1))

    def linear(self, x, mask, cos, sin):
        """ReLU-kernel attention over the frames; the value's row of ones gives the normaliser."""
        # x [batch, frames, inner]; mask [batch, frames]
        keep = mask[:, :, None].to(x.dtype)
        q, k, v = (self.split(projection(x) * keep) for projection in (self.to_q, self.to_k, self.to_v))
        q, k = rotate(F.relu(q), cos, sin).float(), rotate(F.relu(k), cos, sin).float()
        v = F.pad(v.float(), (0, 1), value=1.0)
        h = q @ (k.transpose(-1, -2) @ v)
        h = h[..., :-1] / (h[..., -1:] + 1e-15)
        return self.merge(h.to(x.dtype))

    def cross(self, x, encoder, mask, cos, sin, encoder_cos, encoder_sin):
        """Scaled dot-product attention from the frames to the encoder sequence."""
        q = rotate(self.split(self.to_q(x)), cos, sin)
        k = rotate(self.split(self.to_k(encoder)), encoder_cos, encoder_sin)
        v = self.split(self.to_v(encoder))
        scores = (q.float() @ k.float().transpose(-1, -2)) / math.sqrt(q.shape[-1])
        hidden = ~mask[:, None]
        weights = scores.masked_fill(hidden, float("-inf")).softmax(-1).masked_fill(hidden, 0.0)
        return self.merge((weights @ v.float()).to(x.dtype))


class GLUFeedForward(nn.Module):
    def __init__(self, inner, hidden):
        super().__init__()
        self.inverted_conv = nn.Conv1d(inner, 2 * hidden, 1)
        self.depth_conv = nn.Conv1d(2 * hidden, 2 * hidden, 3, padding=1, groups=2 * hidden)
        self.point_conv = nn.Conv1d(hidden, inner, 1, bias=False)

    def forward(self, x):
        # x [batch, frames, inner]
        h = self.depth_conv(F.silu(self.inverted_conv(x.transpose(1, 2))))
        h, gate = h.chunk(2, dim=1)
        return self.point_conv(h * F.silu(gate)).transpose(1, 2)


class Block(nn.Module):
    def __init__(self, config):
        super().__init__()
        inner = config.inner
        self.attn = Attention(inner, config.num_attention_heads)
        self.cross_attn = Attention(inner, config.num_attention_heads, encoder_projections=True)
        self.ff = GLUFeedForward(inner, int(inner * config.mlp_ratio))
        self.scale_shift_table = nn.Parameter(torch.zeros(6, inner))

    def forward(self, x, mask, encoder, cross_mask, modulation, rotary, encoder_rotary):
        # x [batch, frames, inner]; modulation [batch, 6 x inner]
        shift_a, scale_a, gate_a, shift_f, scale_f, gate_f = (
            self.scale_shift_table[None] + modulation.view(len(x), 6, -1)).chunk(6, dim=1)
        x = x + gate_a * self.attn.linear(rms_norm(x) * (1 + scale_a) + shift_a, mask, *rotary)
        x = x + self.cross_attn.cross(x, encoder, cross_mask, *rotary, *encoder_rotary)
        return x + gate_f * self.ff(rms_norm(x) * (1 + scale_f) + shift_f)


class PatchEmbedding(nn.Module):
    def __init__(self, config):
        super().__init__()
        rows, columns = config.patch_size
        hidden = config.in_channels * 256
        self.early_conv_layers = nn.Sequential(
            nn.Conv2d(config.in_channels, hidden, (rows, columns), stride=(rows, columns)),
            nn.GroupNorm(32, hidden, eps=1e-6),
            nn.Conv2d(hidden, config.inner, 1))

    def forward(self, latent):
        # [batch, channels, 16, frames] -> [batch, frames, inner]
        return self.early_conv_layers(latent).flatten(2).transpose(1, 2)


class TimestepEmbedding(nn.Module):
    def __init__(self, channels, inner):
        super().__init__()
        self.linear_1 = nn.Linear(channels, inner)
        self.linear_2 = nn.Linear(inner, inner)

    def forward(self, x):
        return self.linear_2(F.silu(self.linear_1(x)))


def timestep_sinusoids(timesteps, channels=256):
    """Cosines first, then sines, of the timestep at geometric rates."""
    half = channels // 2
    rates = torch.exp(-math.log(10000.0) * torch.arange(half, dtype=torch.float32, device=timesteps.device) / half)
    angles = timesteps.float()[:, None] * rates[None]
    return torch.cat((angles.cos(), angles.sin()), -1)


class FinalLayer(nn.Module):
    def __init__(self, config):
        super().__init__()
        rows, columns = config.patch_size
        self.patch = (rows, columns)
        self.out_channels = config.out_channels
        self.linear = nn.Linear(config.inner, rows * columns * config.out_channels)
        self.scale_shift_table = nn.Parameter(torch.zeros(2, config.inner))

    def forward(self, x, embedded_timestep, output_length):
        # x [batch, frames, inner] -> [batch, out channels, 16, output length]
        shift, scale = (self.scale_shift_table[None] + embedded_timestep[:, None]).chunk(2, dim=1)
        x = self.linear(rms_norm(x) * (1 + scale) + shift)
        batch, frames, _ = x.shape
        rows, columns = self.patch
        x = x.view(batch, frames, rows, columns, self.out_channels).permute(0, 4, 2, 1, 3)
        x = x.reshape(batch, self.out_channels, rows, frames * columns)
        if x.shape[-1] < output_length:
            return F.pad(x, (0, output_length - x.shape[-1]))
        return x[..., :output_length]


class Projector(nn.Module):
    def __init__(self, inner, hidden, out):
        super().__init__()
        self.net = nn.Sequential(nn.Linear(inner, hidden), nn.SiLU(), nn.Linear(hidden, hidden), nn.SiLU(),
                                 nn.Linear(hidden, out))


class OrvaneTransformer2DModel(nn.Module):
    Config = TransformerConfig

    def __init__(self, config):
        super().__init__()
        self.config = config
        inner = config.inner
        self.proj_in = PatchEmbedding(config)
        self.timestep_embedder = TimestepEmbedding(256, inner)
        self.t_block = nn.Sequential(nn.SiLU(), nn.Linear(inner, 6 * inner))
        self.speaker_embedder = nn.Linear(config.speaker_embedding_dim, inner)
        self.genre_embedder = nn.Linear(config.text_embedding_dim, inner)
        self.lyric_embs = nn.Embedding(config.lyric_encoder_vocab_size, config.lyric_hidden_size)
        self.lyric_encoder = ConformerEncoder(ConformerConfig(
            input_size=config.lyric_hidden_size, output_size=config.lyric_hidden_size,
            attention_heads=config.lyric_attention_heads, linear_units=config.lyric_linear_units,
            num_blocks=config.lyric_num_blocks))
        self.lyric_proj = nn.Linear(config.lyric_hidden_size, inner)
        self.transformer_blocks = nn.ModuleList(Block(config) for _ in range(config.num_layers))
        self.final_layer = FinalLayer(config)
        self.projectors = nn.ModuleList(Projector(inner, config.projector_dim, dim) for dim in config.ssl_latent_dims)
        self.rotary_emb = RotaryTables(config.attention_head_dim, config.max_position, config.rope_theta)

    @property
    def dtype(self):
        return self.genre_embedder.weight.dtype

    def encode(self, text_states, text_mask, speaker, lyric_ids, lyric_mask):
        """(encoder sequence [batch, 1 + text + lyric, inner], its mask) of the conditions."""
        speaker_token = self.speaker_embedder(speaker.to(self.dtype))[:, None]
        text = self.genre_embedder(text_states.to(self.dtype))
        lyric = self.lyric_proj(self.lyric_encoder(self.lyric_embs(lyric_ids), lyric_mask))
        ones = torch.ones(len(speaker), 1, dtype=text_mask.dtype, device=text_mask.device)
        return torch.cat((speaker_token, text, lyric), 1), torch.cat((ones, text_mask, lyric_mask.to(text_mask.dtype)), 1)

    def decode(self, latent, frame_mask, encoder_states, encoder_mask, timestep, output_length):
        """The velocity [batch, 8, 16, output length] of the latent at `timestep` (0 to 1,000)."""
        x = self.proj_in(latent.to(self.dtype))
        frames = x.shape[1]
        mask = frame_mask[:, :frames].bool()
        temb = self.timestep_embedder(timestep_sinusoids(timestep).to(self.dtype))
        modulation = self.t_block(temb)
        rotary = self.rotary_emb(frames, x.device)
        encoder_rotary = self.rotary_emb(encoder_states.shape[1], x.device)
        cross_mask = mask[:, :, None] & encoder_mask.bool()[:, None, :]
        encoder = encoder_states.to(self.dtype)
        for block in self.transformer_blocks:
            x = block(x, mask, encoder, cross_mask, modulation, rotary, encoder_rotary)
        return Output(self.final_layer(x, temb, output_length))
