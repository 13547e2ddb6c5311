"""The ROCm backbone's loop on plain PyTorch: running the logical layers with the stream split into hidden
states and residual gives what the Transformers runtime's looped model computes, auxiliary states included."""

from types import SimpleNamespace

import torch

from tunewick.backend.pytorch.vllm_runtime.lm_loop_rocm import run_loop
from tunewick.backend.pytorch.lm_transformers import load_looped_model

IDS = [12, 7, 300, 44, 5, 91, 260, 18, 3]


def test_the_loop_over_split_streams_is_the_looped_models(random_models):
    model, _ = load_looped_model(random_models / "lm", "cpu", "float32", context=32, depth=2)
    layers = [layer.layer if type(layer).__name__ == "Boundary" else layer for layer in model.model.layers]
    ids = torch.tensor([IDS])
    positions = torch.arange(len(IDS))
    seen = {}
    hooks = [model.model.norm.register_forward_pre_hook(lambda module, args: seen.__setitem__("final", args[0]))]
    for index in (1, 30):
        hooks.append(model.model.layers[index].register_forward_pre_hook(
            lambda module, args, index=index: seen.__setitem__(index, args[0])))
    with torch.inference_mode():
        model(input_ids=ids, position_ids=positions[None])
        for hook in hooks:
            hook.remove()
        hidden = model.model.embed_tokens(ids)
        rotary = model.model.rotary_emb(hidden, positions[None])
        generator = torch.Generator().manual_seed(0)

        def call(layer, positions, hidden, residual):
            stream = hidden if residual is None else hidden + residual
            out = layer(stream, position_embeddings=rotary, causal=True)
            # vLLM's layers hand on part of the stream as a residual still to be added
            residual = torch.randn(out.shape, generator=generator)
            return out - residual, residual

        injection = model.injection
        loop = SimpleNamespace(visit_starts={8, 16}, injection_projection=injection.projection,
                               injection_scale=injection.scale, injection_decay=injection.decay,
                               initial_state=injection.initial_state, ortho_eps=injection.ortho_eps)
        hidden, residual, auxiliary = run_loop(layers, hidden, None, positions, loop, call, aux_layers={1, 30})
    # the split's own rounding, grown over a random model's 32 visits, stays near 1e-3; a visit entered
    # from the wrong part of the stream is off by whole units
    assert torch.allclose(hidden + residual, seen["final"], atol=1e-2, rtol=0)
    assert len(auxiliary) == 2
    assert torch.allclose(auxiliary[0], seen[1], atol=1e-5) and torch.allclose(auxiliary[1], seen[30], atol=1e-2)


def test_without_the_fused_backbone_the_rocm_class_is_not_defined():
    import importlib.util

    from tunewick.backend.pytorch.vllm_runtime import lm_loop_rocm

    shipped = importlib.util.find_spec("vllm") is not None and importlib.util.find_spec(lm_loop_rocm.AMD_MODULE)
    assert hasattr(lm_loop_rocm, "TunewickAmdBrevixLoop2") == bool(shipped)
