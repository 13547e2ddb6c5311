"""The 1.5 generation's audio models on MLX: DiT, condition encoder, code detokenizer and tokenizer, VAE.

`OrvPipeline` (the whole-song adapter) takes its audio models from here with
`--backend mlx`. `load_weights` reads either released DiT layout without
importing PyTorch: a Diffusers export's component folders are renamed to the
original checkpoint's names (the reverse of `weights.PROJECTIONS`, the
convolutions to `proj_in.1.` and `proj_out.1.`, each name under its group),
and an original checkpoint's silence latent is read from its zip archive as
raw float32, so no checkpoint code is ever unpickled.

The networks are the ones the release's components hold (see the PyTorch
pipeline): a condition sequence of the caption's text-encoder states, the
lyrics' token embeddings through the lyric layers and a timbre reference;
5 Hz codes detokenized into 25 Hz context frames (`unpack`) and pooled back
(`source_tokens`, float32 throughout: a 16-bit activation can cross a
quantiser bin); a DiT of modulated layers (self-attention over the frames,
full or local, and cross-attention to the condition) giving the flow's
velocity.

`Decoder` is the counterpart of the adapter's PyTorch window renderer: the
song's noise is drawn once on the absolute timeline (NumPy's generator from
the seed), each window starts from its slice, holds the frames the previous
window fixed at every step and blends the redone ones at the last, and the
VAE decodes the window from its `skip` on. `offline` renders the whole song
in one call and normalises it to a peak of -1 dBFS.

Threading: all MLX work runs on the adapter's owner thread, which loaded the
weights (MLX streams belong to that thread).
"""

import math
import zipfile
from pathlib import Path

import mlx.core as mx
import mlx.nn as nn
import numpy as np

from ..whole_song import Interrupted
from ..mlx import lora
from ..mlx.oobleck import Oobleck
from ..mlx.weights import Qwen, Weights, read_config, sinusoid, tensors
from . import audio, cover, lm
from .diffusion import check_pcm, cover_prompts
from .weights import PROJECTIONS

FRAME_RATE = 25
CHANNELS = 64
SILENCE = "silence_latent.pt"
SILENCE_MEMBER = "silence_latent/data/0"
SILENCE_FRAMES = 15_000
TEXT_TOKENS = 256
LYRIC_TOKENS = 2048
PEAK = 10 ** (-1 / 20)
EXPORT_GROUPS = (("transformer", "decoder"), ("condition_encoder", "encoder"), ("audio_tokenizer", "tokenizer"),
                 ("audio_token_detokenizer", "detokenizer"))
UNGROUPED = ("null_condition_emb", "silence_latent")
_RENAMES = [(f".{published}.", f".{checkpoint}.") for checkpoint, published in PROJECTIONS.items()] + [
    ("proj_in_conv.", "proj_in.1."), ("proj_out_conv.", "proj_out.1.")]


# reading a release


def _original_name(group, name):
    if name in UNGROUPED:
        return name
    name = f".{name}"
    for published, checkpoint in _RENAMES:
        name = name.replace(published, checkpoint)
    return f"{group}{name}"


def silence_latent(folder, frames=SILENCE_FRAMES):
    """[1, frames, 64] of the release's channels-first float32 silence latent, read as data."""
    with zipfile.ZipFile(Path(folder) / SILENCE) as archive:
        raw = archive.read(SILENCE_MEMBER)
    if len(raw) != CHANNELS * frames * 4:
        raise ValueError("Unexpected silence latent storage size")
    values = np.frombuffer(raw, "<f4").reshape(1, CHANNELS, frames)
    return mx.array(np.ascontiguousarray(values.transpose(0, 2, 1)))


def load_weights(path):
    """(weights by their original names, configuration path) of a DiT folder of either layout."""
    path = Path(path)
    if (path / "model_index.json").is_file():
        weights = {}
        for folder, group in EXPORT_GROUPS:
            for name, value in tensors(path / folder).items():
                weights[_original_name(group, name)] = value
        return weights, path / "transformer" / "config.json"
    config = read_config(path)
    weights = tensors(path)
    # a release that keeps only the timbre frames names their count
    weights["silence_latent"] = silence_latent(path, int(config.get("timbre_frames") or SILENCE_FRAMES))
    return weights, path / "config.json"


