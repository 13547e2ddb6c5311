"""`YuE2Pipeline`: plan, semantic codes, latent, audio.

    pipeline = YuE2Pipeline(model_folder, vae_folder, device="cpu")
    plan = pipeline.plan(request=SongRequest(caption, lyrics, seed=1))
    semantic = pipeline.generate_semantic(plan)
    pcm = pipeline.decode(pipeline.synthesize(semantic))   # [codes x 1920 - 64, 2]

Every stage takes a `cancelled` callable and returns early once it answers
true. The joint model is loaded on first use and shared by all stages
(`_load_model`). Draws come from NumPy generators seeded by the request:
the score from the seed, the codes from the seed + 1, the flow's noise from
the seed.
"""

import json
import math
from pathlib import Path

import numpy as np
import torch

from . import protocol
from .model import OobleckDecoder, YuE2Model
from .protocol import (ABC_END, CODEC_OFFSET, CODEC_SIZE, CONTEXT, EOD, LATENT_CHANNELS, MUSIC_END, SPECIAL_TOKENS,
                       GenerationConfig, chunk_ranges, negative_prefix, token_prefixes)

# the VAE decodes this many latent frames at a time, each with this many frames of context on either side
TILE = 64
HALO = 16


class SymbolicPlan:
    def __init__(self, request, abc, abc_ids, prefix, truncated=False):
        self.request = request
        self.abc = abc
        self.abc_ids = list(abc_ids)
        self.prefix = list(prefix)
        self.truncated = bool(truncated)


class SemanticResult:
    def __init__(self, plan, tokens, timings, cancelled):
        self.plan = plan
        self.tokens = list(tokens)
        self.timings = dict(timings)
        self.cancelled = bool(cancelled)


def _never():
    return False


def _tokenizer(path):
    import tiktoken
    from tiktoken.load import load_tiktoken_bpe

    return tiktoken.Encoding("yue2", pat_str=r"\s+|\S+", mergeable_ranks=load_tiktoken_bpe(str(path)),
                             special_tokens=SPECIAL_TOKENS)


def draw(scores, sampling, generator):
    """One index of `scores`: the top k (ties kept), then nucleus sampling with one uniform draw."""
    size = scores.shape[0]
    if sampling.top_k and sampling.top_k < size:
        threshold = torch.sort(scores).values[size - sampling.top_k]
        scores = torch.where(scores >= threshold, scores, torch.tensor(-math.inf))
    order = torch.sort(-scores, stable=True).indices
    cumulative = torch.cumsum(torch.softmax(scores[order] / sampling.temperature, -1), 0)
    cutoff = min(int((cumulative <= sampling.top_p).sum()), size - 1)
    u = generator.random()
    return int(order[min(int((cumulative <= u * cumulative[cutoff]).sum()), cutoff)])


