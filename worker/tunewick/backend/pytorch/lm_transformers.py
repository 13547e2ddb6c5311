"""The Transformers language-model runtime: the portable baseline of the product's looped model.

Run as `python -m tunewick.backend.pytorch.lm_transformers --checkpoint
<folder> [--device D] [--dtype T]`. It loads the released checkpoint into a
stock Transformers `Qwen3_5ForCausalLM` built with one layer per logical
visit of the loop (the repeated core visits share the first visit's
tensors, each visit keeps its own cache slot), wraps every entry into the
core in a `Boundary` that applies the loop's injection, and decodes one
sequence one token at a time on whatever device Transformers runs on. No
batching and no draft model: it exists for correctness and portability.

It also holds the sampling arithmetic every PyTorch runtime shares with it:
`truncate` (top-k with ties to the lowest ids, then top-p) and the compute
type names (`SAMPLES`); the window penalty is `lm_window_penalty.penalize`.

Threading: jobs run on `serve`'s main thread; its reader thread applies
control lines. A cancel is read once per token.
"""

import argparse
import functools
import inspect
import json
import sys
import time
from pathlib import Path

from ...host.logging_setup import logger as log
from ...lm import loop_config
from ...lm.contract import raw_music_tokens_from_ids
from ...lm.controls import Paused
from ...lm.stages import ABC_CLOSE, LMStages
from . import loop_boundary
from .loop_boundary import CORE, PHYSICAL_LAYERS, enter_again, enter_first, logical_layers
from .lm_window_penalty import penalize

BACKEND = "transformers"
CONTEXT = 24576
SAMPLES = ("bfloat16", "float16", "float32")
PRECISION = {"bfloat16": "BF16", "float16": "F16", "float32": "FP32"}
LANGUAGE = "model.language_model."
VISUAL = "model.visual."
INJECTION_WORDING = dict(loop_config.INJECTION_WORDING,
                         names="unexpected Brevix injection parameter names in {path}: {names}")
SECOND_VISIT_ALONE = "the second core visit ran without the first one in the same forward"
logical_layout = logical_layers


def compute_type(name):
    """The torch type of a compute type name."""
    import torch

    return {"bfloat16": torch.bfloat16, "float16": torch.float16, "float32": torch.float32}[name]


# sampling arithmetic shared by the PyTorch runtimes


def truncate(probs, top_p=1.0, top_k=0):
    """Top-k (ties kept by lowest id), then top-p, renormalised; no value leaves the device.

    The places a stable descending sort gives: the first top-k, and of
    those, with top-p below 1, the ones whose preceding mass is below
    top-p times the row's total (the first always).
    """
    import torch

    size = probs.shape[-1]
    cut_k = bool(top_k) and top_k < size
    cut_p = top_p is not None and top_p < 1
    if not cut_k and not cut_p:
        return probs
    if cut_k and probs.dim() == 1 and probs.device.type == "cpu":
        ordered, order = _largest(probs, top_k)
    else:
        # a stable sort keeps equal values in ascending id order
        ordered, order = torch.sort(probs, dim=-1, descending=True, stable=True)
        if cut_k:
            ordered, order = ordered[..., :top_k], order[..., :top_k]
    keep = torch.ones_like(ordered, dtype=torch.bool)
    if cut_p:
        before = torch.cumsum(ordered, dim=-1) - ordered
        keep &= before < top_p * probs.sum(dim=-1, keepdim=True)
        keep[..., 0] = True
    kept = torch.where(keep, ordered, torch.zeros_like(ordered))
    kept = kept / kept.sum(dim=-1, keepdim=True)
    return torch.zeros_like(probs).scatter(-1, order, kept)


def _largest(probs, count):
    """The first `count` places of a stable descending sort of a row, without sorting the whole row.

    Every entry at least the count-th largest value (ties at it included)
    is a candidate; taken in id order and sorted stably, the candidates fall
    in the places the whole sort gives them. Sorting the 32,770 music rows
    for 100 of them was most of a token's time on the CPU, and there the
    candidate count costs no device round trip.
    """
    import torch

    threshold = torch.topk(probs, count, sorted=False).values.min()
    ids = torch.nonzero(probs >= threshold).flatten()
    values, places = torch.sort(probs[ids], descending=True, stable=True)
    return values[:count], ids[places[:count]]


# the loop


