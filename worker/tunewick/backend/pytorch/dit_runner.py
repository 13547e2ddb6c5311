"""`TunewickBrevixDiT`: the DiT side of the PyTorch audio worker.

It loads the DiT assets folder (`config.json`, `tokenizer/`,
`weights.safetensors`), owns the two text encoders (the prompt's and the
lyrics') with their condition cache, and denoises one streaming window or a
whole song. Its operations are what the audio protocol calls:
`prefetch_condition`, `prepare_condition` and `generate`.

A window of `frames` music tokens may repeat rows of the previous window's
latent (the reference): its first `locked` = reference rows - redo rows come
back exactly as given, the `redo` rows after them blend from the reference
into the new result. The noise of a window is always drawn for 768 rows
and cut, so one seed gives the same noise whatever the window's valid length.
"""

import collections
import json
import os
import threading
import time
from pathlib import Path

import torch

from ...host.logging_setup import get_logger
from ...lm.conditions import format_condition
from ...solver import evaluations
from ...timeline import WINDOW_FRAMES
from . import devices, weights
from .dit import LATENT_WIDTH, FlowText2Music
from .flow import FLOW_SAMPLERS, flow_sample, seeded_noise
from .tower import Tower, compute_dtype

log = get_logger("audio/pytorch")

PROMPT_TOKENS = 512
LYRIC_TOKENS = 2048
CACHE_ENTRIES = 8
ENCODER_BITS = (0, 4, 8)
DEFAULT_ENCODER_BITS = 4
QUANTISED_MULTIPLE = 64
ENCODERS = (("prompt", "prompt_encoder"), ("lyric", "lyrics_encoder"))
DROPPED = ("prompt_null_emb", "lyrics_null_emb")
EULER_NAMES = ("euler16", "euler50")


def requested_encoder_bits():
    """TUNEWICK_ENCODER_BITS as 0, 4 or 8; a bad value keeps 4 with a warning."""
    text = os.environ.get("TUNEWICK_ENCODER_BITS")
    if text is None or not text.strip():
        return DEFAULT_ENCODER_BITS
    try:
        bits = int(text)
    except ValueError:
        log.warning("TUNEWICK_ENCODER_BITS={} is not a number; the encoders stay at {} bits", text,
                    DEFAULT_ENCODER_BITS)
        return DEFAULT_ENCODER_BITS
    if bits not in ENCODER_BITS:
        log.warning("TUNEWICK_ENCODER_BITS={} is not one of {}; the encoders stay at {} bits", text, ENCODER_BITS,
                    DEFAULT_ENCODER_BITS)
        return DEFAULT_ENCODER_BITS
    return bits


def encoder_bits():
    """The encoders' weight width: asked for when the quantisation library imports, else 0 (bfloat16)."""
    import importlib.util

    return requested_encoder_bits() if importlib.util.find_spec("bitsandbytes") is not None else 0


def quantisable(tower, bits):
    """Names of the linear layers of a tower that quantisation replaces at that width."""
    names = []
    for name, module in tower.named_modules():
        if not isinstance(module, torch.nn.Linear):
            continue
        if module.in_features % QUANTISED_MULTIPLE or module.out_features % QUANTISED_MULTIPLE:
            continue
        # 8-bit activations overflow to NaN in the MLP's down projection
        if bits == 8 and name.endswith("down_proj"):
            continue
        names.append(name)
    return names


def quantise(tower, bits):
    """Weight-only quantisation of a tower's linear layers; the number replaced."""
    import bitsandbytes as bnb

    replaced = 0
    for name in quantisable(tower, bits):
        owner_name, _, leaf = name.rpartition(".")
        owner = tower.get_submodule(owner_name) if owner_name else tower
        old = getattr(owner, leaf)
        device = old.weight.device
        if bits == 4:
            new = bnb.nn.Linear4bit(old.in_features, old.out_features, bias=old.bias is not None,
                                    compute_dtype=torch.bfloat16, quant_type="nf4")
            new.weight = bnb.nn.Params4bit(old.weight.data.to("cpu"), requires_grad=False, quant_type="nf4")
        else:
            new = bnb.nn.Linear8bitLt(old.in_features, old.out_features, bias=old.bias is not None,
                                      has_fp16_weights=False, threshold=6.0)
            new.weight = bnb.nn.Int8Params(old.weight.data.to("cpu"), requires_grad=False, has_fp16_weights=False)
        if old.bias is not None:
            new.bias = torch.nn.Parameter(old.bias.data.clone(), requires_grad=False)
        setattr(owner, leaf, new.to(device))
        replaced += 1
    return replaced


