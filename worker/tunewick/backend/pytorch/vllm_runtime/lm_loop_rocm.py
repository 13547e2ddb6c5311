"""The looped language model on the fused Qwen3.5 backbone of vLLM's ROCm build.

That backbone fuses its layers in ways a pre-hook cannot enter, so the loop
replaces the backbone's forward (`AmdBrevixLoopBackbone`): it runs the
logical layers itself and enters the core at each visit start (`run_loop`).
Repeated visits share the first visit's parameters; their quantised linear
layers skip the weight post-processing (a shared tensor transformed a
second time would undo the first transformation), and on the first call
every repeated visit takes the first visit's processed tensors again.

The classes exist only where vLLM ships "vllm.models.qwen3_5.amd"; the
runtime then selects the native class instead (`lm`).
"""

import importlib

from .lm_loop import check_one_gpu, share_repeated_visits
from ..loop_boundary import canonical, depth_of, enter_again, enter_first, logical_layers, visit_starts

AMD_MODULE = "vllm.models.qwen3_5.amd.model"
BACKBONE_CLASS = "Qwen3_5Model"
NEEDS_INJECTION = "The Brevix learned injection path is required"
LAYER_COUNT = "Unexpected Brevix logical layer count"
NO_PIPELINE = "Pipeline parallelism is outside the looped-model adapters"
PARTIAL_MLP = "TP1 only: the last MLP output must be complete"


def run_loop(layers, hidden, residual, positions, loop, call, aux_layers=()):
    """Run the logical layers in order, entering the core at each of `loop.visit_starts`.

    `call(layer, positions, hidden, residual)` runs one layer and returns its
    (hidden, residual); `loop` holds the buffers (`initial_state`,
    `injection_projection`, `injection_scale`, `injection_decay`,
    `ortho_eps`). Returns (hidden, residual, the streams entering the
    `aux_layers`).
    """
    from .lm_loop_native import token_positions

    write = None
    auxiliary = []
    for index, layer in enumerate(layers):
        if index in loop.visit_starts:
            stream = hidden if residual is None else hidden + residual
            if write is None:
                hidden, write = enter_first(stream, token_positions(positions), loop.injection_projection,
                                            loop.injection_scale, loop.injection_decay, loop.initial_state,
                                            loop.ortho_eps)
            else:
                hidden = enter_again(stream, write, loop.injection_decay, loop.ortho_eps)
            residual = None
        if index in aux_layers:
            auxiliary.append(hidden if residual is None else hidden + residual)
        hidden, residual = call(layer, positions, hidden, residual)
    return hidden, residual, auxiliary


class _KeptAsLoaded:
    """A quantisation method whose weight post-processing is done by the first visit's layer."""

    def __init__(self, method):
        self._method = method

    def process_weights_after_loading(self, layer):
        pass

    def __getattr__(self, name):
        return getattr(self._method, name)


def _keep_repeated_linears_as_loaded(layers, layout):
    for index, first in enumerate(canonical(layout)):
        if index == first:
            continue
        for module in layers[index].modules():
            method = getattr(module, "quant_method", None)
            if method is not None and not isinstance(method, _KeptAsLoaded):
                module.quant_method = _KeptAsLoaded(method)


try:
    _amd = importlib.import_module(AMD_MODULE)
except ImportError:
    _amd = None


if _amd is not None:
    from vllm.distributed import get_pp_group, get_tensor_model_parallel_world_size

    from .lm_loop import attach_loop_buffers, text_model

    class AmdBrevixLoopBackbone(getattr(_amd, BACKBONE_CLASS)):
        """The ROCm backbone running the loop's logical layers itself."""

        def forward(self, input_ids, positions, intermediate_tensors=None, inputs_embeds=None, **kwargs):
            if get_pp_group().world_size > 1:
                raise ValueError(NO_PIPELINE)
            if not self.loop_shared:
                # after the weight processing: the repeated visits point at the processed tensors
                share_repeated_visits(self.layers, self.loop_layout)
                self.loop_shared = True
            hidden = self.embed_input_ids(input_ids) if inputs_embeds is None else inputs_embeds

            def call(layer, positions, hidden, residual):
                return layer(positions=positions, hidden_states=hidden, residual=residual)

            hidden, residual, auxiliary = run_loop(self.layers, hidden, None, positions, self, call,
                                                   getattr(self, "aux_hidden_state_layers", ()))
            if get_tensor_model_parallel_world_size() != 1:
                raise ValueError(PARTIAL_MLP)
            hidden, _ = self.norm(hidden, residual)
            return (hidden, auxiliary) if auxiliary else hidden

    class TunewickAmdBrevixLoop2(_amd.Qwen3_5ForConditionalGeneration):
        """vLLM's ROCm Qwen3.5 with `AmdBrevixLoopBackbone` as its backbone."""

        def __init__(self, *, vllm_config, prefix=""):
            original = getattr(_amd, BACKBONE_CLASS)
            setattr(_amd, BACKBONE_CLASS, AmdBrevixLoopBackbone)
            try:
                super().__init__(vllm_config=vllm_config, prefix=prefix)
            finally:
                setattr(_amd, BACKBONE_CLASS, original)
            config = vllm_config.model_config.hf_config
            backbone = text_model(self)
            layers = backbone.layers
            depth = check_one_gpu(backbone, len(layers))
            if depth_of(len(layers)) != depth or len(layers) != 16 + 8 * depth:
                raise ValueError(LAYER_COUNT)
            layout = logical_layers(depth)
            share_repeated_visits(layers, layout, buffers=False)
            _keep_repeated_linears_as_loaded(layers, layout)
            path = getattr(config, "tunewick_loop_injection_path", None)
            if not path:
                raise ValueError(NEEDS_INJECTION)
            attach_loop_buffers(backbone, vllm_config.model_config.max_model_len, config.text_config.hidden_size,
                                vllm_config.model_config.dtype, next(backbone.parameters()).device, path)
            backbone.visit_starts = set(visit_starts(depth))
            backbone.loop_depth = depth
            backbone.loop_layout = layout
            backbone.loop_shared = False
            self.loop_layout = layout

        def load_weights(self, weights):
            from ....lora import brevix_weights
            from .lm_loop import canonical_names

            return super().load_weights(canonical_names(brevix_weights(weights), self.loop_layout))
