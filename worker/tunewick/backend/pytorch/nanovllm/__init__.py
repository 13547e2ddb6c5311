"""The captured-graph runtime of the product's looped language model.

Modules: `runner` (the one exported class), `state` (fixed-address caches),
`model` (the looped backbone and its loader), `quant` (packed projections),
`gdn` and `attention` (the sequence mixers), `layers` (norms, MLP, rotary
tables and the fused elementwise kernels), `penalty` (the window repetition
penalty's kernel), `riduve` and `speculative` (the draft model and its
rounds).

The class is looked up on first use, so that walking the worker package
imports no framework.
"""

__all__ = ["NanoVLLMRunner"]


def __getattr__(name):
    if name == "NanoVLLMRunner":
        from .runner import NanoVLLMRunner

        return NanoVLLMRunner
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
