"""`TunewickBrevixDiT` on MLX: text conditions and the flow sampler of one window.

The same network and recipe as the PyTorch DiT (window padding, full-song
padding, seeded noise, guidance), so that a request means the same on
either back end:

- Conditions: the caption (at most 512 tokens) and the lyrics (at most 2048)
  through their causal text encoders, each cached for its 8 most recently
  used texts. On demand (the default) an encoder is read from the weights
  file only while it encodes and dropped after; otherwise both stay loaded.
  Their width is `TUNEWICK_WEIGHT_BITS` (4, 8 or 16; the backbone is never
  quantised).
- A streaming window always runs on 768 model frames; rows after the song
  stay out of attention. A whole song runs on its frames rounded up to even;
  the padding row is silence, repeats the last token and takes part in
  attention.
- The sequence is [text; one time row; one row per patch]. The velocity of
  padding frames is zero, so they stay what they started as.

Threading: one request at a time, on the thread that loaded the model.
"""

import collections
import math
import os
import time
from pathlib import Path

import mlx.core as mx
import mlx.nn as nn

from ... import solver
from ...lm.conditions import format_condition
from ...timeline import WINDOW_FRAMES
from .tower import GROUP, NOT_COVERED, REFINER_NAMES, Tower
from .weights import read_config

LATENT = 128
CODEBOOK = 32768
PROMPT_TOKENS = 512
LYRIC_TOKENS = 2048
CACHE_ENTRIES = 8
TIME_FREQUENCIES = 128
TIME_MARK_EVERY = 5
WIDTHS = ("4", "8", "16")
SAMPLER_KEYS = ("shift", "cfg_interval_start", "cfg_interval_end", "guidance_mode", "apg_momentum", "apg_eta",
                "apg_norm_threshold")
ENCODERS = (("prompt", "prompt_encoder"), ("lyric", "lyrics_encoder"))


def weight_bits():
    """The text encoders' width from TUNEWICK_WEIGHT_BITS: exactly "4", "8" or "16" (default "4")."""
    precision = os.environ.get("TUNEWICK_WEIGHT_BITS", "4")
    if precision not in WIDTHS:
        raise ValueError(f"TUNEWICK_WEIGHT_BITS must be 4, 8, or 16 (got {precision!r})")
    return int(precision)


def _sampler_settings(config):
    sampler = config.get("sampler") or {}
    missing = [key for key in SAMPLER_KEYS if key not in sampler]
    if missing:
        raise ValueError(f"The DiT configuration has no sampler setting {missing[0]}")
    return {key: sampler[key] for key in SAMPLER_KEYS}


def time_grid(steps, shift):
    """steps + 1 times from 1 to 0, shifted: t -> shift·t / (1 + (shift - 1)·t), in float32."""
    u = mx.linspace(1.0, 0.0, steps + 1)
    return (shift * u / (1 + (shift - 1) * u)).tolist()


def _check_window(tokens, reference, redo, model_frames):
    frames = len(tokens)
    if not (0 < frames <= model_frames and 0 <= redo <= reference.shape[0] < frames):
        raise ValueError("invalid DiT window")
    for token in tokens:
        if type(token) is not int or not 0 <= token < CODEBOOK:
            raise ValueError("invalid music token")