def configurations(path):
    """(DiT, condition encoder, tokenizer) configurations of a DiT folder."""
    path = Path(path)

    if (path / "model_index.json").is_file():
        return tuple(read_config(path / part) for part in ("transformer", "condition_encoder", "audio_tokenizer"))
    return audio._configurations(read_config(path))


def local_mask(n, window):
    """[n, n] true where positions i and j see each other (|i − j| ≤ window)."""
    index = np.arange(n)
    return mx.array(np.abs(index[:, None] - index[None, :]) <= window)


def _codebook(levels):
    levels = np.array(levels, np.int64)
    return levels, np.cumprod(np.concatenate([[1], levels[:-1]]))


def turbo_correction(latents, residual, t):
    """Latents with each pair of neighbouring frames nudged by its residual's mean and half-difference
    (the PyTorch adapter's correction, on MLX arrays [1, frames, channels])."""
    low, high = 0.05 * float(t), 0.02 * (1 - float(t))
    frames = residual.shape[1]
    even = frames - frames % 2
    pairs = residual[:, :even].reshape(residual.shape[0], even // 2, 2, -1)
    swapped = mx.concatenate([pairs[:, :, 1:2], pairs[:, :, 0:1]], axis=2).reshape(residual.shape[0], even, -1)
    partner = mx.concatenate([swapped, mx.zeros_like(residual[:, even:])], axis=1)
    return latents + (low + high) / 2 * residual + (low - high) / 2 * partner


# the models


class SourceEncoder:
    """The VAE's encoder: stereo PCM [samples, 2] at 48 kHz -> posterior moments [frames, 128] at 25 Hz."""

    def __init__(self, root):
        vae = Oobleck(root, prefix="encoder.")
        self.w = vae.w
        self.strides = tuple(read_config(root).get("downsampling_ratios") or (2, 4, 4, 6, 10))

    def conv(self, name, x, stride=1, dilation=1, padding=None):
        weight = self.w[f"{name}.weight"].swapaxes(1, 2)
        if padding is None:
            padding = dilation * (weight.shape[1] // 2)
        y = mx.conv1d(x, weight, stride=stride, padding=padding, dilation=dilation)
        bias = self.w.get(f"{name}.bias")
        return y if bias is None else y + bias

    def snake(self, name, x):
        s = mx.sin(self.w[f"{name}.alpha"] * x)
        return x + s * s / (self.w[f"{name}.beta"] + 1e-9)

    def __call__(self, pcm):
        x = self.conv("encoder.conv1", mx.array(np.asarray(pcm, np.float32))[None])
        for index, stride in enumerate(self.strides):
            base = f"encoder.block.{index}."
            for unit, dilation in zip((1, 2, 3), (1, 3, 9)):
                u = f"{base}res_unit{unit}."
                y = self.conv(f"{u}conv1", self.snake(f"{u}snake1", x), dilation=dilation)
                x = x + self.conv(f"{u}conv2", self.snake(f"{u}snake2", y))
                mx.eval(x)
            x = self.conv(f"{base}conv1", self.snake(f"{base}snake1", x), stride=stride, padding=math.ceil(stride / 2))
        x = self.conv("encoder.conv2", self.snake("encoder.snake1", x))
        return np.array(x[0].astype(mx.float32))


class Audio(Weights):
    """The DiT release with its text encoder and VAE, as one weight map of original names."""

    def __init__(self, root, dit, staged=False, vae="official"):
        root = Path(root)
        folder = audio.audio_path(root, dit)
        self.params = audio.recipe(root, dit)
        weights, _ = load_weights(folder)
        super().__init__({name: value.astype(mx.bfloat16) for name, value in weights.items()})
        lora.merge(audio.MODEL, self)
        self.staged = bool(staged)
        self.decoder_class = Decoder
        self.configs = configurations(folder)
        dit_config, encoder_config, pooled_config = self.configs
        self.layers = list(dit_config.get("layer_types") or [])[:int(dit_config["num_hidden_layers"])]
        self.window = dit_config.get("sliding_window")
        self.head_dim = int(dit_config.get("head_dim") or dit_config["hidden_size"] // dit_config["num_attention_heads"])
        self.eps = float(dit_config.get("rms_norm_eps", 1e-6))
        self.base = float(dit_config.get("rope_theta", 10000.0))
        self.timestep_dim = int(dit_config.get("timestep_dim", 256))
        self.timbre_frames = int(encoder_config.get("timbre_frames", 750))
        self.levels, self.basis = _codebook(pooled_config["fsq_input_levels"])
        self.frames_per_code = int(pooled_config["pool_window_size"])
        self.depths = {"encoder.lyric_layers": int(encoder_config.get("num_lyric_encoder_hidden_layers", 1)),
                       "tokenizer.layers": int(pooled_config.get("num_attention_pooler_hidden_layers", 1)),
                       "detokenizer.layers": int(pooled_config.get("num_attention_pooler_hidden_layers", 1))}
        shared = audio._shared_folder(folder)
        from transformers import AutoTokenizer

        text = Path(shared) / audio.TEXT_ENCODER
        self.tokenizer = AutoTokenizer.from_pretrained(str(text), local_files_only=True)
        self.text = Qwen(text, 16)
        self.vae = Oobleck(audio.vae_path(shared, vae))
        mx.eval(self.w)

    # layers

    def attend(self, name, x, *, context=None, mask=None, rotary=True):
        return self.attention(name, x, context=context, dim=self.head_dim, base=self.base if rotary else 0, mask=mask)

    def layer(self, name, x, *, mask=None, context=None, modulation=None):
        """One transformer layer of the release; a DiT layer is modulated and cross-attends to the condition."""
        if modulation is None:
            x = x + self.attend(f"{name}.attn", self.norm(f"{name}.self_norm", x, self.eps), mask=mask)
            return x + self.mlp(f"{name}.mlp", self.norm(f"{name}.mlp_norm", x, self.eps))
        rows = modulation + self.w[f"{name}.scale_shift_table"]
        shift1, scale1, gate1, shift2, scale2, gate2 = (rows[:, index][:, None] for index in range(6))
        h = self.norm(f"{name}.self_norm", x, self.eps) * (1 + scale1) + shift1
        x = x + gate1 * self.attend(f"{name}.attn", h, mask=mask)
        x = x + self.attend(f"{name}.cross", self.norm(f"{name}.cross_norm", x, self.eps), context=context,
                            rotary=False)
        h = self.norm(f"{name}.mlp_norm", x, self.eps) * (1 + scale2) + shift2
        return x + gate2 * self.mlp(f"{name}.mlp", h)

    def encode(self, name, x, depth):
        """A stack of `depth` unmodulated layers `{name}.{i}` over x [batch, length, width]."""
        for index in range(depth):
            x = self.layer(f"{name}.{index}", x)
        return x

    def conv1(self, name, x):
        """A one-tap convolution [out, in, 1] over the frames of x [batch, frames, in]."""
        return self.linear(name, x) if self.w[f"{name}.weight"].ndim == 2 else (
            x @ self.w[f"{name}.weight"][:, :, 0].T + self.w[f"{name}.bias"])

    # conditions and codes

    def condition(self, data):
        """[rows, length, hidden]: the song's condition, then the null condition when guidance runs."""
        caption, lyric = cover_prompts(data)
        text_ids = mx.array([self.tokenizer.encode(caption)[:TEXT_TOKENS]], mx.int32)
        lyric_ids = mx.array([self.tokenizer.encode(lyric)[:LYRIC_TOKENS]], mx.int32)
        text = self.linear("encoder.text_projector", self.text.forward(text_ids)[0].astype(mx.bfloat16))
        lyric = self.linear("encoder.lyric_projector", self.text.w["embed_tokens.weight"][lyric_ids].astype(mx.bfloat16))
        lyric = self.encode("encoder.lyric_layers", lyric, self.depths["encoder.lyric_layers"])
        timbre = self.linear("encoder.timbre_projector", self.w["silence_latent"][:, :self.timbre_frames])
        states = self.norm("encoder.norm", mx.concatenate([text, lyric, timbre], axis=1), self.eps)
        if float(self.params["guidance"]) > 1:
            states = mx.concatenate([states, mx.broadcast_to(self.w["null_condition_emb"], states.shape)], axis=0)
        mx.eval(states)
        if self.staged:
            # one decoder owns every window of the assignment: the encoders are not needed again
            self.text = None
            for name in [name for name in self.w if name.startswith("encoder.")]:
                del self.w[name]
            mx.clear_cache()
        return states

    def unpack(self, codes):
        """5 Hz codes -> the DiT's context frames [1, 5 · codes, 64]."""
        index = np.array([int(code) for code in codes], np.int64)
        digits = (index[:, None] // self.basis) % self.levels
        values = mx.array((digits / (self.levels - 1) * 2 - 1).astype(np.float32)).astype(mx.bfloat16)
        x = self.linear("detokenizer.fsq_out", values)[:, None] + self.w["detokenizer.frame_embed"][None]
        x = self.norm("detokenizer.norm", self.encode("detokenizer.layers", x, self.depths["detokenizer.layers"]),
                      self.eps)
        return self.linear("detokenizer.proj_out", x).reshape(1, len(index) * self.frames_per_code, CHANNELS)

    def source_tokens(self, latent):
        """A source latent [frames, 64] -> its codes (one per 5 frames), in float32 throughout."""
        latent = mx.array(np.asarray(latent, np.float32))
        groups = latent.shape[0] // self.frames_per_code
        saved = dict(self.w)
        self.w = {name: value.astype(mx.float32) if name.startswith("tokenizer.") else value
                  for name, value in saved.items()}
        try:
            x = self.linear("tokenizer.proj_in", latent[:groups * self.frames_per_code])
            x = x.reshape(groups, self.frames_per_code, -1)
            query = mx.broadcast_to(self.w["tokenizer.pool_query"], (groups, 1, x.shape[-1]))
            pooled = self.encode("tokenizer.layers", mx.concatenate([query, x], axis=1),
                                 self.depths["tokenizer.layers"])
            z = self.linear("tokenizer.fsq_in", self.norm("tokenizer.norm", pooled, self.eps)[:, 0])
        finally:
            self.w = saved
        top = self.levels - 1
        digits = np.clip(np.round((np.tanh(np.array(z, np.float32)) + 1) / 2 * top), 0, top).astype(np.int64)
        return [int(code) for code in (digits * self.basis).sum(-1)]

    # the flow

    def time(self, key, t):
        """(time vector [1, hidden], modulation rows [1, 6, hidden]) of the DiT at time t."""
        embedded = sinusoid(mx.array([float(t) * 1000.0]), self.timestep_dim).astype(mx.bfloat16)
        vector = self.linear(f"{key}.time_linear_2", nn.silu(self.linear(f"{key}.time_linear_1", embedded)))
        return vector, self.linear(f"{key}.time_modulation", nn.silu(vector)).reshape(1, 6, -1)

    def velocity(self, x, src, condition, t):
        """The flow's velocity [rows, frames, 64] of x and src [1, frames, 64] for each condition row."""
        rows, frames = condition.shape[0], x.shape[1]
        h = self.conv1("decoder.proj_in.1", mx.concatenate([x, src], axis=-1))
        h = mx.broadcast_to(h, (rows,) + h.shape[1:])
        vector, modulation = self.time("decoder", t)
        for index, kind in enumerate(self.layers):
            mask = local_mask(frames, self.window) if kind == "sliding_attention" and self.window else None
            h = self.layer(f"decoder.layers.{index}", h, mask=mask, context=condition, modulation=modulation)
        shift, scale = mx.split(self.linear("decoder.out_scale_shift", nn.silu(vector)), 2, axis=-1)
        h = self.norm("decoder.norm_out", h, self.eps) * (1 + scale[:, None]) + shift[:, None]
        return self.conv1("decoder.proj_out.1", h)

    def drop_dit(self):
        for name in [name for name in self.w if name.startswith("decoder.")]:
            del self.w[name]
        mx.clear_cache()

    def offline(self, data, seed, cancelled, progress=None):
        """The whole song's PCM [samples, 2], normalised to a peak of -1 dBFS."""
        lm.validate(data)
        duration = int(data["metadata"]["duration"])
        _, pcm = Decoder(self, self.params, data, seed, cancelled, progress)(None, data["codes"])
        pcm = check_pcm(np.asarray(pcm, np.float32), duration)
        return (pcm * (PEAK / np.abs(pcm).max())).astype(np.float32)


def _guided(conditioned, unconditioned, scale):
    # only the part of the difference orthogonal to the conditioned prediction (over all frames and channels)
    difference = (conditioned - unconditioned).astype(mx.float32)
    flat = conditioned.astype(mx.float32)
    along = (difference * flat).sum() / mx.maximum((flat * flat).sum(), 1e-12)
    return (flat + (scale - 1) * (difference - along * flat)).astype(conditioned.dtype)


def _grid(params, strength):
    if strength:
        return cover.schedule(params, strength)
    steps, shift = int(params["steps"]), float(params["shift"])
    grid = [1 - index / steps for index in range(steps + 1)]
    return [shift * u / (1 + (shift - 1) * u) for u in grid]


class Decoder:
    """One song's window renderer on MLX: called with (window or None, codes) -> (latent [frames, 64], PCM)."""

    def __init__(self, pipe, params, request, seed, cancelled, progress=None):
        self.pipe, self.params, self.cancelled, self.progress = pipe, params, cancelled, progress
        self.condition = pipe.condition(request)
        strength = request.get("cover_noise_strength")
        self.points = _grid(params, strength)
        frames = int(request["metadata"]["duration"]) * FRAME_RATE
        noise = np.random.default_rng(int(seed)).standard_normal((1, frames, CHANNELS)).astype(np.float32)
        if strength:
            source = np.asarray(request["source_latent"], np.float32)[None]
            if source.shape != noise.shape:
                raise ValueError("Reference frames do not match the diffusion window")
            t = np.float32(self.points[0])
            noise = (t * noise + (1 - t) * source).astype(np.float32)
        self.noise = noise
        self.guidance = float(params["guidance"])
        # the previous window's state at each step: (absolute first frame, [steps] states)
        self.kept = None

    def _step(self, index, state, velocity, t, following):
        state = (state.astype(mx.float32) - (t - following) * velocity.astype(mx.float32)).astype(state.dtype)
        if self.guidance <= 1 and following > 0:
            state = turbo_correction(state, velocity * following, t)
        return state

    def __call__(self, window, codes):
        total = self.noise.shape[1]
        start, end = (window.start, window.end) if window is not None else (0, total)
        src = self.pipe.unpack(codes)
        state = mx.array(self.noise[:, start:end]).astype(mx.bfloat16)
        if src.shape != state.shape:
            raise ValueError("Music codes do not cover the window")
        kept_start, kept = self.kept if self.kept else (None, None)
        states = []
        steps = len(self.points) - 1
        for index, (t, following) in enumerate(zip(self.points[:-1], self.points[1:])):
            if lm.is_cancelled(self.cancelled):
                raise Interrupted()
            velocity = self.pipe.velocity(state, src, self.condition, t)
            if self.guidance > 1:
                velocity = _guided(velocity[:1], velocity[1:], self.guidance)
            state = self._step(index, state, velocity, t, following)
            if window is not None and window.overlap and kept is not None:
                state = self._hold(window, state, kept[index], kept[-1], start - kept_start, index == steps - 1)
            if window is not None and not window.final:
                states.append(state[:, -window.history:])
            mx.eval(state)
            if self.progress is not None:
                self.progress(index + 1, steps)
        if window is not None and not window.final:
            self.kept = (max(0, window.end - window.history), states)
        latent = state[0].astype(mx.float32)
        if window is None and self.pipe.staged:
            self.pipe.drop_dit()
        skip = window.skip if window is not None else 0
        pcm = self.pipe.vae.decode(latent[skip:])
        return np.array(latent), np.array(pcm.astype(mx.float32))

    # the adapter's code stream renders its windows through this name
    render = __call__

    @staticmethod
    def _hold(window, state, step_state, final, offset, last):
        """The locked rows from the previous window's state of this step; at the last step the redone rows
        blend from its final state to the new one."""
        locked, overlap = window.locked, window.overlap
        parts = [step_state[:, offset:offset + locked].astype(state.dtype)]
        if last and window.redo:
            previous = final[:, offset + locked:offset + overlap].astype(mx.float32)
            weights = mx.array(np.linspace(0.0, 1.0, window.redo, dtype=np.float32))[None, :, None]
            redone = state[:, locked:overlap].astype(mx.float32)
            parts.append((previous + weights * (redone - previous)).astype(state.dtype))
        else:
            parts.append(state[:, locked:overlap])
        parts.append(state[:, overlap:])
        return mx.concatenate(parts, axis=1)

