"""The Orvane 1.5 audio components: DiT, condition encoder, audio tokenizer and detokenizer.

- `OrvaneTransformer1DModel` (the DiT): noisy latents and the detokenized
  code context, 25 frames a second of 64 channels each, joined and
  projected in (`proj_in_conv`), modulated layers with self-attention over
  the frames and cross-attention to the condition sequence, projected out
  (`proj_out_conv`) to the flow's velocity.
- `OrvaneConditionEncoder`: the caption's text-encoder states, the lyrics'
  token embeddings (through its own layers) and a timbre reference (the
  `silence_latent` when the song has none) become one condition sequence;
  `null_condition_emb` stands for no condition under guidance.
- `OrvaneAudioTokenizer`: latents to 5 Hz codes: a learned query attends to
  each window of `pool_window_size` frames, and finite scalar quantisation
  over `fsq_input_levels` gives one index of the codebook (the levels'
  product entries).
- `OrvaneAudioTokenDetokenizer`: codes back to 25 Hz context frames.

Shapes: latents [batch, frames, channels]; codes [batch, frames / window].
"""

import math

import torch
from torch import nn

from ..configuration import ModelMixin
from .layers import Layer, RMSNorm, rotary, self_mask


def _layer_types(layer_types, count):
    kinds = list(layer_types) if layer_types else ["full_attention"] * count
    if len(kinds) < count:
        raise ValueError("layer_types lists fewer layers than the model has")
    return kinds[:count]


class OrvaneTransformer1DModel(ModelMixin):
    def __init__(self, hidden_size=64, intermediate_size=128, num_attention_heads=4, num_key_value_heads=2,
                 head_dim=None, num_hidden_layers=2, layer_types=None, sliding_window=None, encoder_hidden_size=64,
                 in_channels=64, context_channels=64, out_channels=64, rms_norm_eps=1e-6, rope_theta=10000.0,
                 timestep_dim=64):
        super().__init__()
        head_dim = head_dim or hidden_size // num_attention_heads
        self.kinds = _layer_types(layer_types, num_hidden_layers)
        self.sliding_window, self.rope_theta, self.head_dim = sliding_window, rope_theta, head_dim
        self.timestep_dim = timestep_dim
        self.proj_in_conv = nn.Conv1d(in_channels + context_channels, hidden_size, kernel_size=1)
        self.time_linear_1 = nn.Linear(timestep_dim, hidden_size)
        self.time_linear_2 = nn.Linear(hidden_size, hidden_size)
        self.time_modulation = nn.Linear(hidden_size, 6 * hidden_size)
        self.layers = nn.ModuleList(
            Layer(hidden_size, intermediate_size, num_attention_heads, num_key_value_heads, head_dim,
                  cross=encoder_hidden_size, modulated=True, eps=rms_norm_eps) for _ in range(num_hidden_layers))
        self.norm_out = RMSNorm(hidden_size, rms_norm_eps)
        self.out_scale_shift = nn.Linear(hidden_size, 2 * hidden_size)
        self.proj_out_conv = nn.Conv1d(hidden_size, out_channels, kernel_size=1)

    def _time(self, timestep, dtype):
        # timestep [batch] in 0 … 1 -> [batch, timestep_dim]
        half = self.timestep_dim // 2
        frequencies = torch.exp(-math.log(10000.0) * torch.arange(half, dtype=torch.float32) / half)
        angles = timestep.float()[:, None] * 1000.0 * frequencies[None].to(timestep.device)
        return torch.cat((angles.cos(), angles.sin()), dim=-1).to(dtype)

    def forward(self, hidden_states, timestep, encoder_hidden_states, encoder_attention_mask=None,
                context_latents=None, return_dict=True):
        # hidden_states, context_latents [batch, frames, 64]; encoder_hidden_states [batch, length, encoder]
        batch, frames, _ = hidden_states.shape
        joined = torch.cat((hidden_states, context_latents), dim=-1).transpose(1, 2)
        x = self.proj_in_conv(joined).transpose(1, 2)
        if timestep.ndim == 0:
            timestep = timestep.expand(batch)
        t = self.time_linear_2(torch.nn.functional.silu(self.time_linear_1(self._time(timestep, x.dtype))))
        modulation = self.time_modulation(torch.nn.functional.silu(t)).view(batch, 6, -1)
        positions = rotary(frames, self.head_dim, self.rope_theta, x.device, x.dtype)
        context_mask = None
        if encoder_attention_mask is not None:
            context_mask = encoder_attention_mask.bool()[:, None, None, :]
        for kind, layer in zip(self.kinds, self.layers):
            mask = self_mask(frames, kind, self.sliding_window, x.device)
            x = layer(x, positions, mask=mask, context=encoder_hidden_states, context_mask=context_mask,
                      modulation=modulation)
        shift, scale = self.out_scale_shift(torch.nn.functional.silu(t)).chunk(2, dim=-1)
        x = self.norm_out(x) * (1 + scale[:, None]) + shift[:, None]
        out = self.proj_out_conv(x.transpose(1, 2)).transpose(1, 2)
        return (out,) if not return_dict else {"sample": out}


