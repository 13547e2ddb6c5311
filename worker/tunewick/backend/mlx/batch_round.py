"""A sampled speculative round for up to four requests at once on the looped hybrid model.

mlx-dspark batches only greedy decoding on attention-only models; this
module batches sampled rounds with the product's rule (`sampled_round`):
each prompt is prefilled alone, the rows' caches are merged, and every
round drafts for all rows in one draft forward (`draft_block`), verifies
all rows in one target forward, accepts per row (`accept`) and commits per
row. Reading the target's weights once for all rows is the gain; a row
that finishes leaves the batch at once and the others go on narrower.

Committing a row keeps accepted + 1 of its verified positions: attention
caches give back the rest. A linear-attention layer cannot give back
positions, so the verify forward (walked here, layer by layer) keeps each
such layer's input and its cache as it was before; when a row keeps fewer
positions than were verified, the layers run again from those caches over
the kept prefix. Rows that keep every position keep the advanced cache.

Threading: runs on the language-model process's decoding thread, whose
random generator it seeds.
"""

import time

import mlx.core as mx
import numpy as np

from . import sampled_round


def _probabilities(scores, temperature):
    return mx.softmax(scores.astype(mx.float32) / max(float(temperature), 1e-5), axis=-1)


def _space(tokens, stage):
    return sampled_round._in_space(tokens, stage)


def draft_block(drafter, logits, anchors, histories, rule, temperature, top_k, top_p):
    """Sample the drafted positions of every row one after another.

    logits [B, n, head rows] of the draft head; anchors [B] target ids;
    histories: per row the committed window in head-row indices. Returns
    (drafted target ids [B, n], head-row indices [B, n], q [B, n, head rows]).
    """
    from mlx_dspark import sampling

    rows, count = logits.shape[0], logits.shape[1]
    previous = anchors
    tokens, indices, qs = [], [], []
    for position in range(count):
        scores = logits[:, position] + drafter.markov_head.step_bias(previous)
        if rule is not None and sampled_round.DRAFT_PENALTY:
            drafted = [mx.array([int(index[row]) for index in indices], mx.int32) for row in range(rows)]
            scores = mx.concatenate([sampled_round.penalize_rows(scores[row:row + 1], histories[row], drafted[row],
                                                                 *rule, first=position) for row in range(rows)])
        q = sampled_round.truncate(_probabilities(scores, temperature), top_p, top_k)
        drawn = sampling.sample_probs(q)
        previous = drafter.to_target_ids(drawn).astype(mx.int32)
        tokens.append(previous)
        indices.append(drawn)
        qs.append(q)
    if not count:
        empty = mx.zeros((rows, 0), mx.int32)
        return empty, empty, mx.zeros((rows, 0, logits.shape[-1]), mx.float32)
    return mx.stack(tokens, axis=1), mx.stack(indices, axis=1), mx.stack(qs, axis=1)


def accept(p, q, indices):
    """(accepted [B], next index [B]) of a round: p [B, n + 1, S] the target rows after the anchor and each
    draft, q [B, n, S] the draft rows, indices [B, n] the drafted rows."""
    from mlx_dspark import sampling

    rows, count = indices.shape
    if not count:
        return [0] * rows, [int(value) for value in np.array(sampling.sample_probs(p[:, 0]))]
    taken = indices.astype(mx.int32)[..., None]
    target = mx.take_along_axis(p[:, :count], taken, axis=-1)[..., 0]
    proposed = mx.take_along_axis(q, taken, axis=-1)[..., 0]
    draws = mx.random.uniform(shape=(rows, count))
    passed = np.array(draws < mx.minimum(1.0, target / mx.maximum(proposed, 1e-9)))
    accepted = [int(np.cumprod(row).sum()) for row in passed]
    following = []
    for row, kept in enumerate(accepted):
        if kept < count:
            residual = mx.maximum(p[row, kept] - q[row, kept], 0.0)
            distribution = residual / mx.maximum(residual.sum(), 1e-9)
        else:
            distribution = p[row, count]
        following.append(distribution)
    return accepted, [int(value) for value in np.array(sampling.sample_probs(mx.stack(following)))]


class _LinearInput:
    """A linear-attention layer's part of a verify forward: its input and its cache's slots before the call."""

    def __init__(self, layer, cache, inputs, mask):
        self.layer, self.cache, self.inputs, self.mask = layer, cache, inputs, mask
        self.before = list(cache.state)


