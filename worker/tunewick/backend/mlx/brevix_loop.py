"""The product's looped language model as an mlx-lm model file.

The MLX runtime hands mlx-lm's loader this file's path as the configuration
override `model_file`, and the checkpoint folder as `checkpoint`: the
checkpoint holds the weights of a stock Qwen3.5 model of 24 physical layers,
and the loop is built here. After loading, the model's layer list holds one
entry per logical visit: layers 0-7, then the core 8-15 once per loop
depth, then 16-23 (16 + 8 · depth entries). Visits of the core are the same
layer objects, so the weights exist once; any runtime that walks the layer
list with one cache per entry (mlx-lm's generation, the speculative
runtime) runs the loop without knowing of it. An expanded model is never
saved: its parameter tree lists the shared layers once per visit.

Two wrappers carry the loop, both passing every other attribute to the
layer they wrap:
- `PositionTap` on the first full-attention layer of the first eight
  records `start`, the position of the call's first token (its cache's
  offset: an integer, or one per row of a batch);
- `Boundary` in front of core layer 8 on every visit: the first visit
  computes the write (h · Pᵀ) · scale and starts from the position table's
  rows start … start + length − 1; a later visit starts from h and reuses
  that write. The state decays, loses its component along the write under
  orthogonal injection, and the core layer runs on state + write.

`Head` wraps the tied embedding table so that a stage can restrict what the
model scores (`Model.set_head`).

mlx-lm runs this file by its path, outside the package, so its imports of
the worker are absolute.
"""

import math
from dataclasses import dataclass
from pathlib import Path

import mlx.core as mx
import mlx.nn as nn
import numpy as np
from mlx_lm.models import qwen3_5

from tunewick.backend.mlx import lora
from tunewick.lm import loop_config

PHYSICAL_LAYERS = 24
PRELUDE = range(0, 8)
CORE = range(8, 16)
CONTEXT = 24576


@dataclass
class ModelArgs(qwen3_5.ModelArgs):
    # the folder that holds loop/
    checkpoint: str = ""


def bfloat16_values(values):
    """float32 values rounded to the nearest bfloat16 (ties to even), as float32."""
    words = np.ascontiguousarray(values, np.float32).view(np.uint32)
    rounded = (words + np.uint32(0x7FFF) + ((words >> np.uint32(16)) & np.uint32(1))) & np.uint32(0xFFFF0000)
    return rounded.view(np.float32)


def _bfloat16(x):
    # Rounded by value, not by a cast: every runtime of the loop holds these constants rounded to
    # bfloat16, and a cast that keeps the float32 values would let the loop drift from theirs.
    return mx.array(bfloat16_values(np.asarray(x.astype(mx.float32)))).astype(mx.bfloat16)


def _table(folder, context, width):
    path = folder / "initial_state.safetensors"
    if path.is_file():
        table = mx.load(str(path))["initial_state"]
        loop_config.check_table(table.shape, context, width)
        return _bfloat16(table)
    return mx.array(bfloat16_values(loop_config.initial_state_values(context, width))).astype(mx.bfloat16)


class _Loop:
    """The loop's constants, computed once and evaluated, and what one forward hands from layer to layer."""

    def __init__(self, folder, width, context=CONTEXT):
        folder = Path(folder)
        path = folder / "weights.safetensors"
        if not path.is_file():
            raise ValueError(f"the loop's injection weights are missing: {path}")
        weights = mx.load(str(path))
        loop_config.check_injection(path, {name: value.shape for name, value in weights.items()},
                                    lambda: all(bool(mx.isfinite(value).all()) for value in weights.values()), width)
        self.projection = _bfloat16(weights["projection.weight"])
        step = nn.softplus(weights["dt_bias"].astype(mx.float32))
        self.scale = _bfloat16(step)
        self.decay = _bfloat16(mx.exp(-step * mx.exp(weights["log_a"].astype(mx.float32))))
        self.table = _table(folder, context, width)
        self.epsilon = loop_config.ortho_epsilon(folder)
        self.start = 0
        self.write = None
        mx.eval(self.projection, self.scale, self.decay, self.table)

    def rows(self, length):
        """The table's rows of this call's positions: [1 or batch, length, width]."""
        if isinstance(self.start, mx.array) and self.start.ndim:
            positions = self.start.astype(mx.int32)[:, None] + mx.arange(length)[None, :]
            return self.table[positions]
        start = int(self.start)
        return self.table[start:start + length][None]


class _Wrapped(nn.Module):
    """A layer of the list with something of the loop around it; other attributes are the layer's."""

    def __init__(self, layer, loop):
        super().__init__()
        self.layer = layer
        self._loop = loop

    def __getattr__(self, name):
        inner = dict.get(self, "layer")
        if name in self or inner is None:
            return super().__getattr__(name)
        return getattr(inner, name)