@functools.lru_cache(maxsize=None)
def _boundary_module():
    """The loop's boundary module class, made once: PyTorch is imported only when a model is built."""
    import torch

    class Boundary(torch.nn.Module):
        """The first core layer of one visit, entered through the loop's injection."""

        def __init__(self, layer, injection, first, last):
            super().__init__()
            self.layer = layer
            self.first = first
            self.last = last
            # not a child module: the injection's buffers belong to the model once
            self.__dict__["injection"] = injection

        def forward(self, hidden_states, *args, **kwargs):
            # hidden_states [batch, length, width] -> the layer's output, same shape
            injection = self.injection
            if self.first:
                start = _first_position(kwargs.get("position_ids"))
                positions = torch.arange(start, start + hidden_states.shape[1], device=hidden_states.device)
                hidden, injection.write = enter_first(hidden_states, positions, injection.projection,
                                                      injection.scale, injection.decay, injection.initial_state,
                                                      injection.ortho_eps)
            else:
                if injection.write is None:
                    raise RuntimeError(SECOND_VISIT_ALONE)
                hidden = enter_again(hidden_states, injection.write, injection.decay, injection.ortho_eps)
            if self.last:
                injection.write = None
            return self.layer(hidden, *args, **kwargs)

    return Boundary


def _first_position(position_ids):
    """The call's first text position: the first entry of the (first axis of the) position ids, else 0."""
    if position_ids is None:
        return 0
    first = position_ids
    while first.dim() > 0:
        first = first[0]
    return int(first)


# loading


def _text_config(checkpoint, depth, dtype):
    from transformers.models.qwen3_5 import Qwen3_5TextConfig

    with open(Path(checkpoint) / "config.json", encoding="utf-8") as handle:
        raw = json.load(handle)
    text = dict(raw.get("text_config") or raw)
    count = len(text.get("layer_types") or [])
    if count != PHYSICAL_LAYERS:
        raise ValueError(f"the Brevix loop needs the original 24-layer Qwen3.5-2B, not {count} layers")
    layout = logical_layout(depth)
    physical = text["layer_types"]
    text["layer_types"] = [physical[index] for index in layout]
    text["num_hidden_layers"] = len(layout)
    text["dtype"] = dtype
    return Qwen3_5TextConfig(**text), layout


def _checkpoint_tensors(folder, device):
    """(name, tensor) of every top-level weight file of the checkpoint, on the device."""
    from safetensors import safe_open

    shards = sorted(Path(folder).glob("*.safetensors"))
    if not shards:
        raise ValueError(f"no model.safetensors in {folder}")
    for shard in shards:
        with safe_open(str(shard), framework="pt", device=str(device)) as handle:
            for name in handle.keys():
                yield name, handle.get_tensor(name)


def _model_name(name, first_visit):
    """The causal model's name for a checkpoint tensor under `model.language_model.`."""
    rest = name[len(LANGUAGE):]
    if rest.startswith("layers."):
        index, _, below = rest[len("layers."):].partition(".")
        return f"model.layers.{first_visit[int(index)]}.{below}"
    return "model." + rest


def _build_on_meta(config):
    """The causal model with no storage behind its tensors: each is assigned from the checkpoint."""
    import torch
    from transformers import Qwen3_5ForCausalLM

    meta = torch.device("meta")
    if hasattr(meta, "__enter__"):
        with meta:
            return Qwen3_5ForCausalLM(config)
    # a framework without a meta-device context builds on the host and drops the storage at once
    return Qwen3_5ForCausalLM(config).to_empty(device=meta)


def _assign(model, tensors):
    """Put each tensor into the model's slot of that name (parameters and buffers), by assignment."""
    import torch

    slots = {**dict(model.named_parameters()), **dict(model.named_buffers())}
    unexpected = sorted(name for name in tensors if name not in slots)
    if unexpected:
        raise ValueError(f"the checkpoint keys do not match Qwen3.5: {unexpected[:4]}")
    for name, tensor in tensors.items():
        if tuple(tensor.shape) != tuple(slots[name].shape):
            raise ValueError(f"the checkpoint keys do not match Qwen3.5: {name} is {list(tensor.shape)}, the model "
                             f"has {list(slots[name].shape)}")
        path, _, leaf = name.rpartition(".")
        owner = model.get_submodule(path)
        if isinstance(slots[name], torch.nn.Parameter):
            setattr(owner, leaf, torch.nn.Parameter(tensor, requires_grad=False))
        else:
            owner.register_buffer(leaf, tensor, persistent=False)