def _verify_forward(target, ids, caches):
    """(logits [B, L, V], fused tap states, linear inputs) of ids [B, L] after the caches.

    The target's layer list walked as its own forward walks it, keeping what
    a commit of fewer positions needs.
    """
    from mlx_lm.models.base import create_attention_mask, create_ssm_mask

    model, linear = target.model, []
    inner, layers = model.model, model.layers
    h = inner.embed_tokens(ids)
    attention = next((c for layer, c in zip(layers, caches) if not layer.is_linear), None)
    recurrent = next((c for layer, c in zip(layers, caches) if layer.is_linear), None)
    full_mask, ssm_mask = create_attention_mask(h, attention), create_ssm_mask(h, recurrent)
    tapped = {}
    for index, (layer, cache) in enumerate(zip(layers, caches)):
        if layer.is_linear:
            linear.append(_LinearInput(layer, cache, h, ssm_mask))
        h = layer(h, ssm_mask if layer.is_linear else full_mask, cache)
        if index in target.taps:
            tapped[index] = h
    missing = [index for index in target.taps if index not in tapped]
    if missing:
        raise ValueError(f"the target has no layer {missing[0]} to tap ({len(layers)} layers)")
    out = inner.norm(h)
    logits = model.lm_head(out) if hasattr(model, "lm_head") else inner.embed_tokens.as_linear(out)
    return logits, mx.concatenate([tapped[index] for index in target.taps], axis=-1), linear


def _commit_linear(linear, keep):
    """Every linear-attention cache as after the first keep[r] verified positions of row r.

    For each shorter prefix the layers run again in their order over every
    row (a layer may hold per-row state of the forward, such as the loop's
    positions and write) from their caches before the forward; each row
    takes the caches of its own prefix.
    """
    from mlx_lm.models.cache import ArraysCache

    length = linear[0].inputs.shape[1] if linear else 0
    slots = [[[value[row:row + 1] for row in range(len(keep))] for value in item.cache.state] for item in linear]
    for count in sorted({count for count in keep if count < length}):
        rows = [row for row, kept in enumerate(keep) if kept == count]
        for item, kept in zip(linear, slots):
            partial = ArraysCache(len(item.before))
            for slot, value in enumerate(item.before):
                partial[slot] = value
            item.layer(item.inputs[:, :count], None if item.mask is None else item.mask[:, :count], partial)
            for row in rows:
                for slot in range(len(kept)):
                    kept[slot][row] = partial[slot][row:row + 1]
    if length and any(count < length for count in keep):
        for item, kept in zip(linear, slots):
            for slot, values in enumerate(kept):
                item.cache[slot] = mx.concatenate(values, axis=0)


def _keep_rows(caches, rows):
    index = mx.array(rows, mx.int32)
    for cache in caches:
        if hasattr(cache, "keep_rows"):
            cache.keep_rows(rows)
        else:
            for slot in range(len(cache.cache)):
                cache[slot] = cache[slot][index]


class _Row:
    """One request of the batch: its tracker, its draft context and its window history (target ids)."""

    def __init__(self, index, tracker, ctx, history):
        self.index, self.tracker, self.ctx, self.history = index, tracker, ctx, history


class _Rule:
    """How a round's scores become distributions: the window penalty, temperature and truncation."""

    def __init__(self, temperature, top_k, top_p, penalty, stage):
        self.temperature, self.top_k, self.top_p = temperature, top_k, top_p
        self.penalty, self.stage = penalty, stage
        self.window = penalty[1] if penalty is not None else 0

    def space(self, tokens):
        return _space(tokens, self.stage)

    def probabilities(self, scores):
        return sampled_round.truncate(_probabilities(scores, self.temperature), self.top_p, self.top_k)

    def to_id(self, index):
        return self.stage.ids[index] if self.stage is not None else int(index)


def _prefill(target, tokenizer, drafter, prompts, limits, stops, prior_history, rule):
    """(rows, merged caches): each prompt prefilled alone and its first token drawn."""
    from mlx_dspark import sampling
    from mlx_dspark.batch import _merge_row_caches, _RowTracker

    rows, row_caches = [], []
    for index, prompt in enumerate(prompts):
        logits, fused = target._prefill_tapped(prompt)
        row_caches.append(target.caches)
        ctx = None
        if drafter is not None:
            ctx = drafter.make_ctx_cache()
            drafter.update_context(ctx, fused)
        scores = rule.stage.scored()[-1:] if rule.stage is not None else logits[0, -1:]
        prior = [int(token) for token in (prior_history[index] if prior_history else ())]
        if rule.penalty is not None and prior:
            scores = sampled_round.penalize_rows(scores, rule.space(prior[-rule.window:]), None, *rule.penalty)
        first = rule.to_id(int(sampling.sample_probs(rule.probabilities(scores))[0]))
        tracker = _RowTracker(tokenizer, limits[index], stops)
        tracker.add([first])
        rows.append(_Row(index, tracker, ctx, prior[-rule.window:] if rule.window else []))
    target.reset_spec()
    return rows, _merge_row_caches(row_caches)


