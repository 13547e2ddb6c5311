"""The captured-graph runtime of the product's looped language model.

Modules: `runner` (the one exported class), `state` (fixed-address caches),
`model` (the looped backbone and its loader), `quant` (packed projections),
`gdn` and `attention` (the sequence mixers), `layers` (norms, MLP, rotary
tables and the fused elementwise kernels), `riduve` and `speculative` (the
draft model and its rounds).
"""

from .runner import NanoVLLMRunner

__all__ = ["NanoVLLMRunner"]