class OrvaneConditionEncoder(ModelMixin):
    def __init__(self, hidden_size=64, intermediate_size=128, num_attention_heads=4, num_key_value_heads=2,
                 head_dim=None, num_lyric_encoder_hidden_layers=1, layer_types=None, text_hidden_size=64,
                 audio_channels=64, timbre_frames=50, rms_norm_eps=1e-6, rope_theta=10000.0):
        super().__init__()
        head_dim = head_dim or hidden_size // num_attention_heads
        self.kinds = _layer_types(layer_types, num_lyric_encoder_hidden_layers)
        self.head_dim, self.rope_theta, self.timbre_frames = head_dim, rope_theta, timbre_frames
        self.text_projector = nn.Linear(text_hidden_size, hidden_size)
        self.lyric_projector = nn.Linear(text_hidden_size, hidden_size)
        self.lyric_layers = nn.ModuleList(
            Layer(hidden_size, intermediate_size, num_attention_heads, num_key_value_heads, head_dim,
                  eps=rms_norm_eps) for _ in range(num_lyric_encoder_hidden_layers))
        self.timbre_projector = nn.Linear(audio_channels, hidden_size)
        self.norm = RMSNorm(hidden_size, rms_norm_eps)
        self.null_condition_emb = nn.Parameter(torch.zeros(1, 1, hidden_size))
        # the timbre of no reference, frames-last; filled from the release
        self.register_buffer("silence_latent", torch.zeros(1, timbre_frames, audio_channels))

    def forward(self, text_hidden_states, lyric_embeddings, timbre=None):
        """(condition sequence [batch, length, hidden], its mask [batch, length])."""
        batch = text_hidden_states.shape[0]
        text = self.text_projector(text_hidden_states)
        lyric = self.lyric_projector(lyric_embeddings)
        positions = rotary(lyric.shape[1], self.head_dim, self.rope_theta, lyric.device, lyric.dtype)
        for kind, layer in zip(self.kinds, self.lyric_layers):
            lyric = layer(lyric, positions, mask=self_mask(lyric.shape[1], kind, None, lyric.device))
        if timbre is None:
            timbre = self.silence_latent[:, :self.timbre_frames].expand(batch, -1, -1)
        reference = self.timbre_projector(timbre.to(text.dtype))
        states = self.norm(torch.cat((text, lyric, reference), dim=1))
        return states, torch.ones(states.shape[:2], dtype=torch.bool, device=states.device)

    def unconditional(self, states):
        """The condition sequence that stands for none, shaped like `states`."""
        return self.null_condition_emb.to(states.dtype).expand_as(states)


