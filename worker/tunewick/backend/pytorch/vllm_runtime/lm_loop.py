"""The looped language model on vLLM: the configuration rewrite and the generic looped class.

vLLM builds one decoder layer per entry of the text configuration's layer
list. `configure_loop` rewrites that list into the loop's logical layout
(the prelude, the core `depth` times, the coda), so that every visit gets a
cache slot of its own; the looped class then makes every repeated visit
hold the first visit's parameters, keeps the loop's buffers, and loads the
checkpoint's physical weights once under the first visit's names.

`loop_override` is the configuration override the runtime hands the
engine; it is a module-level function (with its arguments bound by
`functools.partial`) so that vLLM can send it to its child processes.

The vLLM class is defined only where vLLM is installed; the rewrite and the
name mapping are plain functions.
"""

import math
import re
from pathlib import Path

from ....lm import loop_config
from ..loop_boundary import PHYSICAL_LAYERS, canonical, depth_of, logical_layers, read_injection, share_repeated_visits

LOOPED_ARCHITECTURE = "TunewickLoopedQwen35ForConditionalGeneration"
LOADED_LINE = "BREVIX_LEARNED_INJECTION_LOADED {}"
WORDING = {"names": "Unexpected Brevix injection parameter names in {path}: {names}",
           "dimensions": "Brevix injection parameter dimensions differ from the decoder",
           "nonfinite": "The saved Brevix injection contains nonfinite weights"}
NOT_ORIGINAL = "The loop probe requires the original 24-layer Qwen3.5-2B"
ONE_GPU = "This probe expects every logical layer on one GPU"
_LAYER = re.compile(r"^(model\.language_model\.layers\.)(\d+)(\..*)$")


def configure_loop(config, depth, injection_path):
    """The configuration with the loop's logical layers; one without a text configuration as it is."""
    text = getattr(config, "text_config", None)
    if text is None:
        # vLLM's trial call with a dummy configuration
        return config
    types = list(getattr(text, "layer_types", None) or [])
    if getattr(text, "num_hidden_layers", None) != PHYSICAL_LAYERS or len(types) != PHYSICAL_LAYERS:
        raise ValueError(NOT_ORIGINAL)
    layout = logical_layers(depth)
    text.layer_types = [types[physical] for physical in layout]
    text.num_hidden_layers = len(layout)
    config.architectures = [LOOPED_ARCHITECTURE]
    config.tunewick_loop_injection_path = injection_path
    return config


def loop_override(config, depth, architecture, injection_path, split_limit=None):
    """The engine's configuration override: the loop, the runtime's chosen class and the split limit."""
    config = configure_loop(config, depth, injection_path)
    if getattr(config, "text_config", None) is not None:
        config.architectures = [architecture]
        config.tunewick_vocab_split_limit = split_limit
    return config


def canonical_names(weights, layout):
    """The checkpoint's (name, tensor) stream with each physical layer named by its first visit."""
    first = {}
    for index, physical in enumerate(layout):
        first.setdefault(physical, index)
    for name, tensor in weights:
        match = _LAYER.match(name)
        if match:
            name = f"{match.group(1)}{first[int(match.group(2))]}{match.group(3)}"
        yield name, tensor


# the loop's buffers, on the text model


def attach_loop_buffers(backbone, context, width, dtype, device, injection_path=None):
    """Register the loop's buffers on the text model, loading the injection file when one is named.

    Until loaded: an identity projection, a scale of one and a decay of
    e^−1. The position table is the one every runtime builds (a position's
    start state does not depend on which runtime decodes it, nor on the
    device), so a resumed song starts each position from the same state.
    """
    import torch

    table = loop_config.initial_state_table(context, width)
    buffers = {"initial_state": table, "injection_projection": torch.eye(width),
               "injection_scale": torch.ones(width), "injection_decay": torch.full((width,), math.exp(-1.0))}
    for name, tensor in buffers.items():
        backbone.register_buffer(name, tensor.to(device=device, dtype=dtype), persistent=False)
    backbone.ortho_eps = None
    if injection_path:
        path = Path(injection_path)
        projection, scale, decay = read_injection(path, width, WORDING)
        for name, tensor in (("injection_projection", projection), ("injection_scale", scale),
                             ("injection_decay", decay)):
            getattr(backbone, name).copy_(tensor.to(dtype))
        backbone.ortho_eps = loop_config.ortho_epsilon(path.parent)
        print(LOADED_LINE.format(path), flush=True)


def text_model(model):
    """vLLM's text backbone inside a conditional-generation model (its decoder layers, embedding and norm)."""
    inner = getattr(model, "language_model", None)
    return getattr(inner, "model", None) or getattr(model, "model")


def check_one_gpu(backbone, count):
    """The loop runs every logical layer on this GPU: no pipeline split, and a layer count of the loop."""
    start, end = getattr(backbone, "start_layer", 0), getattr(backbone, "end_layer", count)
    if start != 0 or end != count or depth_of(count) is None:
        raise ValueError(ONE_GPU)
    return depth_of(count)


try:
    from vllm.model_executor.models.qwen3_5 import Qwen3_5ForConditionalGeneration
except ImportError:
    Qwen3_5ForConditionalGeneration = None


if Qwen3_5ForConditionalGeneration is not None:

    class TunewickLoopedQwen35ForConditionalGeneration(Qwen3_5ForConditionalGeneration):
        """vLLM's Qwen3.5 with one decoder layer per visit; repeated visits share the first visit's weights."""

        def __init__(self, *, vllm_config, prefix=""):
            super().__init__(vllm_config=vllm_config, prefix=prefix)
            config = vllm_config.model_config.hf_config
            backbone = text_model(self)
            layers = backbone.layers
            self.loop_depth = check_one_gpu(backbone, len(layers))
            self.loop_layout = logical_layers(self.loop_depth)
            self.loop_canonical = canonical(self.loop_layout)
            share_repeated_visits(layers, self.loop_layout, buffers=False)
            first = next(backbone.parameters())
            attach_loop_buffers(backbone, vllm_config.model_config.max_model_len, config.text_config.hidden_size,
                                vllm_config.model_config.dtype, first.device,
                                getattr(config, "tunewick_loop_injection_path", None))

        def load_weights(self, weights):
            from ....lora import brevix_weights

            return super().load_weights(canonical_names(brevix_weights(weights), self.loop_layout))
