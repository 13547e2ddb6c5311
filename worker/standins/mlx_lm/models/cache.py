"""Stand-in for `mlx_lm.models.cache`: the caches one model call per layer reads and extends.

- `KVCache`: keys and values [B, H, S, D] that grow in blocks of positions;
  `trim(n)` takes the last n positions back.
- `ArraysCache`: a fixed number of arrays (the gated delta net keeps its
  convolution columns in slot 0 and its recurrent state in slot 1).
- `make_prompt_cache(model)`: the model's own `make_cache()` when it has
  one (one cache per entry of its layer list), else a `KVCache` per layer.
"""

import mlx.core as mx


class KVCache:
    step = 256

    def __init__(self):
        self.keys = None
        self.values = None
        self.offset = 0

    def update_and_fetch(self, keys, values):
        """Appends [B, H, L, D] keys and values; returns everything held so far."""
        previous = self.offset
        needed = previous + keys.shape[2]
        if self.keys is None or needed > self.keys.shape[2]:
            blocks = (needed + self.step - 1) // self.step * self.step
            grown_keys = mx.zeros(keys.shape[:2] + (blocks, keys.shape[3]), keys.dtype)
            grown_values = mx.zeros(values.shape[:2] + (blocks, values.shape[3]), values.dtype)
            if self.keys is not None:
                grown_keys[:, :, :previous] = self.keys[:, :, :previous]
                grown_values[:, :, :previous] = self.values[:, :, :previous]
            self.keys, self.values = grown_keys, grown_values
        self.keys[:, :, previous:needed] = keys
        self.values[:, :, previous:needed] = values
        self.offset = needed
        return self.keys[:, :, :needed], self.values[:, :, :needed]

    @property
    def state(self):
        return self.keys[:, :, :self.offset], self.values[:, :, :self.offset]

    def is_trimmable(self):
        return True

    def trim(self, n):
        """Forget the last n positions; how many were forgotten."""
        n = min(self.offset, int(n))
        self.offset -= n
        return n


class ArraysCache:
    def __init__(self, size):
        self.cache = [None] * size

    def __getitem__(self, index):
        return self.cache[index]

    def __setitem__(self, index, value):
        self.cache[index] = value

    @property
    def state(self):
        return self.cache

    def is_trimmable(self):
        return False


def make_prompt_cache(model):
    if hasattr(model, "make_cache"):
        return model.make_cache()
    return [KVCache() for _ in model.layers]