class YuE2Pipeline:
    def __init__(self, model_folder, vae_folder, device="auto", backend="torch", generation_config=None,
                 progress=False):
        if device == "auto":
            device = "cuda" if torch.cuda.is_available() else "cpu"
        self.device = torch.device(device)
        self.backend = backend
        self.progress = progress
        self.generation_config = generation_config or GenerationConfig()
        self.model_folder, self.vae_folder = Path(model_folder), Path(vae_folder)
        self.config = json.loads((self.model_folder / "config.json").read_text(encoding="utf-8"))
        self.tokenizer = _tokenizer(self.model_folder / "qwen.tiktoken")
        self._model = self._vae = None

    # models

    def _load_model(self):
        if self._model is None:
            from safetensors.torch import load_file

            model = YuE2Model(self.config)
            model.load_state_dict(load_file(str(self.model_folder / "model.safetensors")), strict=True)
            self._model = model.to(self.device).eval()
        return self._model

    def _load_vae(self):
        if self._vae is None:
            from safetensors.torch import load_file

            config = json.loads((self.vae_folder / "config.json").read_text(encoding="utf-8"))
            vae = OobleckDecoder(config["latent_channels"], config["width"])
            vae.load_state_dict(load_file(str(self.vae_folder / "model.safetensors")), strict=True)
            self._vae = vae.to(self.device).eval()
        return self._vae

    def close(self):
        self._model = self._vae = None

    # sampling

    @torch.no_grad()
    def _sample(self, prompt, first, width, sampling, seed, cancelled, stop, negative=None, guidance=1.0,
                on_token=None):
        """Ids of the range first .. first + width - 1 until the stop (allowed from `min_tokens`) or the limit."""
        model = self._load_model()
        generator = np.random.default_rng(seed)
        past = rejected_past = None
        new, written = list(prompt), []
        while len(written) < sampling.max_tokens:
            if cancelled():
                return written, True
            columns = list(range(first, first + width)) + ([stop] if len(written) >= sampling.min_tokens else [])
            logits, past = model(torch.tensor([new], device=self.device), past)
            scores = logits[0, -1, columns].float().cpu()
            if negative is not None:
                fed = negative if rejected_past is None else new
                unguided, rejected_past = model(torch.tensor([fed], device=self.device), rejected_past)
                rejected = unguided[0, -1, columns].float().cpu()
                scores = rejected + guidance * (scores - rejected)
            token = columns[draw(scores, sampling, generator)]
            if on_token is not None:
                on_token(token)
            if token == stop:
                break
            written.append(token)
            new = [token]
        return written, False

    # stages

    def plan(self, request, cancelled=_never):
        """The prompt the codes continue: mode, caption, lyrics and the ABC score, sampled unless given."""
        truncated = False
        if request.cot == "off":
            abc_ids = None
        elif request.abc:
            abc_ids = list(self.tokenizer.encode(request.abc))
        else:
            settings = self.generation_config.abc
            abc_ids, _ = self._sample(token_prefixes(request, self.tokenizer), 0, EOD, settings, request.seed,
                                      cancelled, ABC_END)
            truncated = len(abc_ids) == settings.max_tokens
        prefix = token_prefixes(request, self.tokenizer, abc_ids)
        abc = "" if abc_ids is None else self.tokenizer.decode(abc_ids)
        return SymbolicPlan(request, abc, abc_ids or [], prefix, truncated)

    def generate_semantic(self, plan, sampling=None, cancelled=_never, on_token=None):
        """Semantic codes after the plan: no end before `min_tokens`, never more than `max_tokens`."""
        sampling = sampling or self.generation_config.semantic
        request = plan.request
        guided = request.guidance != 1
        tokens, stopped = self._sample(
            plan.prefix, CODEC_OFFSET, CODEC_SIZE, sampling, request.seed + 1, cancelled, MUSIC_END,
            negative=negative_prefix(request, self.tokenizer) if guided else None, guidance=request.guidance,
            on_token=None if on_token is None else lambda token: on_token("semantic", token))
        return SemanticResult(plan, tokens, {}, stopped)

    @torch.no_grad()
    def synthesize(self, semantic, cancelled=_never):
        """The latent [codes, 64]: each chunk of codes flows from its slice of the song's noise."""
        codes = [token - CODEC_OFFSET for token in semantic.tokens]
        if any(not 0 <= code < CODEC_SIZE for code in codes):
            raise ValueError("semantic tokens outside the codec")
        prefix = semantic.plan.prefix
        noise = np.random.default_rng(int(semantic.plan.request.seed)).standard_normal((len(codes), LATENT_CHANNELS))
        noise = torch.from_numpy(noise.astype(np.float32)).to(self.device)
        pieces = []
        for start, end in chunk_ranges(len(codes), len(prefix)):
            pieces.append(self._chunk(prefix, codes[start:end], noise[start:end], cancelled))
        return torch.cat(pieces) if pieces else noise

    def _chunk(self, prefix, codes, noise, cancelled):
        ids = list(prefix) + [code + CODEC_OFFSET for code in codes] + [MUSIC_END]
        if len(ids) + len(codes) + 2 > CONTEXT:
            raise ValueError("chunk exceeds the context")
        model = self._load_model()
        _, cache = model(torch.tensor([ids], device=self.device))
        steps = self.generation_config.ode_steps
        x = noise.to(model.vae2llm.weight.dtype)
        for index in range(steps):
            if cancelled():
                break
            t, h = 1 - index / steps, 1 / steps
            middle = x - model.velocity(x, t, cache) * (h / 2)
            x = x - model.velocity(middle, t - h / 2, cache) * h
        return x.float()

    @torch.no_grad()
    def decode(self, latent):
        """Stereo float32 samples [frames x 1920 - 64, 2], decoded a tile at a time."""
        vae, latent = self._load_vae(), latent.float().to(self.device)
        frames, samples = len(latent), protocol.SAMPLES_PER_CODE
        pieces = []
        for start in range(0, frames, TILE):
            low, high = max(0, start - HALO), min(frames, start + TILE + HALO)
            out = vae(latent[low:high])
            pieces.append(out[(start - low) * samples:(min(start + TILE, frames) - low) * samples])
        return torch.cat(pieces).cpu().numpy()


__all__ = ["SemanticResult", "SymbolicPlan", "YuE2Pipeline", "protocol"]
