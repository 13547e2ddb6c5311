"""The target model of speculative decoding: a model whose layer list is walked with one cache per entry.

`Target(model)` runs the model's own layers (`model.layers`, with
`model.model.embed_tokens` and `model.model.norm`) so that it can keep the
states after the tap layers, which the draft model reads; the fused tap
states of a call are those states side by side, [B, L, taps · width].
`verify_tap()` checks that walking the layer list gives the model's own
output.

`_capture_linear(caches)` is the verify mode of the linear-attention
layers: inside it a forward keeps, for each such layer, its input, its mask
and its cache's slots before the call (`LinearInput`), so that a caller can
run the layer again from there over any prefix of the verified positions.
"""

from contextlib import contextmanager

import mlx.core as mx
import numpy as np
from mlx_lm.models.base import create_attention_mask, create_ssm_mask
from mlx_lm.models.cache import make_prompt_cache


class LinearInput:
    def __init__(self, layer, cache, inputs, mask):
        self.layer, self.cache, self.inputs, self.mask = layer, cache, inputs, mask
        self.before = list(cache.state)


class Target:
    def __init__(self, model, taps=(0,)):
        self.model = model
        self.taps = list(taps)
        self.caches = None
        self._linear = None

    def make_caches(self):
        return make_prompt_cache(self.model)

    def forward(self, ids, caches, taps=None):
        """(logits [B, L, V], fused tap states [B, L, taps · width]) of ids [B, L] after the caches."""
        taps = self.taps if taps is None else taps
        inner = self.model.model
        h = inner.embed_tokens(ids)
        layers = self.model.layers
        attention = next((c for layer, c in zip(layers, caches) if not layer.is_linear), None)
        linear = next((c for layer, c in zip(layers, caches) if layer.is_linear), None)
        full_mask, ssm_mask = create_attention_mask(h, attention), create_ssm_mask(h, linear)
        kept = {}
        for index, (layer, cache) in enumerate(zip(layers, caches)):
            if layer.is_linear and self._linear is not None:
                self._linear.append(LinearInput(layer, cache, h, ssm_mask))
            h = layer(h, ssm_mask if layer.is_linear else full_mask, cache)
            if index in taps:
                kept[index] = h
        missing = [index for index in taps if index not in kept]
        if missing:
            raise ValueError(f"the target has no layer {missing[0]} to tap ({len(layers)} layers)")
        logits = inner.embed_tokens.as_linear(inner.norm(h))
        return logits, mx.concatenate([kept[index] for index in taps], axis=-1)

    def verify_tap(self):
        """Walking the layer list must give the model's own scores (one short probe)."""
        ids = mx.array([[0, 1]], mx.int32)
        walked, _ = self.forward(ids, self.make_caches(), taps=[len(self.model.layers) - 1])
        own = self.model(ids, self.make_caches())
        if not np.allclose(np.array(walked.astype(mx.float32)), np.array(own.astype(mx.float32)), atol=1e-3):
            raise ValueError("the target's layer list does not reproduce its own forward; it cannot be tapped")

    def _prefill_tapped(self, prompt):
        """Fresh caches for one request and (logits [1, L, V], fused taps [1, L, F]) of its prompt."""
        self.caches = self.make_caches()
        return self.forward(mx.array([list(prompt)], mx.int32), self.caches)

    def reset_spec(self):
        """Forget the single request's caches."""
        self.caches = None

    @contextmanager
    def _capture_linear(self, caches):
        self._linear = linear = []
        try:
            yield linear
        finally:
            self._linear = None