class PositionTap(_Wrapped):
    def __call__(self, x, mask=None, cache=None):
        self._loop.start = 0 if cache is None else cache.offset
        return self.layer(x, mask, cache)


class Boundary(_Wrapped):
    def __init__(self, layer, loop, first):
        super().__init__(layer, loop)
        self._first = first

    def __call__(self, h, mask=None, cache=None):
        # h [batch, length, width]
        loop = self._loop
        if self._first:
            loop.write = (h @ loop.projection.T) * loop.scale
            state = loop.rows(h.shape[1])
        else:
            state = h
        retained = state * loop.decay
        if loop.epsilon is not None:
            kept, write = retained.astype(mx.float32), loop.write.astype(mx.float32)
            along = (kept * write).sum(-1, keepdims=True) / ((write * write).sum(-1, keepdims=True) + loop.epsilon)
            retained = (kept - along * write).astype(retained.dtype)
        return self.layer(retained + loop.write, mask, cache)


class Head(nn.Module):
    """The tied embedding table, scoring either all of it, only allowed rows, or all but a blocked range."""

    def __init__(self, embedding):
        super().__init__()
        self.embedding = embedding
        self._allowed = None
        self._block = None
        self._scored = None

    @property
    def scored(self):
        """The last output over the allowed rows only [..., number of allowed ids], in sorted id order."""
        return self._scored

    def __getattr__(self, name):
        inner = dict.get(self, "embedding")
        if name in self or inner is None:
            return super().__getattr__(name)
        return getattr(inner, name)

    def __call__(self, ids):
        return self.embedding(ids)

    def restrict(self, allow=None, block=None):
        self._allowed = self._block = None
        self._scored = None
        if allow is not None:
            ids = mx.array(sorted(int(token) for token in allow), mx.int32)
            table = self.embedding
            if isinstance(table, nn.QuantizedEmbedding):
                rows = (table.weight[ids], table.scales[ids], table.biases[ids])
            else:
                rows = (table.weight[ids],)
            mx.eval(ids, *rows)
            self._allowed = (ids, rows)
        elif block is not None:
            first, last = (int(value) for value in block)
            vocabulary = self.embedding.weight.shape[0]
            index = mx.arange(vocabulary)
            self._block = mx.where((index >= first) & (index <= last), -math.inf, 0.0).astype(mx.float32)
            mx.eval(self._block)

    def as_linear(self, x):
        if self._allowed is None:
            out = self.embedding.as_linear(x)
            return out if self._block is None else out.astype(mx.float32) + self._block
        ids, rows = self._allowed
        table = self.embedding
        if len(rows) == 3:
            scored = mx.quantized_matmul(x, *rows, transpose=True, group_size=table.group_size, bits=table.bits)
        else:
            scored = x @ rows[0].T
        self._scored = scored
        full = mx.full(scored.shape[:-1] + (table.weight.shape[0],), -math.inf, scored.dtype)
        full[..., ids] = scored
        return full


class Model(qwen3_5.Model):
    def load_weights(self, weights, strict=True):
        super().load_weights(weights, strict)
        lora.brevix(self.model)
        self._expand()
        return self

    def _expand(self):
        physical = list(self.model.layers)
        if len(physical) != PHYSICAL_LAYERS:
            raise ValueError(f"the Brevix loop needs the 24-layer Qwen3.5 checkpoint, not {len(physical)} layers")
        if not self.args.checkpoint:
            raise ValueError("the Brevix loop needs the checkpoint folder (model override `checkpoint`)")
        depth = loop_config.loop_depth()
        loop = _Loop(Path(self.args.checkpoint) / "loop", self.text.hidden_size)
        tapped = next((index for index in PRELUDE if not physical[index].is_linear), None)
        if tapped is None:
            raise ValueError("the Brevix loop needs a full-attention layer among layers 0-7")
        layers = [PositionTap(layer, loop) if index == tapped else layer
                  for index, layer in enumerate(physical[:len(PRELUDE)])]
        for visit in range(depth):
            layers.append(Boundary(physical[CORE[0]], loop, first=visit == 0))
            layers.extend(physical[CORE[1]:CORE[-1] + 1])
        layers.extend(physical[CORE[-1] + 1:])
        self._loop = loop
        self.model.layers = layers
        self.model.embed_tokens = Head(self.model.embed_tokens)

    def set_head(self, allow=None, block=None):
        """Score only the `allow` ids, or every id but the inclusive range `block`; neither: everything."""
        self.model.embed_tokens.restrict(allow, block)