def load_looped_model(checkpoint, device, dtype, context=CONTEXT, depth=None):
    """(model, configuration) of a checkpoint folder in the looped layout, on the device, for inference."""
    import torch
    from transformers.models.qwen3_5 import Qwen3_5RotaryEmbedding

    from ...lora import brevix_weights

    depth = loop_config.loop_depth() if depth is None else depth
    torch_type = compute_type(dtype) if isinstance(dtype, str) else dtype
    config, layout = _text_config(checkpoint, depth, torch_type)
    first_visit = {}
    for index, physical in enumerate(layout):
        first_visit.setdefault(physical, index)
    foreign, tensors = [], {}
    for name, tensor in brevix_weights(_checkpoint_tensors(checkpoint, device)):
        if name.startswith(VISUAL):
            continue
        if not name.startswith(LANGUAGE):
            foreign.append(name)
            continue
        tensors[_model_name(name, first_visit)] = tensor.to(torch_type)
    if foreign:
        raise ValueError(f"the checkpoint holds weights this runtime does not use: {sorted(foreign)[:4]}")
    model = _build_on_meta(config)
    _assign(model, tensors)
    loop_boundary.share_repeated_visits(model.model.layers, layout)
    # the head is the input table itself (a tied checkpoint stores it once)
    model.lm_head.weight = model.model.embed_tokens.weight
    # the rotary tables are computed, not stored
    model.model.rotary_emb = Qwen3_5RotaryEmbedding(config).to(device)
    left = sorted(name for name, tensor in [*model.named_parameters(), *model.named_buffers()] if tensor.is_meta)
    if left:
        raise ValueError(f"the checkpoint left these tensors uninitialized: {left[:4]}")
    injection = loop_boundary.load_injection(Path(checkpoint) / "loop", config.hidden_size, context, torch_type,
                                             device, INJECTION_WORDING)
    Boundary = _boundary_module()
    entries = [index for index, physical in enumerate(layout) if physical == CORE[0]]
    for index in entries:
        model.model.layers[index] = Boundary(model.model.layers[index], injection, index == entries[0],
                                             index == entries[-1])
    model.injection = injection
    model.eval()
    model.requires_grad_(False)
    return model, config


# the runtime


def default_device():
    import torch

    if torch.cuda.is_available():
        return "cuda"
    mps = getattr(torch.backends, "mps", None)
    if mps is not None and mps.is_available():
        return "mps"
    return "cpu"


def _cache_keyword(model):
    parameters = inspect.signature(model.forward).parameters
    for name in ("cache", "past_key_values"):
        if name in parameters:
            return name
    raise TypeError(f"{type(model).__name__} takes neither `cache` nor `past_key_values`")