def _kernel_name(function):
    if function is None:
        return None
    name = getattr(function, "__name__", None)
    if name is None:
        return type(function).__name__
    return f"{function.__module__}.{name}"


def window_noise(frames, seed, full_context=False):
    """The starting noise of `frames` rows: a window draws 768 rows and keeps its first ones.

    The seeded noise of one row count is no prefix of another's, so drawing
    a full window every time gives one seed the same noise whatever the
    window's valid length. Without a seed the framework's generator draws.
    """
    count = frames if full_context else WINDOW_FRAMES
    drawn = torch.randn(count, LATENT_WIDTH) if seed is None else seeded_noise(count, int(seed))
    return drawn[:frames]


class TextEncoder:
    """One causal text tower with its token table (always in host memory) and its cache."""

    def __init__(self, name, config, state, prefix, device, parked, bits):
        self.name = name
        self.device = torch.device(device)
        self.table = state.pop(f"{prefix}.embed_tokens.weight")
        tower_state = {key[len(prefix) + len(".transformer."):]: state.pop(key)
                       for key in [k for k in state if k.startswith(f"{prefix}.transformer.")]}
        norm = state.pop(f"{prefix}.norm.weight")
        place = "cpu" if parked else self.device
        self.tower = Tower(config, tower_state, norm, place, bidirectional=False,
                           dtype=compute_dtype(self.device))
        self.resident = devices.Resident(self.tower, self.device, pin=False) if parked else None
        self.bits = 0 if parked else bits
        if self.bits:
            count = quantise(self.tower, self.bits)
            log.debug("{} encoder: {} Linear layers at {} bits", name, count, self.bits)
        self.cache = collections.OrderedDict()

    def cached(self, text):
        return text in self.cache

    def encode(self, tokenizer, text, limit, timed):
        """The encoded rows of a text, from the cache when it holds them; (rows, hit)."""
        if text in self.cache:
            self.cache.move_to_end(text)
            return self.cache[text], True
        with timed(f"{self.name}_tokenize"):
            ids = tokenizer.encode(text, add_special_tokens=False)[:limit]
        if self.resident is not None:
            with timed(f"{self.name}_pagein"):
                self.resident.page_in()
            with timed(f"{self.name}_upload"):
                self.resident.enter()
        try:
            with timed(f"{self.name}_encode"):
                rows = self.table[torch.tensor(ids, dtype=torch.long)].to(self.device, compute_dtype(self.device))
                encoded = self.tower(rows[None], torch.arange(len(ids), device=self.device))[0]
            if not bool(torch.isfinite(encoded).all()):
                raise ValueError(f"The {self.name} encoder produced a non-finite condition with "
                                 f"TUNEWICK_ENCODER_BITS={self.bits}; set it to 4 (the default) or 0 to keep the "
                                 "encoders in bfloat16")
        finally:
            if self.resident is not None:
                with timed(f"{self.name}_park"):
                    self.resident.leave()
                    devices.empty_cache(self.device)
        self.cache[text] = encoded
        while len(self.cache) > CACHE_ENTRIES:
            self.cache.popitem(last=False)
        return encoded, False


class _Phases:
    """Times the phases of one encoding after a device synchronisation, when asked to."""

    def __init__(self, device, enabled):
        self.device = device
        self.enabled = enabled
        self.times = {}

    def __call__(self, name):
        return _Phase(self, name)


class _Phase:
    def __init__(self, phases, name):
        self.phases = phases
        self.name = name

    def __enter__(self):
        if self.phases.enabled:
            devices.synchronize(self.phases.device)
            self.started = time.perf_counter()

    def __exit__(self, *exc):
        if self.phases.enabled:
            devices.synchronize(self.phases.device)
            self.phases.times[self.name] = round(time.perf_counter() - self.started, 4)
        return False