class TextEncoder:
    """One causal text tower with its token table and its cache of encoded texts."""

    def __init__(self, name, prefix, weights_file, config, bits, on_demand, weights=None):
        self.name, self.prefix, self.file, self.config = name, prefix, weights_file, config
        self.bits, self.on_demand = bits, on_demand
        self.cache = collections.OrderedDict()
        self.resident = None if on_demand else self._build(weights, compiled=True)

    def _table(self, weights):
        table = weights[f"{self.prefix}.embed_tokens.weight"].astype(mx.bfloat16)
        if self.bits < 16 and table.shape[1] % GROUP == 0:
            embedding = nn.QuantizedEmbedding(*table.shape, group_size=GROUP, bits=self.bits)
            embedding.weight, embedding.scales, embedding.biases = mx.quantize(table, GROUP, self.bits)
            return embedding
        return table

    def _tower(self, weights, compiled):
        prefix = f"{self.prefix}.transformer."
        layers = {name[len(prefix):]: value for name, value in weights.items() if name.startswith(prefix)}
        return Tower(self.config, layers, weights[f"{self.prefix}.norm.weight"], bidirectional=False,
                     bits=self.bits, compiled=compiled)

    def _build(self, weights, compiled):
        table = self._table(weights)
        mx.eval(table if isinstance(table, mx.array) else table.parameters())
        return table, self._tower(weights, compiled)

    @staticmethod
    def _rows(table, ids):
        indices = mx.array(ids, mx.int32)
        return table[indices] if isinstance(table, mx.array) else table(indices)

    def _encode_on_demand(self, ids):
        # the file is opened again for each new text; nothing of the encoder outlives the encoding
        weights = mx.load(str(self.file))
        table = self._table(weights)
        rows = self._rows(table, ids)
        mx.eval(rows)
        del table
        tower = self._tower(weights, compiled=False)
        del weights
        encoded = tower.forward(rows[None].astype(mx.bfloat16), "causal")[0]
        mx.eval(encoded)
        del tower
        mx.clear_cache()
        return encoded

    def encode(self, tokenizer, text, limit):
        """(rows [tokens, width], whether the cache held them)."""
        if text in self.cache:
            self.cache.move_to_end(text)
            return self.cache[text], True
        ids = tokenizer.encode(text, add_special_tokens=False)[:limit]
        if self.on_demand:
            encoded = self._encode_on_demand(ids)
        else:
            table, tower = self.resident
            encoded = tower.forward(self._rows(table, ids)[None].astype(mx.bfloat16), "causal")[0]
            mx.eval(encoded)
        self.cache[text] = encoded
        while len(self.cache) > CACHE_ENTRIES:
            self.cache.popitem(last=False)
        return encoded, False


