"""`YuE2Pipeline`: plan, semantic codes, latent, audio.

    pipeline = YuE2Pipeline(model_folder, vae_folder, device="cpu")
    plan = pipeline.plan(request=SongRequest(caption, lyrics, seed=1))
    semantic = pipeline.generate_semantic(plan)
    pcm = pipeline.decode(pipeline.synthesize(semantic))   # [codes x 1920 - 64, 2]

Every stage takes a `cancelled` callable and returns early once it answers
true. The autoregressive model is loaded on first use and shared by the
planning and the semantic stage (`_load_model`).
"""

import json
import time
from pathlib import Path

import torch

from . import protocol
from .model import Flow, SongLM, VaeDecoder
from .protocol import (ABC_BUDGET, ABC_END, ABC_START, CAPTION, CODEC_OFFSET, CODEC_SIZE, CONTEXT, LYRICS, MODES,
                       MUSIC_END, MUSIC_START, SPECIAL_TOKENS, GenerationConfig)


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


def _load_weights(path, prefix):
    from safetensors.torch import load_file

    return {name[len(prefix):]: tensor for name, tensor in load_file(str(path)).items() if name.startswith(prefix)}


def _tokenizer(path):
    import tiktoken
    from tiktoken.load import load_tiktoken_bpe

    return tiktoken.Encoding("yue2", pat_str=r"\s+|\S+", mergeable_ranks=load_tiktoken_bpe(str(path)),
                             special_tokens=SPECIAL_TOKENS)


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
        self.tokenizer = _tokenizer(self.model_folder / self.config["tokenizer"])
        self._model = self._flow = self._vae = None

    # models

    def _load_model(self):
        if self._model is None:
            model = SongLM(**self.config["lm"])
            model.load_state_dict(_load_weights(self.model_folder / "model.safetensors", "lm."), strict=True)
            self._model = model.to(self.device).eval()
        return self._model

    def _load_flow(self):
        if self._flow is None:
            flow = Flow(**self.config["flow"])
            flow.load_state_dict(_load_weights(self.model_folder / "model.safetensors", "flow."), strict=True)
            self._flow = flow.to(self.device).eval()
        return self._flow

    def _load_vae(self):
        if self._vae is None:
            config = json.loads((self.vae_folder / "config.json").read_text(encoding="utf-8"))
            vae = VaeDecoder(**config)
            vae.load_state_dict(_load_weights(self.vae_folder / "model.safetensors", ""), strict=True)
            self._vae = vae.to(self.device).eval()
        return self._vae

    def close(self):
        self._model = self._flow = self._vae = None

    # sampling

    def _sample(self, row, generator, sampling):
        row = row.float().cpu() / max(sampling.temperature, 1e-5)
        values, indices = row.topk(min(sampling.top_k, len(row)))
        chances = values.softmax(-1)
        chances = torch.where(chances >= sampling.min_p * chances[0], chances, torch.zeros(()))
        choice = torch.multinomial(chances, 1, generator=generator)
        return int(indices[choice])

    def _step(self, ids, past):
        with torch.no_grad():
            return self._load_model()(torch.tensor([ids], device=self.device), past)

    # stages

    def plan(self, request, cancelled=_never):
        """The prompt the codes continue: mode, caption, lyrics and the ABC plan, closed at the ABC budget."""
        prompt = [MODES[request.cot], CAPTION, *self.tokenizer.encode(request.caption), LYRICS,
                  *self.tokenizer.encode(request.lyrics)]
        if request.cot == "off":
            return SymbolicPlan(request, "", [], prompt + [MUSIC_START])
        if request.abc:
            ids = self.tokenizer.encode(request.abc)
            abc_ids, truncated = ids[:ABC_BUDGET], len(ids) > ABC_BUDGET
        else:
            abc_ids, truncated = self._write_abc(prompt + [ABC_START], request.seed, cancelled)
        prefix = prompt + [ABC_START, *abc_ids, ABC_END, MUSIC_START]
        return SymbolicPlan(request, self.tokenizer.decode(abc_ids), abc_ids, prefix, truncated)

    def _write_abc(self, prompt, seed, cancelled):
        generator = torch.Generator().manual_seed(seed)
        sampling = self.generation_config.semantic
        logits, past = self._step(prompt, None)
        written = []
        while len(written) < ABC_BUDGET and not cancelled():
            token = self._sample(logits[0, -1], generator, sampling)
            if token >= 256:
                return written, False
            written.append(token)
            logits, past = self._step([token], past)
        return written, len(written) >= ABC_BUDGET

    def generate_semantic(self, plan, sampling=None, cancelled=_never, on_token=None):
        """Semantic codes after the plan: no end before `min_tokens`, never more than `max_tokens`."""
        sampling = sampling or self.generation_config.semantic
        started = time.monotonic()
        generator = torch.Generator().manual_seed(plan.request.seed + 1)
        logits, past = self._step(plan.prefix, None)
        tokens = []
        while len(tokens) < sampling.max_tokens and len(plan.prefix) + len(tokens) < CONTEXT:
            if cancelled():
                return SemanticResult(plan, tokens, {"seconds": time.monotonic() - started}, True)
            row = logits[0, -1].clone()
            if len(tokens) < sampling.min_tokens:
                row[MUSIC_END] = float("-inf")
            token = self._sample(row, generator, sampling)
            if on_token is not None:
                on_token("semantic", token)
            if token == MUSIC_END:
                break
            tokens.append(token)
            logits, past = self._step([token], past)
        return SemanticResult(plan, tokens, {"seconds": time.monotonic() - started}, False)

    def synthesize(self, semantic, cancelled=_never):
        """The latent [frames, channels] of the codes, by `ode_steps` Euler steps from seeded noise."""
        codes = torch.tensor(semantic.tokens, dtype=torch.long) - CODEC_OFFSET
        if len(codes) and (codes.min() < 0 or codes.max() >= CODEC_SIZE):
            raise ValueError("semantic tokens outside the codec")
        flow = self._load_flow()
        generator = torch.Generator().manual_seed(semantic.plan.request.seed + 2)
        x = torch.randn(len(codes), self.config["flow"]["channels"], generator=generator).to(self.device)
        steps = self.generation_config.ode_steps
        codes = codes.to(self.device)
        with torch.no_grad():
            for i in range(steps):
                if cancelled():
                    break
                x = x + flow(x, codes, torch.tensor(i / steps, device=self.device)) / steps
        return x

    def decode(self, latent):
        """Stereo float32 samples [frames x 1920 - 64, 2]."""
        with torch.no_grad():
            return self._load_vae()(latent.to(self.device)).float().cpu().numpy()


__all__ = ["SemanticResult", "SymbolicPlan", "YuE2Pipeline", "protocol"]