class TunewickBrevixTransformersLM(LMStages):
    max_batch = 1

    def __init__(self, checkpoint, device=None, dtype="bfloat16", context=CONTEXT):
        from transformers import AutoTokenizer

        if dtype not in SAMPLES:
            raise ValueError(f"--dtype must be one of {', '.join(SAMPLES)}, not {dtype}")
        self.device = device or default_device()
        self.context = int(context)
        self.take_tokenizer(AutoTokenizer.from_pretrained(checkpoint, extra_special_tokens={}))
        self.weight_precision = PRECISION[dtype]
        self.loop_depth = loop_config.loop_depth()
        log.info("building the Brevix loop from {} on {}", checkpoint, self.device)
        self.model, self.config = load_looped_model(checkpoint, self.device, dtype, self.context, self.loop_depth)
        self.cache_keyword = _cache_keyword(self.model)
        self.keeps_logits = "logits_to_keep" in inspect.signature(self.model.forward).parameters
        self.masks = {}
        log.info("language model ready: {} logical visits over {} physical layers, {}, on {}",
                 len(self.model.model.layers), PHYSICAL_LAYERS, self.weight_precision, self.device)

    # what each stage may emit

    def mask(self, stage):
        """The stage's forbidden ids as a boolean row on the device, made once per stage."""
        import torch

        if stage not in self.masks:
            vocabulary = self.model.lm_head.weight.shape[0]
            row = torch.zeros(vocabulary, dtype=torch.bool, device=self.device)
            if stage == "plan":
                row[self.first:self.last + 1] = True
            elif stage == "abc":
                row[self.text_limit:] = True
            else:
                row[:] = True
                row[self.first:self.last + 1] = False
                row[sorted(self.stops)] = False
            self.masks[stage] = row
        return self.masks[stage]

    def pick(self, logits, stage, recipe, history, generator):
        """One token id drawn from the last position's logits [vocabulary] by the stage's recipe."""
        import torch

        logits = logits.float().masked_fill(self.mask(stage), float("-inf"))
        logits = penalize(logits, history, float(recipe["penalty"]), int(recipe["window"]))
        probabilities = torch.softmax(logits / max(float(recipe["temperature"]), 0.00001), dim=-1)
        probabilities = truncate(probabilities, float(recipe["top_p"]), int(recipe["top_k"]))
        return int(torch.multinomial(probabilities, 1, generator=generator)[0])

    # the model

    def _forward(self, ids, start, cache):
        import torch

        inputs = torch.tensor([ids], dtype=torch.int64, device=self.device)
        positions = torch.arange(start, start + len(ids), device=self.device)[None]
        arguments = {"input_ids": inputs, "position_ids": positions, self.cache_keyword: cache, "use_cache": True}
        if self.keeps_logits:
            arguments["logits_to_keep"] = 1
        with torch.inference_mode():
            return self.model(**arguments).logits[0, -1]

    # one stage

    def sample(self, state, seed, limit, cancel, emit):
        import torch
        from transformers import DynamicCache

        stage = state["stage"]
        prefix = list(state["prefix"]) + list(state["ids"])
        remaining = min(limit - len(state["ids"]), self.context - len(prefix))
        if remaining <= 0:
            return "length", None
        recipe = self.sampling[stage]
        history = list(state["ids"])
        generator = torch.Generator(device=self.device)
        generator.manual_seed(int(seed))
        cache = DynamicCache(config=self.config)
        started = time.monotonic()
        logits = self._forward(prefix, 0, cache)
        seconds = time.monotonic() - started
        log.info("stage {}: prefilled {} tokens in {:.2f} s ({:.1f} tok/s)", stage, len(prefix), seconds,
                 len(prefix) / max(seconds, 1e-9))
        emit("cache", stage=stage, candidate=len(prefix), hit=None, enabled=False)
        for step in range(remaining):
            if cancel.exists():
                raise Paused()
            token = self.pick(logits, stage, recipe, history, generator)
            history.append(token)
            state["ids"].append(token)
            outcome = self._report(state, stage, token, emit)
            if outcome is not None:
                return outcome
            if step + 1 < remaining:
                logits = self._forward([token], len(prefix) + step, cache)
        return "length", None

    def _report(self, state, stage, token, emit):
        """Emit the token's delta; the stage's (reason, stop) when it ends here."""
        if stage == "music":
            codes = raw_music_tokens_from_ids([token], self.first, self.last)
            state["music_tokens"].extend(codes)
            emit("delta", stage=stage, ids=[token], music_tokens=codes)
            return ("stop", token) if token in self.stops else None
        text = self.decode(state["ids"])
        if stage == "abc":
            if ABC_CLOSE in text:
                emit("delta", stage=stage, ids=[token], text=text)
                return "stop", ABC_CLOSE
            emit("delta", stage=stage, ids=[token], text=text.removesuffix(ABC_CLOSE))
        else:
            emit("delta", stage=stage, ids=[token], text=text)
        return ("stop", token) if token in self.cot_stops else None

    def close(self):
        import torch

        log.info("releasing the language model weights")
        self.model = None
        self.config = None
        self.masks = {}
        if torch.cuda.is_available():
            torch.cuda.empty_cache()


def _arguments(argv):
    parser = argparse.ArgumentParser(prog="lm_transformers", description=__doc__.splitlines()[0])
    parser.add_argument("--checkpoint", required=True,
                        help="the language-model folder: tokenizer, config.json, *.safetensors and loop/")
    parser.add_argument("--device", help="Torch device; defaults to cuda, then mps, then cpu")
    parser.add_argument("--dtype", default="bfloat16", choices=SAMPLES)
    return parser.parse_args(argv)


def main(argv=None):
    from ...host import accelerator

    # before PyTorch loads, so that a Moore Threads GPU follows the CUDA path
    accelerator.enable_gpu_compatibility()
    args = _arguments(argv)
    from .. import threads

    threads.claim("lm")
    from ...lm.process import serve

    return serve(lambda: TunewickBrevixTransformersLM(args.checkpoint, args.device, args.dtype), args.checkpoint,
                 BACKEND)


if __name__ == "__main__":
    sys.exit(main())
