"""`FlowText2Music`: the DiT network that turns music tokens into audio latents.

128 latent channels per audio frame, 25 frames a second, one music token per
frame. The backbone (a bidirectional `Tower`) sees one sequence per network
call: the prefix (the encoded prompt rows, the encoded lyric rows and a
learned empty vocal reference), one token for the flow time, then the audio
rows. An audio row joins the projection of the noisy state with a static
tail (the source latent's projection, the chunk mask and a time mark on
every fifth frame) and adds the music tokens' embedding. The network's
output is the flow velocity of the audio rows.

Everything that does not change while a window is sampled is computed once
by `prepare` (a `Prepared` window); `forward` then runs one network call.
"""

import math
from dataclasses import dataclass

import torch
from torch import nn

LATENT_WIDTH = 128
TIME_FREQUENCIES = 128
TIME_MARK_EVERY = 5


@dataclass
class Prepared:
    """What one window's network calls share."""

    prefix: torch.Tensor
    tail: torch.Tensor
    music: torch.Tensor
    positions: torch.Tensor
    reverse: torch.Tensor

    @property
    def audio_start(self):
        return self.prefix.shape[0] + 1


def time_marks(frames, table_rows, device=None):
    """Frame p gets mark min(p / 5 + 1, rows - 1) when p is a multiple of 5, else 0."""
    p = torch.arange(frames, device=device)
    marks = torch.clamp(p // TIME_MARK_EVERY + 1, max=table_rows - 1)
    return torch.where(p % TIME_MARK_EVERY == 0, marks, torch.zeros_like(marks))


class TimeEmbedding(nn.Module):
    """Sinusoid of 256 frequencies (cosines, then sines), linear, SiLU, linear."""

    def __init__(self, width):
        super().__init__()
        # the released weights name the layers `mlp.0` and `mlp.2`
        self.mlp = nn.Sequential(nn.Linear(2 * TIME_FREQUENCIES, width), nn.SiLU(), nn.Linear(width, width))
        self._frequencies = {}

    def frequencies(self, device):
        key = str(device)
        if key not in self._frequencies:
            k = torch.arange(TIME_FREQUENCIES, dtype=torch.float32, device=device)
            self._frequencies[key] = torch.exp(-math.log(10000.0) * k / TIME_FREQUENCIES)
        return self._frequencies[key]

    def forward(self, t, device, dtype):
        angles = float(t) * self.frequencies(device)
        sinusoid = torch.cat([angles.cos(), angles.sin()]).to(dtype)
        return self.mlp(sinusoid)


class Embeddings(nn.Module):
    def __init__(self, width, mask_rows, time_rows, codebook, token_width):
        super().__init__()
        self.mask_embed = nn.Embedding(mask_rows, width)
        self.time_embed = nn.Embedding(time_rows, width)
        self.tunewick_token_embed = nn.Embedding(codebook, token_width)
        self.tunewick_token_proj = nn.Linear(token_width, width, bias=False)


class VocalReference(nn.Module):
    def __init__(self, width):
        super().__init__()
        self.null_token = nn.Parameter(torch.zeros(width))


class FlowText2Music(nn.Module):
    """The DiT without its backbone; `transformer` is attached after loading."""

    def __init__(self, width, text_width, mask_rows, time_rows, codebook, token_width):
        super().__init__()
        self.width = width
        self.target_proj = nn.Linear(LATENT_WIDTH, width)
        self.src_proj = nn.Linear(LATENT_WIDTH, width)
        self.proj_in = nn.Conv1d(4 * width, width, 1)
        self.proj_out = nn.ConvTranspose1d(width, width, 1)
        self.prompt_proj = nn.Linear(text_width, width)
        self.lyric_proj = nn.Linear(text_width, width)
        self.flow_head = nn.Linear(width, LATENT_WIDTH)
        self.t_embed = TimeEmbedding(width)
        self.embeddings = Embeddings(width, mask_rows, time_rows, codebook, token_width)
        self.vocal_ref_encoder = VocalReference(width)
        self.transformer = None

    @staticmethod
    def sizes(state):
        """The constructor's table sizes, read from the weights (`model.`-less names)."""
        return {
            "width": state["target_proj.weight"].shape[0],
            "text_width": state["prompt_proj.weight"].shape[1],
            "mask_rows": state["embeddings.mask_embed.weight"].shape[0],
            "time_rows": state["embeddings.time_embed.weight"].shape[0],
            "codebook": state["embeddings.tunewick_token_embed.weight"].shape[0],
            "token_width": state["embeddings.tunewick_token_embed.weight"].shape[1],
        }

    def _dtype(self):
        return self.target_proj.weight.dtype

    def prepare(self, prompt, lyric, source, mask, codes):
        """The window's fixed parts: prompt and lyric rows (text width), source rows, mask and codes."""
        dtype = self._dtype()
        frames = source.shape[0]
        device = source.device
        table = self.embeddings
        marks = time_marks(frames, table.time_embed.num_embeddings, device)
        tail = torch.cat([self.src_proj(source.to(dtype)), table.mask_embed(mask.long()), table.time_embed(marks)],
                         dim=-1)
        music = table.tunewick_token_proj(table.tunewick_token_embed(codes.long()))
        prefix = torch.cat([self.prompt_proj(prompt.to(dtype)), self.lyric_proj(lyric.to(dtype)),
                            self.vocal_ref_encoder.null_token.to(dtype)[None]], dim=0)
        length = prefix.shape[0] + 1 + frames
        positions = torch.arange(length, device=device)
        return Prepared(prefix, tail, music, positions, positions.flip(0))

    def forward(self, prepared, value, t):
        """The velocity (frames x 128, 32-bit float) at flow time t for the state rows `value`."""
        dtype = self._dtype()
        joined = torch.cat([self.target_proj(value.to(dtype)), prepared.tail], dim=-1)
        audio = self.proj_in(joined.t()[None])[0].t() + prepared.music
        time = self.t_embed(t, value.device, dtype)[None]
        sequence = torch.cat([prepared.prefix, time, audio], dim=0)[None]
        hidden = self.transformer(sequence, prepared.positions, prepared.audio_start, prepared.reverse)
        frames = value.shape[0]
        out = self.proj_out(hidden[0, -frames:].t()[None])[0].t()
        return self.flow_head(out).float()
