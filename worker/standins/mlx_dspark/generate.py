"""Single-request speculative generation with the RIduve draft model.

A round drafts up to `max_draft_tokens` tokens with the draft model, runs
the target once over the anchor and the drafts (keeping each
linear-attention layer's input and cache from before), accepts each drafted token with
probability min(1, p / q) and draws the token after the accepted ones from
the residual max(0, p − q) (or from p when every draft passed), so that the
output follows the target's truncated distribution p. Then it commits:
attention caches give back the rejected tail, each linear-attention layer
runs again from its earlier cache over the kept prefix when drafts were
rejected, and the draft context gains the
tapped states of the kept positions.

The sampling sites read `truncate_probs`, `Penalizer` and `accept_sampled`
from this module at call time.
"""

import time

import mlx.core as mx
import numpy as np
from mlx_lm.models.cache import ArraysCache

from .batch import _RowTracker
from .sampling import Penalizer, probabilities, sample_probs, truncate_probs


class Streamer:
    """Receives all tokens accepted so far after every commit; `stopped` ends the generation."""

    stopped = False

    def put(self, tokens):
        pass


def accept_sampled(logits, drafted, q, temperature, top_k, top_p, penalizer=None):
    """(accepted, next index) of one round: logits [n + 1, V] of the target after the anchor and each draft,
    drafted [n] indices into those rows, q [n, V] the draft's distributions."""
    if penalizer is not None and penalizer.active:
        logits = penalizer.apply(logits, drafted)
    p = truncate_probs(probabilities(logits, temperature), top_p, top_k)
    count = int(drafted.size)
    accepted = 0
    if count:
        draws = np.array(mx.random.uniform(shape=(count,)))
        rows = mx.arange(count)
        target = np.array(p[rows, drafted]).astype(np.float64)
        proposed = np.array(q[rows, drafted]).astype(np.float64)
        passed = draws < np.minimum(1.0, target / np.maximum(proposed, 1e-9))
        while accepted < count and passed[accepted]:
            accepted += 1
    if accepted < count:
        residual = mx.maximum(p[accepted] - q[accepted], 0.0)
        following = sample_probs((residual / mx.maximum(residual.sum(), 1e-9))[None])
    else:
        following = sample_probs(p[accepted][None])
    return accepted, int(following[0])


def commit_linear(linear, keep):
    """Every captured linear-attention cache as after the first keep[0] verified positions (one row)."""
    (count,) = keep
    for item in linear:
        if count >= item.inputs.shape[1]:
            continue
        partial = ArraysCache(len(item.before))
        for slot, value in enumerate(item.before):
            partial[slot] = value
        item.layer(item.inputs[:, :count], None if item.mask is None else item.mask[:, :count], partial)
        for slot, value in enumerate(partial.state):
            item.cache[slot] = value


def _plain_step(logits, penalizer, temperature, top_k, top_p):
    if penalizer is not None and penalizer.active:
        logits = penalizer.apply(logits)
    return int(sample_probs(truncate_probs(probabilities(logits, temperature), top_p, top_k))[0])


def speculative_generate(target, tokenizer, drafter, prompt, *, max_draft_tokens=4, num_lookup=0,
                         max_new_tokens=256, seed=0, stop=(), streamer=None, temperature=1.0, top_k=0, top_p=1.0,
                         presence_penalty=0.0, frequency_penalty=0.0):
    """A GenerationResult of one prompt; the drafter proposes at most `max_draft_tokens` per round (at least one)."""
    if num_lookup:
        raise ValueError("prompt-lookup drafts are not part of this package")
    mx.random.seed(int(seed))
    started = time.monotonic()
    count = max(1, min(int(max_draft_tokens), drafter.max_draft))
    penalizer = Penalizer(presence_penalty, frequency_penalty)
    tracker = _RowTracker(tokenizer, max_new_tokens, stop)
    taps = list(drafter.config.target_layer_ids)
    target.taps = taps
    logits, fused = target._prefill_tapped(prompt)
    caches = target.caches
    vocabulary = logits.shape[-1]
    ctx = drafter.make_ctx_cache()
    drafter.update_context(ctx, fused)
    committed = [_plain_step(logits[0, -1:], penalizer, temperature, top_k, top_p)]
    while True:
        penalizer.add(committed)
        tracker.add(committed)
        if streamer is not None:
            streamer.put(list(tracker.tokens))
        if tracker.finished or (streamer is not None and streamer.stopped):
            break
        anchor = tracker.tokens[-1]
        drafted, q = drafter.draft(ctx, anchor, count, temperature, top_k, top_p, vocabulary)
        with target._capture_linear(caches) as linear:
            logits, fused = target.forward(mx.concatenate([mx.array([anchor], mx.int32), drafted])[None], caches)
        accepted, following = accept_sampled(logits[0], drafted, q, temperature, top_k, top_p, penalizer)
        rejected = count - accepted
        for cache in caches:
            if hasattr(cache, "trim"):
                cache.trim(rejected)
        commit_linear(linear, [accepted + 1])
        drafter.update_context(ctx, fused[:, :accepted + 1])
        committed = [int(token) for token in np.array(drafted[:accepted])] + [following]
    target.reset_spec()
    result = tracker.result()
    result.seconds = time.monotonic() - started
    return result
