"""A local LoRA adapter on MLX: merged into weight maps, or beside a pre-quantised layer.

The adapter is the one the worker configured (`tunewick.lora.read`, keyed
by the model's own weight names). Every target is looked up and its shape
checked before the first weight changes, so a refused adapter leaves the
model as it was loaded.

- `merge(model, weights)`: W + factor · b · a in float32, cast back to W's
  type and evaluated at once, so that no second full set of weights stays in
  the graph; before any quantisation.
- `AdaptedLinear(base, pair)`: a quantised layer keeps its packed weights and
  scales and gains the low-rank path.
- `brevix(tower)`: the product language model's physical layers
  (`layers.<index>.<block>.<projection>.weight`).
"""

import re

import mlx.core as mx
import mlx.nn as nn

from ... import lora

_BREVIX = re.compile(r"layers\.(?P<index>\d+)\.(?P<block>\w+)\.(?P<projection>\w+)\.weight")


def _merged(weight, pair):
    delta = pair.factor * (pair.b.astype(mx.float32) @ pair.a.astype(mx.float32))
    value = (weight.astype(mx.float32) + delta).astype(weight.dtype)
    mx.eval(value)
    return value


def merge(model, weights):
    """The weight map (`Weights` or name -> array) with the adapter merged; unchanged without one."""
    table = weights.w if hasattr(weights, "w") else weights
    pairs = lora.read(model, "mlx")
    for name, pair in pairs.items():
        if name not in table:
            raise ValueError(f"{model} has no LoRA target {name}")
        pair.check(name, table[name].shape)
    for name, pair in pairs.items():
        table[name] = _merged(table[name], pair)
    return weights


class AdaptedLinear(nn.Module):
    """base(x) + (x · aᵀ) · (factor · b)ᵀ, the pair in the scales' type."""

    def __init__(self, base, pair):
        super().__init__()
        self.base = base
        kind = base.scales.dtype
        self.a = pair.a.astype(kind)
        self.b = (pair.factor * pair.b.astype(mx.float32)).astype(kind)

    def __call__(self, x):
        return self.base(x) + (x @ self.a.T) @ self.b.T


def _target(tower, name):
    match = _BREVIX.fullmatch(name)
    if match is None:
        return None
    index = int(match.group("index"))
    if index >= len(tower.layers):
        return None
    block = getattr(tower.layers[index], match.group("block"), None)
    layer = getattr(block, match.group("projection"), None) if isinstance(block, nn.Module) else None
    if not isinstance(layer, (nn.Linear, nn.QuantizedLinear)):
        return None
    return block, match.group("projection"), layer


def brevix(tower):
    """The product language model's tower with the configured adapter applied."""
    pairs = lora.read("brevix", "mlx")
    planned = []
    for name, pair in pairs.items():
        found = _target(tower, name)
        if found is None:
            raise ValueError(f"Brevix has no LoRA target {name}")
        block, projection, layer = found
        if isinstance(layer, nn.QuantizedLinear):
            pair.check(name, (layer.scales.shape[0], layer.scales.shape[1] * layer.group_size))
        else:
            pair.check(name, layer.weight.shape)
        planned.append((block, projection, layer, pair))
    for block, projection, layer, pair in planned:
        if isinstance(layer, nn.QuantizedLinear):
            setattr(block, projection, AdaptedLinear(layer, pair))
        else:
            layer.weight = _merged(layer.weight, pair)
    return tower
