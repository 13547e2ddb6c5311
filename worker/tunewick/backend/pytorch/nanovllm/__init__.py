"""The captured-graph runtime of the product's looped language model.

Modules, each importing only modules named after it: `runner` (the one
exported class), `speculative` and `riduve` (the draft rounds and the draft
model), `model` (the looped backbone and its loader), `gdn` and `attention`
(the sequence mixers), `layers` (norms, MLP, rotary tables and the fused
elementwise kernels), `quant` (packed projections), `linear` (plain
projections around a given weight), `state` (fixed-address caches),
`penalty` (the window repetition penalty's kernel) and `support` (what the
kernels need of the machine).

The class is looked up on first use, so that walking the worker package
imports no framework.
"""

__all__ = ["NanoVLLMRunner"]


def __getattr__(name):
    if name == "NanoVLLMRunner":
        from .runner import NanoVLLMRunner

        return NanoVLLMRunner
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
