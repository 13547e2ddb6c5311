"""What the package's sampling sites share: truncation, draws, top-k values and the penalizer.

The sites (`generate`'s plain steps and accept test, `draft`'s block
sampler) read `truncate_probs` from their own module at call time.
"""

import mlx.core as mx
import numpy as np


def truncate_probs(probs, top_p=1.0, top_k=0):
    """Rows [..., V] cut to their `top_k` largest entries, then to the smallest head of mass `top_p`, renormalised."""
    size = probs.shape[-1]
    values = np.array(probs, dtype=np.float32)
    if top_k and 0 < top_k < size:
        threshold = np.sort(values, axis=-1)[..., size - top_k][..., None]
        values = np.where(values >= threshold, values, 0.0)
    if top_p is not None and top_p < 1.0:
        order = np.argsort(-values, axis=-1, kind="stable")
        ordered = np.take_along_axis(values, order, axis=-1)
        before = np.cumsum(ordered, axis=-1) - ordered
        keep = before < top_p * ordered.sum(-1, keepdims=True)
        kept = np.zeros_like(values)
        np.put_along_axis(kept, order, np.where(keep, ordered, 0.0), axis=-1)
        values = kept
    return mx.array(values / np.maximum(values.sum(-1, keepdims=True), 1e-12), probs.dtype)


def probabilities(logits, temperature):
    return mx.softmax(logits.astype(mx.float32) / max(float(temperature), 1e-5), axis=-1)


def sample_probs(probs):
    """One index drawn from each row of `probs` [rows, V] (rows need not sum to 1), int32 [rows]."""
    rows = probs.astype(mx.float32)
    draws = mx.random.uniform(shape=(rows.shape[0], 1))
    running = mx.cumsum(rows, axis=-1)
    index = (running < draws * running[:, -1:]).astype(mx.int32).sum(axis=-1)
    return mx.minimum(index, rows.shape[-1] - 1).astype(mx.int32)


def top_k_values(x, k):
    """The k largest values of each row, unsorted."""
    return mx.topk(x, k, axis=-1)


class Penalizer:
    """Presence and frequency penalties over the generated tokens, on the host.

    `apply(logits, prefix)` subtracts, for rows [n, V] where row i follows the
    committed tokens and the first i tokens of `prefix`, presence for every
    token seen and frequency times its count.
    """

    def __init__(self, presence_penalty=0.0, frequency_penalty=0.0):
        self.presence_penalty = float(presence_penalty)
        self.frequency_penalty = float(frequency_penalty)
        self.counts = {}

    @property
    def active(self):
        return self.presence_penalty != 0.0 or self.frequency_penalty != 0.0

    def add(self, tokens):
        for token in tokens:
            self.counts[int(token)] = self.counts.get(int(token), 0) + 1

    def block_penalty(self, rows, vocabulary, prefix=()):
        penalty = np.zeros((rows, vocabulary), np.float32)
        counts = dict(self.counts)
        prefix = [int(token) for token in np.array(prefix).reshape(-1)] if len(prefix) else []
        for row in range(rows):
            if row:
                token = prefix[row - 1]
                counts[token] = counts.get(token, 0) + 1
            for token, count in counts.items():
                if 0 <= token < vocabulary:
                    penalty[row, token] = self.presence_penalty + self.frequency_penalty * count
        return mx.array(penalty)

    def apply(self, logits, prefix=()):
        if not self.active:
            return logits
        return logits.astype(mx.float32) - self.block_penalty(logits.shape[0], logits.shape[-1], prefix)
