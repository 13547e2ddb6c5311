"""The looped language model on vLLM's native Qwen3.5 backbone (CUDA and MUSA).

vLLM's compiled backbone runs the decoder layers; the loop enters through
forward pre-hooks. The first core visit's hook (logical layer 8) computes
the write from the incoming stream and starts from the position table's
rows of the tokens; each later visit's hook (layers 8 + 8v) decays the
stream itself and adds the same write. vLLM's layers pass the stream as two
parts (hidden states and a residual still to be added); a hook folds them
into one stream and hands the next layer that stream with no residual.

Repeated visits reuse the first visit's linear modules themselves, so a
quantised kernel repacks a shared weight once. With a split limit in the
configuration, the vocabulary is split after the weights load
(`lm_vocab_split`).

The hooks are plain PyTorch (`LoopHooks`); the vLLM class is defined only
where vLLM is installed.
"""

import inspect

from .lm_loop import Qwen3_5ForConditionalGeneration, text_model
from ..loop_boundary import enter_again, enter_first, visit_starts

NO_VISIT = "The native looped-model adapter needs at least one core visit"
LATER_VISIT_ALONE = "a later core visit ran before the first one in this forward"


def token_positions(positions):
    """Each token's text position: the first row of two-dimensional (multimodal rotary) positions."""
    return positions[0] if positions.dim() == 2 else positions


class LoopHooks:
    """The loop's entries into the core for one model; `owner` holds the loop's buffers.

    `write` is the first visit's write of the forward pass under way, and
    `positions` the backbone's positions of that pass (for layers whose
    forward is not given them).
    """

    def __init__(self, owner):
        self.owner = owner
        self.write = None
        self.positions = None

    def enter(self, hidden, residual, positions):
        """(hidden, residual) entering the core's first visit."""
        owner = self.owner
        stream = hidden if residual is None else hidden + residual
        hidden, self.write = enter_first(stream, token_positions(positions), owner.injection_projection,
                                         owner.injection_scale, owner.injection_decay, owner.initial_state,
                                         owner.ortho_eps)
        return hidden, None

    def enter_again(self, hidden, residual):
        """(hidden, residual) entering a later visit of the core."""
        if self.write is None:
            raise RuntimeError(LATER_VISIT_ALONE)
        stream = hidden if residual is None else hidden + residual
        return enter_again(stream, self.write, self.owner.injection_decay, self.owner.ortho_eps), None

    # as forward pre-hooks (with keyword arguments) of vLLM's modules

    def _layer_hook(self, module, first):
        signature = inspect.signature(module.forward)

        def hook(module, args, kwargs):
            bound = signature.bind(*args, **kwargs)
            values = bound.arguments
            if first:
                positions = values.get("positions", self.positions)
                hidden, residual = self.enter(values["hidden_states"], values.get("residual"), positions)
            else:
                hidden, residual = self.enter_again(values["hidden_states"], values.get("residual"))
            values["hidden_states"] = hidden
            if "residual" in signature.parameters:
                values["residual"] = residual
            return bound.args, bound.kwargs

        return hook

    def install(self, backbone, layers, depth):
        """Hook the backbone (to see each pass's positions) and the first layer of every core visit."""
        signature = inspect.signature(backbone.forward)

        def record(module, args, kwargs):
            self.positions = signature.bind(*args, **kwargs).arguments.get("positions")

        backbone.register_forward_pre_hook(record, with_kwargs=True)
        starts = visit_starts(depth)
        layers[starts[0]].register_forward_pre_hook(self._layer_hook(layers[starts[0]], True), with_kwargs=True)
        for start in starts[1:]:
            layers[start].register_forward_pre_hook(self._layer_hook(layers[start], False), with_kwargs=True)


def share_linear_modules(layers, layout):
    """Every repeated visit uses the first visit's linear modules themselves (not copies of their parameters)."""
    from ..loop_boundary import canonical

    for index, first in enumerate(canonical(layout)):
        if index == first:
            continue
        for name, module in list(layers[first].named_modules()):
            if not name or not hasattr(module, "quant_method") or not hasattr(module, "weight"):
                continue
            path, _, leaf = name.rpartition(".")
            owner = layers[index].get_submodule(path) if path else layers[index]
            setattr(owner, leaf, module)


def split_vocabulary(model, backbone, limit, vocab_size):
    """Replace the tied table by its two halves (`VocabSplit`); the full table's memory is released."""
    import torch

    from .lm_vocab_split import VocabSplit, tail_module

    embedding = backbone.embed_tokens
    split = VocabSplit(embedding.weight.data, limit, vocab_size)
    # a drafter without an embedding of its own shares this one and finds the control and music rows
    backbone.embed_tokens = tail_module(split.tail, limit)
    head = model.language_model.lm_head if hasattr(model, "language_model") else model.lm_head
    head.weight = torch.nn.Parameter(split.tail, requires_grad=False)
    embedding.weight = torch.nn.Parameter(embedding.weight.new_empty(0, embedding.weight.shape[1]),
                                          requires_grad=False)
    return split


if Qwen3_5ForConditionalGeneration is not None:
    from .lm_loop import TunewickLoopedQwen35ForConditionalGeneration
    from .nvrtc import expose_nvrtc_builtins

    class TunewickNativeBrevixLoop2(TunewickLoopedQwen35ForConditionalGeneration):
        """The looped model on vLLM's native backbone, entered through pre-hooks, with the optional split."""

        def __init__(self, *, vllm_config, prefix=""):
            nvrtc = expose_nvrtc_builtins(getattr(vllm_config.model_config, "quantization", None))
            super().__init__(vllm_config=vllm_config, prefix=prefix)
            # kept for the model's lifetime: the kernels load the builtins whenever they compile
            self.nvrtc_folder = nvrtc
            if self.loop_depth < 1:
                raise ValueError(NO_VISIT)
            backbone = text_model(self)
            share_linear_modules(backbone.layers, self.loop_layout)
            self.loop_hooks = LoopHooks(backbone)
            self.loop_hooks.install(backbone, backbone.layers, self.loop_depth)
            config = vllm_config.model_config.hf_config
            self.split_limit = getattr(config, "tunewick_vocab_split_limit", None)
            self.vocab_size = config.text_config.vocab_size
            self.vocab_split = None

        def load_weights(self, weights):
            loaded = super().load_weights(weights)
            if self.split_limit:
                self.vocab_split = split_vocabulary(self, text_model(self), self.split_limit, self.vocab_size)
            return loaded

        def embed_input_ids(self, input_ids, *args, **kwargs):
            if self.vocab_split is not None:
                return self.vocab_split.embed(input_ids)
            return super().embed_input_ids(input_ids, *args, **kwargs)

        def get_input_embeddings(self, input_ids, *args, **kwargs):
            if self.vocab_split is not None:
                return self.vocab_split.embed(input_ids)
            return super().get_input_embeddings(input_ids, *args, **kwargs)

        def compute_logits(self, hidden_states, *args, **kwargs):
            if self.vocab_split is not None:
                return self.vocab_split.logits(hidden_states)
            return super().compute_logits(hidden_states, *args, **kwargs)
