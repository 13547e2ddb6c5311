"""Stand-in for `mlx_lm.models.cache`: a key/value cache that grows in blocks of positions."""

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


def make_prompt_cache(model):
    return [KVCache() for _ in model.layers]
