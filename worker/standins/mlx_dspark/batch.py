"""Decoding several requests together: row caches, the padded draft context and the per-row tracker.

- `BatchCache`: attention keys and values of B rows [B, H, S, D], row r
  holding `lengths[r]` positions; a call writes each row's new positions
  after its own, and `make_mask` lets each row see only its own. Rows are
  trimmed one by one (`trim_rows`) and dropped (`keep_rows`).
- `_merge_row_caches(rows)`: the per-layer batch caches of requests that
  were prefilled alone.
- `batched_forward(target, ids, caches)`: one target call over [B, L].
- `_batched_ctx(contexts)` and `_ctx_block_mask(lengths, width)`: the rows'
  draft contexts padded to one length, and the mask that hides the padding
  (a block sees its row's context and its anchor).
- `_RowTracker`: one request's generated tokens, ended by an end-of-sequence
  id, a stop string or the limit.
"""

from dataclasses import dataclass, field

import mlx.core as mx
import numpy as np
from mlx_lm.models.cache import ArraysCache, KVCache


@dataclass
class GenerationResult:
    finish_reason: str
    tokens: list = field(default_factory=list)


class BatchCache:
    def __init__(self, keys, values, lengths):
        self.keys, self.values = keys, values
        self.lengths = [int(length) for length in lengths]

    @classmethod
    def from_rows(cls, caches):
        longest = max(cache.offset for cache in caches)
        keys, values = [], []
        for cache in caches:
            k, v = cache.state
            pad = [(0, 0), (0, 0), (0, longest - cache.offset), (0, 0)]
            keys.append(mx.pad(k, pad))
            values.append(mx.pad(v, pad))
        return cls(mx.concatenate(keys, axis=0), mx.concatenate(values, axis=0), [c.offset for c in caches])

    @property
    def offset(self):
        return mx.array(self.lengths, mx.int32)

    def make_mask(self, length):
        """[B, 1, length, S] true where a row's query position sees a key (S: the longest row after the call)."""
        keys = max(self.lengths) + length
        limit = np.array(self.lengths)[:, None, None] + np.arange(length)[None, :, None]
        return mx.array((np.arange(keys)[None, None, :] <= limit)[:, None])

    def update_and_fetch(self, keys, values):
        length = keys.shape[2]
        needed = max(self.lengths) + length
        if needed > self.keys.shape[2]:
            grow = [(0, 0), (0, 0), (0, needed - self.keys.shape[2]), (0, 0)]
            self.keys, self.values = mx.pad(self.keys, grow), mx.pad(self.values, grow)
        for row, start in enumerate(self.lengths):
            self.keys[row:row + 1, :, start:start + length] = keys[row:row + 1]
            self.values[row:row + 1, :, start:start + length] = values[row:row + 1]
        self.lengths = [start + length for start in self.lengths]
        return self.keys[:, :, :needed], self.values[:, :, :needed]

    def trim_rows(self, counts):
        self.lengths = [length - int(count) for length, count in zip(self.lengths, counts)]

    def keep_rows(self, rows):
        index = mx.array(list(rows), mx.int32)
        self.keys, self.values = self.keys[index], self.values[index]
        self.lengths = [self.lengths[row] for row in rows]

    def is_trimmable(self):
        return True


def _merge_row_caches(rows):
    """Per layer, one cache for all rows: rows[r] is request r's list of caches."""
    merged = []
    for caches in zip(*rows):
        if isinstance(caches[0], KVCache):
            merged.append(BatchCache.from_rows(caches))
        else:
            joined = ArraysCache(len(caches[0].cache))
            for slot in range(len(caches[0].cache)):
                joined[slot] = mx.concatenate([cache[slot] for cache in caches], axis=0)
            merged.append(joined)
    return merged


def batched_forward(target, ids, caches, taps=None):
    """(logits [B, L, V], fused tap states [B, L, F]) of ids [B, L]."""
    return target.forward(ids, caches, taps)


def _batched_ctx(contexts):
    """(per layer (keys, values) [B, H, S, D] padded with zeros, lengths) of the rows' draft contexts."""
    lengths = [ctx[0].offset for ctx in contexts]
    longest = max(lengths)
    layers = []
    for per_row in zip(*contexts):
        keys, values = [], []
        for cache in per_row:
            k, v = cache.state
            pad = [(0, 0), (0, 0), (0, longest - cache.offset), (0, 0)]
            keys.append(mx.pad(k, pad))
            values.append(mx.pad(v, pad))
        layers.append((mx.concatenate(keys, axis=0), mx.concatenate(values, axis=0)))
    return layers, lengths


def _ctx_block_mask(lengths, width):
    """[B, 1, width, S + 1] true for a row's own context positions and the anchor (the last key)."""
    longest = max(lengths)
    seen = np.arange(longest + 1)[None, :] < np.array(lengths)[:, None]
    seen[:, longest] = True
    return mx.array(np.broadcast_to(seen[:, None, None, :], (len(lengths), 1, width, longest + 1)).copy())


class _RowTracker:
    def __init__(self, tokenizer, limit, stops=()):
        self.tokenizer = tokenizer
        self.limit = int(limit)
        self.stops = [stop for stop in (stops or ()) if stop]
        self.eos = set(getattr(tokenizer, "eos_token_ids", ()) or ())
        self.tokens = []
        self.finish_reason = None

    @property
    def finished(self):
        return self.finish_reason is not None

    def _stopped(self):
        # a stop string of n characters ends within the last n tokens (every token is a character or more)
        longest = max(len(stop) for stop in self.stops)
        tail = self.tokenizer.decode(self.tokens[-(longest + 4):])
        return any(stop in tail for stop in self.stops)

    def add(self, tokens):
        """Append tokens until the request ends; the tokens appended."""
        appended = []
        for token in tokens:
            if self.finished:
                break
            token = int(token)
            self.tokens.append(token)
            appended.append(token)
            if token in self.eos or (self.stops and self._stopped()):
                self.finish_reason = "stop"
            elif len(self.tokens) >= self.limit:
                self.finish_reason = "length"
        return appended

    def result(self):
        return GenerationResult(self.finish_reason or "length", list(self.tokens))
