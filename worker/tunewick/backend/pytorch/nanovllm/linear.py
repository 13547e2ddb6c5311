"""Plain bias-free projections built around a weight the caller already holds.

The lowest layer of the runtime's modules: the packed projections fall back
to it on a machine without Triton, and the merged projections of the
backbone are made of it, so it imports none of them.
"""

from torch import nn


def merged(weight):
    """A bias-free linear layer holding this weight, on its device and dtype."""
    layer = nn.Linear(weight.shape[1], weight.shape[0], bias=False, device="meta", dtype=weight.dtype)
    layer.weight = nn.Parameter(weight, requires_grad=False)
    return layer