class _Codebook(nn.Module):
    """Finite scalar quantisation over `levels`; its index tables are computed, never stored."""

    def __init__(self, levels):
        super().__init__()
        levels = torch.tensor(list(levels), dtype=torch.int64)
        basis = torch.cumprod(torch.cat((torch.ones(1, dtype=torch.int64), levels[:-1])), dim=0)
        self.register_buffer("levels", levels, persistent=False)
        self.register_buffer("basis", basis, persistent=False)
        self.size = int(levels.prod())

    def index(self, z):
        # z [..., dims] -> [...] in 0 … size − 1
        top = (self.levels - 1).to(z.dtype)
        digits = torch.round((torch.tanh(z) + 1) / 2 * top).clamp(min=0).long()
        digits = torch.minimum(digits, self.levels - 1)
        return (digits * self.basis).sum(-1)

    def values(self, index):
        # [...] -> [..., dims] in −1 … 1
        digits = (index[..., None] // self.basis) % self.levels
        return digits.float() / (self.levels - 1).float() * 2 - 1


class _Pooled(ModelMixin):
    def __init__(self, hidden_size, intermediate_size, num_attention_heads, num_key_value_heads, head_dim,
                 num_attention_pooler_hidden_layers, layer_types, fsq_input_levels, pool_window_size,
                 audio_channels, rms_norm_eps, rope_theta):
        super().__init__()
        head_dim = head_dim or hidden_size // num_attention_heads
        self.window, self.head_dim, self.rope_theta = pool_window_size, head_dim, rope_theta
        self.kinds = _layer_types(layer_types, num_attention_pooler_hidden_layers)
        self.codebook = _Codebook(fsq_input_levels)
        self.layers = nn.ModuleList(
            Layer(hidden_size, intermediate_size, num_attention_heads, num_key_value_heads, head_dim,
                  eps=rms_norm_eps) for _ in range(num_attention_pooler_hidden_layers))
        self.norm = RMSNorm(hidden_size, rms_norm_eps)

    def _run(self, x):
        positions = rotary(x.shape[1], self.head_dim, self.rope_theta, x.device, x.dtype)
        for kind, layer in zip(self.kinds, self.layers):
            x = layer(x, positions, mask=self_mask(x.shape[1], kind, None, x.device))
        return self.norm(x)


class OrvaneAudioTokenizer(_Pooled):
    def __init__(self, hidden_size=64, intermediate_size=128, num_attention_heads=4, num_key_value_heads=2,
                 head_dim=None, num_attention_pooler_hidden_layers=1, layer_types=None,
                 fsq_input_levels=(8, 8, 8, 5, 5, 5), pool_window_size=5, audio_channels=64, rms_norm_eps=1e-6,
                 rope_theta=10000.0):
        super().__init__(hidden_size, intermediate_size, num_attention_heads, num_key_value_heads, head_dim,
                         num_attention_pooler_hidden_layers, layer_types, fsq_input_levels, pool_window_size,
                         audio_channels, rms_norm_eps, rope_theta)
        self.proj_in = nn.Linear(audio_channels, hidden_size)
        self.pool_query = nn.Parameter(torch.zeros(hidden_size))
        self.fsq_in = nn.Linear(hidden_size, len(fsq_input_levels))

    def tokenize(self, latents):
        """latents [batch, frames, channels] (frames a multiple of the window) -> codes [batch, frames / window]."""
        batch, frames, _ = latents.shape
        if frames % self.window:
            raise ValueError("the latent frames are not whole code windows")
        x = self.proj_in(latents.to(self.proj_in.weight.dtype)).view(batch * frames // self.window, self.window, -1)
        query = self.pool_query.to(x.dtype).expand(x.shape[0], 1, -1)
        pooled = self._run(torch.cat((query, x), dim=1))[:, 0]
        return self.codebook.index(self.fsq_in(pooled).float()).view(batch, frames // self.window)


class OrvaneAudioTokenDetokenizer(_Pooled):
    def __init__(self, hidden_size=64, intermediate_size=128, num_attention_heads=4, num_key_value_heads=2,
                 head_dim=None, num_attention_pooler_hidden_layers=1, layer_types=None,
                 fsq_input_levels=(8, 8, 8, 5, 5, 5), pool_window_size=5, audio_channels=64, rms_norm_eps=1e-6,
                 rope_theta=10000.0):
        super().__init__(hidden_size, intermediate_size, num_attention_heads, num_key_value_heads, head_dim,
                         num_attention_pooler_hidden_layers, layer_types, fsq_input_levels, pool_window_size,
                         audio_channels, rms_norm_eps, rope_theta)
        self.fsq_out = nn.Linear(len(fsq_input_levels), hidden_size)
        self.frame_embed = nn.Parameter(torch.zeros(pool_window_size, hidden_size))
        self.proj_out = nn.Linear(hidden_size, audio_channels)

    def detokenize(self, codes):
        """codes [batch, count] -> context frames [batch, count x window, channels]."""
        batch, count = codes.shape
        values = self.codebook.values(codes).to(self.fsq_out.weight.dtype)
        x = self.fsq_out(values).reshape(batch * count, 1, -1) + self.frame_embed[None]
        return self.proj_out(self._run(x)).reshape(batch, count * self.window, -1)
