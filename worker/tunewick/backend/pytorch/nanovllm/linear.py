"""Plain bias-free projections built around a weight the caller already holds.

The lowest layer of the runtime's modules: the packed projections fall back
to it on a machine without Triton, and the merged projections of the
backbone are made of it, so it imports none of them.
"""

import torch
import torch.nn.functional as F
from torch import nn


def merged(weight):
    """A bias-free linear layer holding this weight, on its device and dtype."""
    layer = nn.Linear(weight.shape[1], weight.shape[0], bias=False, device="meta", dtype=weight.dtype)
    layer.weight = nn.Parameter(weight, requires_grad=False)
    return layer


class RowLinear(nn.Module):
    """A bias-free projection that multiplies a single row as a matrix-vector product.

    On the CPU a one-row matrix product goes through the general matrix
    routine, which for one row costs two to five times the matrix-vector
    routine on the same weight (the head's 32,770 rows: about 1 ms against
    0.2 ms), and a decode step is one row through every projection.
    """

    def __init__(self, weight):
        super().__init__()
        self.weight = nn.Parameter(weight, requires_grad=False)

    def forward(self, x):
        return row_product(x, self.weight)


def as_rows(model):
    """Every bias-free linear layer of `model` replaced by a `RowLinear` sharing its weight."""
    for path, module in list(model.named_modules()):
        if type(module) is nn.Linear and module.bias is None:
            parent, _, child = path.rpartition(".")
            setattr(model.get_submodule(parent) if parent else model, child, RowLinear(module.weight))
    return model


def row_product(x, weight):
    """x [..., in] times weight [out, in] transposed, as `RowLinear` multiplies it."""
    if x.numel() == x.shape[-1]:
        return torch.mv(weight, x.reshape(-1)).view(*x.shape[:-1], -1)
    return F.linear(x, weight)