def _round(target, drafter, count, live, caches, rule):
    """One round over the live rows: draft, verify, accept, commit. {row index: tokens its tracker took}."""
    from mlx_dspark.batch import _batched_ctx, _ctx_block_mask

    anchors = mx.array([row.tracker.tokens[-1] for row in live], mx.int32)
    if drafter is not None:
        contexts, lengths = _batched_ctx([row.ctx for row in live])
        h = drafter.backbone(drafter.block_states(anchors), contexts, _ctx_block_mask(lengths, drafter.draft_width),
                             mx.array(lengths, mx.int32))
        drafted, indices, q = draft_block(drafter, drafter.head_slice(h, count), anchors,
                                          [rule.space(row.history) for row in live], rule.penalty, rule.temperature,
                                          rule.top_k, rule.top_p)
    else:
        drafted = indices = mx.zeros((len(live), 0), mx.int32)
        q = None
    logits, fused, linear = _verify_forward(target, mx.concatenate([anchors[:, None], drafted], axis=1), caches)
    scores = rule.stage.head_scores() if rule.stage is not None else logits
    if rule.penalty is not None:
        scores = mx.stack([sampled_round.penalize_rows(scores[place], rule.space(row.history), indices[place],
                                                       *rule.penalty) for place, row in enumerate(live)])
    p = rule.probabilities(scores)
    accepted, following = accept(p, q if q is not None else mx.zeros((len(live), 0, p.shape[-1])), indices)
    for cache in caches:
        if hasattr(cache, "trim_rows"):
            cache.trim_rows([count - kept for kept in accepted])
    _commit_linear(linear, [kept + 1 for kept in accepted])
    appended = {}
    drafted_host = np.array(drafted)
    for place, row in enumerate(live):
        kept = accepted[place]
        if drafter is not None:
            drafter.update_context(row.ctx, fused[place:place + 1, :kept + 1])
        tokens = [int(token) for token in drafted_host[place, :kept]] + [rule.to_id(following[place])]
        appended[row.index] = row.tracker.add(tokens)
    return appended


def batch_speculate(target, tokenizer, drafter, prompts, *, limits, stops, seed, temperature, top_k, top_p,
                    rule=None, draft_tokens=4, stage=None, on_commit=None, inspect=None, prior_history=None):
    """(generation results in prompt order, prefill seconds) of the prompts decoded together."""
    mx.random.seed(int(seed))
    if drafter is None or not draft_tokens:
        drafter = None
    target.taps = list(drafter.config.target_layer_ids) if drafter is not None else [0]
    count = min(int(draft_tokens), drafter.max_draft) if drafter is not None else 0
    sampling = _Rule(temperature, top_k, top_p, rule, stage)
    started = time.monotonic()
    rows, caches = _prefill(target, tokenizer, drafter, prompts, limits, stops, prior_history, sampling)
    prefill_seconds = time.monotonic() - started
    active = _settle(rows, list(range(len(rows))), caches, on_commit,
                     {row.index: row.tracker.tokens[:1] for row in rows}, sampling.window)
    while active:
        appended = _round(target, drafter, count, [rows[index] for index in active], caches, sampling)
        active = _settle(rows, active, caches, on_commit, appended, sampling.window)
        if inspect is not None:
            inspect(active, caches, [row.tracker for row in rows])
    return [row.tracker.result() for row in rows], prefill_seconds


def _settle(rows, active, caches, on_commit, appended, window):
    """Hand each row what its tracker appended; the rows still decoding (finished ones leave the caches)."""
    still = []
    for place, index in enumerate(active):
        row = rows[index]
        tokens = appended.get(index) or []
        if window:
            row.history = (row.history + tokens)[-window:]
        ended = row.tracker.finished
        if on_commit is not None and tokens and on_commit(index, tokens):
            ended = True
            # ended by the caller (a pause, an end marker it saw)
            row.tracker.finish_reason = row.tracker.finish_reason or "stop"
        if not ended:
            still.append(place)
    if len(still) != len(active):
        _keep_rows(caches, still)
    return [active[place] for place in still]