class TunewickBrevixDiT:
    def __init__(self, assets):
        from transformers import AutoTokenizer

        folder = Path(assets)
        config = read_config(folder)
        self.sampler = _sampler_settings(config)
        self.shift = float(self.sampler["shift"])
        self.text_bits = weight_bits()
        self.tokenizer = AutoTokenizer.from_pretrained(str(folder / "tokenizer"), local_files_only=True)
        weights_file = folder / "weights.safetensors"
        weights = mx.load(str(weights_file))
        # an encoder loaded on demand would find stray constants only at its first text
        if any(name.rsplit(".", 1)[-1] in REFINER_NAMES and not name.startswith("model.transformer.")
               for name in weights):
            raise ValueError(NOT_COVERED)
        on_demand = os.environ.get("TUNEWICK_MLX_ON_DEMAND_ENCODERS", "1") != "0"
        self.encoders = {name: TextEncoder(name, prefix, weights_file, config["text_tower"], self.text_bits,
                                           on_demand, None if on_demand else weights)
                         for name, prefix in ENCODERS}
        prefix = "model.transformer."
        self.backbone = Tower(config["tower"], {name[len(prefix):]: value for name, value in weights.items()
                                                if name.startswith(prefix)},
                              weights["model.final_norm.weight"], bidirectional=True)
        self.w = {name[len("model."):]: value.astype(mx.bfloat16) for name, value in weights.items()
                  if name.startswith("model.") and not name.startswith((prefix, "model.final_norm"))}
        self.null_prompt = weights["prompt_null_emb"].astype(mx.bfloat16)
        self.null_lyric = weights["lyrics_null_emb"].astype(mx.bfloat16)
        self.silence = weights["silence_latents"][0].astype(mx.float32)
        del weights
        proj_in = self.w["proj_in.weight"]
        self.patch = proj_in.shape[2]
        # per patch position, the input map's slices side by side: [patch · features, width]
        self.proj_in = proj_in.transpose(2, 1, 0).reshape(-1, proj_in.shape[0])
        proj_out = self.w["proj_out.weight"]
        self.proj_out = proj_out.transpose(0, 2, 1).reshape(proj_out.shape[0], -1)
        k = mx.arange(TIME_FREQUENCIES, dtype=mx.float32)
        self.frequencies = mx.exp(-math.log(10000.0) * k / TIME_FREQUENCIES)
        mx.eval(self.w, self.null_prompt, self.null_lyric, self.silence, self.proj_in, self.proj_out)
        self.forward = mx.compile(self._network)
        self.apg = mx.compile(self._apg)

    # ---- affine maps

    def _affine(self, name, x):
        y = x @ self.w[f"{name}.weight"].T
        bias = self.w.get(f"{name}.bias")
        return y if bias is None else y + bias

    # ---- conditions

    def conditions(self, request):
        """([caption states, lyric states], {"prompt": hit, "lyric": hit})."""
        prompt_text, lyric_text = format_condition(request)
        prompt, prompt_hit = self.encoders["prompt"].encode(self.tokenizer, prompt_text, PROMPT_TOKENS)
        lyric, lyric_hit = self.encoders["lyric"].encode(self.tokenizer, lyric_text, LYRIC_TOKENS)
        return [prompt, lyric], {"prompt": prompt_hit, "lyric": lyric_hit}

    def prepare_condition(self, request):
        started = time.perf_counter()
        states, hits = self.conditions(request)
        mx.eval(states)
        mx.clear_cache()
        finished = time.perf_counter()
        return {"seconds": finished - started, "finished_at": finished, "cache_hits": hits}

    # ---- one window

    def _static(self, frames, model_frames, full_context):
        positions = mx.arange(model_frames)
        source = self.silence[positions % self.silence.shape[0]]
        mask_rows = (positions < frames).astype(mx.int32) if full_context else mx.ones((model_frames,), mx.int32)
        marks = mx.where(positions % TIME_MARK_EVERY == 0, positions // TIME_MARK_EVERY + 1, 0)
        features = [self._affine("src_proj", source.astype(mx.bfloat16)),
                    self.w["embeddings.mask_embed.weight"][mask_rows],
                    self.w["embeddings.time_embed.weight"][marks]]
        return mx.concatenate(features, axis=-1), source

    def _music(self, tokens, model_frames, patches):
        padded = list(tokens) + [tokens[-1]] * (model_frames - len(tokens))
        rows = self.w["embeddings.tunewick_token_embed.weight"][mx.array(padded, mx.int32)]
        return rows.reshape(patches, -1) @ self.w["embeddings.tunewick_token_proj.weight"].T

    def _text(self, prompt, lyric, null):
        null_row = self.w["vocal_ref_encoder.null_token"][None]
        if null:
            prompt = mx.broadcast_to(self.null_prompt, prompt.shape)
            lyric = mx.broadcast_to(self.null_lyric, lyric.shape)
        return mx.concatenate([self._affine("prompt_proj", prompt.astype(mx.bfloat16)),
                               self._affine("lyric_proj", lyric.astype(mx.bfloat16)), null_row], axis=0)

    def _time(self, t):
        angles = t * self.frequencies
        sinusoid = mx.concatenate([mx.cos(angles), mx.sin(angles)])[None].astype(mx.bfloat16)
        return self._affine("t_embed.mlp.2", nn.silu(self._affine("t_embed.mlp.0", sinusoid)))

    def _network(self, x, t, text, static, music, mask, reverse):
        """The velocity [model frames, 128] (float32) of state `x` at flow time t."""
        frames = x.shape[0]
        joined = mx.concatenate([self._affine("target_proj", x.astype(mx.bfloat16)), static], axis=-1)
        patches = joined.reshape(frames // self.patch, -1) @ self.proj_in + self.w["proj_in.bias"] + music
        sequence = mx.concatenate([text, self._time(t), patches], axis=0)[None]
        start = text.shape[0] + 1
        hidden = self.backbone.forward(sequence, mask, reverse, start)[0, start:]
        out = (hidden @ self.proj_out).reshape(frames, -1) + self.w["proj_out.bias"]
        return self._affine("flow_head", out).astype(mx.float32)

    def _apg(self, conditional, unconditional, momentum, valid, scale):
        settings = self.sampler
        delta = ((conditional - unconditional) + settings["apg_momentum"] * momentum) * valid
        new_momentum = delta
        threshold = settings["apg_norm_threshold"]
        if threshold > 0:
            norm = mx.sqrt((delta * delta).sum(axis=0, keepdims=True))
            delta = delta * mx.minimum(1.0, threshold / mx.maximum(norm, 1e-12))
        direction = conditional * valid
        unit = direction / mx.maximum(mx.sqrt((direction * direction).sum(axis=0, keepdims=True)), 1e-12)
        parallel = (delta * unit).sum(axis=0, keepdims=True) * unit
        orthogonal = delta - parallel
        guided = (conditional + (scale - 1) * (orthogonal + settings["apg_eta"] * parallel)) * valid
        return guided.astype(mx.float32), new_momentum

    def generate(self, ids, condition, reference, *, seed, redo, steps, scale, sampler="midpoint", noise=None,
                 full_context=False):
        started = time.perf_counter()
        tokens = list(ids)
        frames = len(tokens)
        reference = mx.array(reference).astype(mx.float32)
        if reference.ndim != 2 or reference.shape[1] != LATENT:
            raise ValueError("invalid DiT window")
        redo = int(redo)
        if full_context:
            model_frames = frames + frames % 2
            patches = model_frames // self.patch
        else:
            model_frames = WINDOW_FRAMES
            patches = -(-frames // self.patch)
        _check_window(tokens, reference, redo, model_frames)

        states, hits = self.conditions(condition)
        mx.eval(states)
        condition_seconds = time.perf_counter() - started

        static, source = self._static(frames, model_frames, full_context)
        music = self._music(tokens, model_frames, model_frames // self.patch)
        text = self._text(*states, null=False)
        null_text = self._text(*states, null=True)
        length = text.shape[0] + 1 + model_frames // self.patch
        valid_end = text.shape[0] + 1 + patches
        positions = mx.arange(length)
        mask = mx.where(positions < valid_end, 0.0, -math.inf).astype(mx.bfloat16)[None]
        reverse = mx.where(positions < valid_end, valid_end - 1 - positions, positions)
        valid = (mx.arange(model_frames) < frames).astype(mx.float32)[:, None]

        start_noise = self._noise(frames, model_frames, seed, full_context, noise, source)
        locked = reference.shape[0] - redo
        momentum = [mx.zeros((model_frames, LATENT), mx.bfloat16)]
        grid = time_grid(int(steps), self.shift)
        low, high = self.sampler["cfg_interval_start"], self.sampler["cfg_interval_end"]

        def velocity(state, t, index, mid):
            x = state
            if locked:
                fixed = (1 - t) * reference[:locked] + t * start_noise[:locked]
                x = mx.concatenate([fixed, state[locked:]], axis=0)
            pred = self.forward(x, t, text, static, music, mask, reverse)
            if scale == 1 or not low <= index / int(steps) < high:
                return pred * valid
            unconditional = self.forward(x, t, null_text, static, music, mask, reverse)
            if self.sampler["guidance_mode"] == "cfg":
                return (unconditional + scale * (pred - unconditional)) * valid
            guided, new_momentum = self.apg(pred, unconditional, momentum[0].astype(mx.float32), valid, scale)
            if not mid:
                momentum[0] = new_momentum.astype(mx.bfloat16)
            return guided

        def update(state, value, delta):
            state = state - delta * value
            mx.eval(state, momentum[0])
            return state

        if sampler == "midpoint":
            result = solver.midpoint(start_noise, grid, velocity, update)
        elif sampler == "ab3":
            result = solver.ab3(start_noise, grid, velocity, update)
        else:
            result = start_noise
            for index, (now, then) in enumerate(zip(grid[:-1], grid[1:])):
                result = update(result, velocity(result, now, index, False), now - then)
        latent = self._assemble(reference, result[:frames], redo, frames)
        mx.eval(latent)
        metrics = {
            "frames": frames, "model_frames": model_frames, "condition_cache_hit": all(hits.values()),
            "condition_seconds": condition_seconds, "seconds": time.perf_counter() - started, "steps": int(steps),
            "nfe": solver.evaluations(sampler, int(steps)), "sampler": sampler, "gdn_backend": "mlx",
            "shift": self.shift, "guidance": self.sampler["guidance_mode"], "cfg_scale": float(scale),
        }
        return latent, metrics

    def _noise(self, frames, model_frames, seed, full_context, noise, source):
        if noise is not None:
            noise = mx.array(noise).astype(mx.float32)
            if not full_context and noise.shape[0] == frames and frames < model_frames:
                noise = mx.concatenate([noise, mx.zeros((model_frames - frames, LATENT), mx.float32)])
            return noise
        key = mx.random.key(int(seed)) if seed is not None else None
        if full_context:
            drawn = mx.random.normal((frames, LATENT), key=key)
            # the even-padding row starts (and stays) silence
            return mx.concatenate([drawn, source[frames:]], axis=0)
        return mx.random.normal((model_frames, LATENT), key=key)

    @staticmethod
    def _assemble(reference, new, redo, frames):
        fixed = reference.shape[0]
        locked = fixed - redo
        parts = [reference[:locked]]
        if redo:
            weight = mx.linspace(0.0, 1.0, redo)[:, None]
            parts.append((1 - weight) * reference[locked:fixed] + weight * new[locked:fixed])
        parts.append(new[fixed:frames])
        return mx.concatenate(parts, axis=0)