class TunewickBrevixDiT:
    def __init__(self, folder, device):
        from safetensors.torch import load_file
        from transformers import AutoTokenizer

        folder = Path(folder)
        self.device = torch.device(device)
        with open(folder / "config.json", encoding="utf-8") as handle:
            config = json.load(handle)
        if config.get("patch_size") != 1:
            raise ValueError("Brevix requires a Patch1 DiT checkpoint")
        self.shift = float((config.get("sampler") or {}).get("shift", 1.0))
        self.tokenizer = AutoTokenizer.from_pretrained(str(folder / "tokenizer"), local_files_only=True)
        state = load_file(str(folder / "weights.safetensors"))
        self.shared = devices.shared_gpu(self.device)
        gpu = devices.is_gpu(self.device)
        self.low_vram = self.shared or (gpu and os.environ.get("TUNEWICK_LOW_VRAM") == "1")
        self.parked = self.low_vram or (gpu and os.environ.get("TUNEWICK_PARK_ENCODERS") == "1")
        bits = 0 if self.parked else encoder_bits()
        self.encoders = {name: TextEncoder(name, config["text_tower"], state, prefix, self.device, self.parked, bits)
                         for name, prefix in ENCODERS}
        backbone_state = {key[len("model.transformer."):]: state.pop(key)
                          for key in [k for k in state if k.startswith("model.transformer.")]}
        backbone = Tower(config["tower"], backbone_state, state.pop("model.final_norm.weight"), self.device,
                         bidirectional=True)
        for name in DROPPED:
            state.pop(name, None)
        self.silence = state.pop("silence_latents")[0].to(self.device, torch.float32)
        rest = {key[len("model."):]: value for key, value in state.items() if key.startswith("model.")}
        stray = sorted(key for key in state if not key.startswith("model."))
        if stray:
            raise ValueError(f"The DiT weights hold unexpected tensors: {stray[:4]}")
        with weights.building():
            model = FlowText2Music(**FlowText2Music.sizes(rest))
        weights.assign(model, rest, "DiT")
        model.to(device=self.device, dtype=compute_dtype(self.device))
        model.transformer = backbone
        model.eval()
        self.model = model
        self.backbone = devices.Resident(backbone, self.device) if self.low_vram and not self.shared else None
        self.network = devices.Compiled(model, "DiT", self.device, default=False, dynamic=True)
        gdn = next((layer.linear_attn for layer in backbone.layers if layer.layer_type == "linear_attention"), None)
        self.gdn_backend = _kernel_name(gdn.chunk_gated_delta_rule) if gdn is not None else None
        self.conv_backend = _kernel_name(gdn.causal_conv1d_fn) if gdn is not None else None
        self.phases = None
        self._prefetch = None

    # conditions

    def condition_texts(self, condition):
        """The prompt's and the lyrics' texts of a condition, which the two encoders read."""
        return format_condition(condition)

    def _conditions(self, condition):
        prompt_text, lyric_text = self.condition_texts(condition)
        texts = {"prompt": (prompt_text, PROMPT_TOKENS), "lyric": (lyric_text, LYRIC_TOKENS)}
        phases = _Phases(self.device, os.environ.get("TUNEWICK_PROFILE_CONDITION") == "1")
        missing = any(not self.encoders[name].cached(text) for name, (text, _) in texts.items())
        moved = self.backbone is not None and missing
        if moved:
            self.backbone.leave()
        try:
            results = {name: self.encoders[name].encode(self.tokenizer, text, limit, phases)
                       for name, (text, limit) in texts.items()}
        finally:
            if moved:
                self.backbone.enter()
        if phases.enabled:
            self.phases = phases.times
        return results["prompt"][0], results["lyric"][0], {name: hit for name, (_, hit) in results.items()}

    def prefetch_condition(self):
        residents = [encoder.resident for encoder in self.encoders.values() if encoder.resident is not None]
        if not residents:
            return {"prefetch": False}
        if self._prefetch is not None and self._prefetch.is_alive():
            return {"prefetch": "running"}
        total = sum(host.numel() * host.element_size() for resident in residents for host in resident.hosts)
        self._prefetch = threading.Thread(target=lambda: [resident.page_in() for resident in residents],
                                          name="encoder-prefetch", daemon=True)
        self._prefetch.start()
        return {"prefetch": True, "bytes": total}

    def prepare_condition(self, condition):
        started = time.monotonic()
        _, _, hits = self._conditions(condition)
        devices.synchronize(self.device)
        result = {"seconds": time.monotonic() - started, "finished_at": time.monotonic(),
                  "cache_hits": sum(1 for hit in hits.values() if hit)}
        if self.phases is not None:
            result["phases"] = self.phases
        return result

    # denoising

    def generate(self, music_tokens, condition, reference, seed=None, redo=0, steps=16, scale=1.0,
                 sampler="midpoint", full_context=False, noise=None):
        started = time.monotonic()
        frames = len(music_tokens)
        reference = torch.as_tensor(reference, dtype=torch.float32, device=self.device)
        redo = int(redo)
        if (reference.dim() != 2 or reference.shape[1] != LATENT_WIDTH
                or not 0 <= redo <= reference.shape[0] < frames):
            raise ValueError("Invalid reference or overlap for DiT generation")
        if not full_context and frames > WINDOW_FRAMES:
            raise ValueError("music-token input exceeds one streaming window")
        if float(scale) != 1.0:
            raise ValueError("The evaluated Brevix DiT recipe uses guidance scale one")
        flow = "euler" if sampler in EULER_NAMES else sampler
        if flow not in FLOW_SAMPLERS:
            raise ValueError(f"unknown flow sampler {sampler!r}, expected one of {FLOW_SAMPLERS}")
        calls = evaluations(sampler, int(steps))

        prompt, lyric, hits = self._conditions(condition)
        devices.synchronize(self.device)
        condition_seconds = time.monotonic() - started

        padded = frames + 1 if full_context and frames % 2 else frames
        source = self.silence[torch.arange(padded, device=self.device) % self.silence.shape[0]]
        tokens = list(music_tokens) + [music_tokens[-1]] * (padded - frames)
        codes = torch.tensor(tokens, dtype=torch.long, device=self.device)
        rows = self._noise(frames, seed, full_context, noise)
        initial = torch.cat([rows, source[frames:]], dim=0)
        mask = (torch.arange(padded, device=self.device) < frames).long()
        locked = reference.shape[0] - redo

        prepared = self.model.prepare(prompt, lyric, source, mask, codes)

        def predict(value, t):
            value = value.clone()
            if locked:
                value[:locked] = (1 - t) * reference[:locked] + t * rows[:locked]
            value[frames:] = source[frames:]
            return self.network(prepared, value, t)

        with torch.no_grad():
            latent = flow_sample(flow, predict, initial, calls, self.shift)[:frames]
        latent[:locked] = reference[:locked]
        if redo:
            weight = torch.linspace(0.0, 1.0, redo, device=self.device)[:, None]
            span = slice(locked, reference.shape[0])
            latent[span] = (1 - weight) * reference[span] + weight * latent[span]
        devices.synchronize(self.device)
        metrics = {
            "frames": frames, "model_frames": padded, "steps": int(steps), "nfe": calls, "sampler": sampler,
            "condition_cache_hit": all(hits.values()), "condition_seconds": condition_seconds,
            "seconds": time.monotonic() - started, "gdn_backend": self.gdn_backend,
            "conv_backend": self.conv_backend, "shift": self.shift, "guidance": "none", "cfg_scale": float(scale),
        }
        return latent, metrics

    def _noise(self, frames, seed, full_context, noise):
        if noise is None:
            noise = window_noise(frames, seed, full_context)
        noise = torch.as_tensor(noise, dtype=torch.float32)
        if not full_context and noise.dim() == 2 and noise.shape[0] == WINDOW_FRAMES:
            noise = noise[:frames]
        if tuple(noise.shape) != (frames, LATENT_WIDTH):
            raise ValueError("Expected one row of noise per music-token frame")
        return noise.to(self.device)
