"""The product's sampling rule inside mlx-dspark's sampled speculative round.

A sampled round drafts tokens from the draft model's distributions q,
accepts each with probability min(1, p / q) against the target's p and
redraws the first rejection from norm(max(0, p − q)), so the output follows
p whatever q is; what this module changes is what p (and q) are:

- `truncate`: the top-k / top-p rule of the product's vLLM runtime (ties at
  the cut kept in id order, so exactly k tokens survive top-k; top-p
  measured on what top-k left);
- `penalize_rows`: the window repetition penalty over the committed
  history and the drafted tokens, computed in the device graph (the
  package's own penalties read the draft back to the host first);
- the same penalty on the draft (`DRAFT_PENALTY`), which raises the
  acceptance rate: an unpenalised draft proposes what the penalised target
  rejects;
- the stage vocabulary (`StageVocabulary`): the target head computes and the
  accept test reads only the stage's rows (`STAGE_ACCEPT`).

`install()` patches the package once per process: its truncation function
where its sampling sites read it, its penalizer class, the draft model's
block sampler and the sampled accept test.

Threading: the module state (the rule and history for requests created
now, the penalizer of the request being decoded, the stage vocabulary in
force) assumes one decoding thread per process, the language-model
process's coordinating thread.
"""

from contextlib import contextmanager

import mlx.core as mx
import mlx.nn as nn

# switches for A/B measurements only
DRAFT_PENALTY = True
STAGE_ACCEPT = True
NO_RULE = (1.0, 1)


class _State:
    rule = NO_RULE
    history = ()
    penalizer = None
    stage = None


_state = _State()
_original = {}


def truncate(probs, top_p=1.0, top_k=0):
    """Rows [..., V] truncated by top-k then top-p and renormalised; unchanged when neither applies."""
    size = probs.shape[-1]
    top_p = 1.0 if top_p is None else float(top_p)
    top_k = int(top_k or 0)
    by_k = 0 < top_k < size
    if not by_k and top_p >= 1.0:
        return probs
    values = probs.astype(mx.float32)
    candidates = mx.topk(values, top_k, axis=-1) if by_k else values
    candidates = -mx.sort(-candidates, axis=-1)
    if top_p < 1.0:
        before = mx.cumsum(candidates, axis=-1) - candidates
        taken = before < top_p * candidates.sum(axis=-1, keepdims=True)
        # the first candidate is taken even when its mass alone exceeds top_p
        taken = mx.concatenate([mx.ones(taken.shape[:-1] + (1,), mx.bool_), taken[..., 1:]], axis=-1)
    else:
        taken = mx.ones(candidates.shape, mx.bool_)
    count = taken.astype(mx.int32).sum(axis=-1, keepdims=True)
    cutoff = mx.take_along_axis(candidates, count - 1, axis=-1)
    above = (candidates > cutoff).astype(mx.int32).sum(axis=-1, keepdims=True)
    budget = (count - above).astype(mx.float32)
    mass = mx.where(taken, candidates, 0.0).sum(axis=-1, keepdims=True)
    tied = values == cutoff
    # how many tied tokens come before each one, itself included (ids in order)
    ties = mx.cumsum(tied.astype(mx.float32), axis=-1)
    keep = (values > cutoff) | (tied & (ties <= budget))
    return (mx.where(keep, values, 0.0) / mx.maximum(mass, 1e-12)).astype(probs.dtype)


def penalize_rows(logits, history, draft, penalty, window, first=0):
    """float32 logits [rows, V] with the window penalty; row i follows `history` and the first `first` + i
    drafted tokens. Negative tokens (outside the scored rows) count for nothing."""
    rows = logits.shape[0]
    out = logits.astype(mx.float32)
    window = int(window)
    past = mx.array([int(token) for token in history], mx.int32)
    drafted = mx.reshape(draft, (-1,)).astype(mx.int32)[:first + rows - 1] if draft is not None else None
    tokens = past if drafted is None or drafted.size == 0 else mx.concatenate([past, drafted])
    if tokens.size == 0 or float(penalty) == 1.0 or window <= 0:
        return out
    count = tokens.size
    positions = mx.arange(count)[None, :]
    ends = len(history) + first + mx.arange(rows)[:, None]
    seen = (positions >= ends - window) & (positions < ends) & (tokens[None, :] >= 0)
    same = tokens[:, None] == tokens[None, :]
    counts = (seen[:, None, :] & same[None, :, :]).astype(mx.float32).sum(axis=-1)
    factor = mx.power(mx.array(float(penalty), mx.float32), counts)
    vocabulary = out.shape[-1]
    # unscored tokens write into a spare column past the row; every entry of one token in a row carries
    # the same value (a token the row does not see has count 0 and keeps its own), so duplicates agree
    index = mx.broadcast_to(mx.where(tokens >= 0, tokens, vocabulary)[None, :], (rows, count))
    padded = mx.concatenate([out, mx.zeros((rows, 1), mx.float32)], axis=-1)
    picked = mx.take_along_axis(padded, index, axis=-1)
    changed = mx.where(picked < 0, picked * factor, picked / factor)
    return mx.put_along_axis(padded, index, changed, axis=-1)[:, :vocabulary]


@contextmanager
def use(penalty, window, *, history=()):
    """Requests created inside get the rule (penalty, window) and the last `window` tokens of `history`."""
    saved = (_state.rule, _state.history)
    window = int(window)
    _state.rule = (float(penalty), window)
    _state.history = tuple(int(token) for token in history)[-window:] if window > 0 else ()
    try:
        yield
    finally:
        _state.rule, _state.history = saved


def _rule():
    penalty, window = _state.rule
    return (penalty, window) if penalty != 1.0 and window > 0 else None


def _in_space(tokens, stage):
    """Target ids as the scored rows' indices (-1 for ids outside a stage vocabulary)."""
    if stage is None:
        return list(tokens)
    return [stage.host.get(int(token), -1) for token in tokens]


class StageVocabulary:
    """The sorted ids one stage may emit, with the tables and restricted draft heads that keep a round on them."""

    def __init__(self, model, drafter, ids):
        self.model, self.drafter = model, drafter
        self.ids = sorted(int(token) for token in ids)
        self.host = {token: index for index, token in enumerate(self.ids)}
        self.index_to_id = mx.array(self.ids, mx.int32)
        rows = model.model.embed_tokens.weight.shape[0]
        table = mx.full((rows,), -1, mx.int32)
        table[self.index_to_id] = mx.arange(len(self.ids), dtype=mx.int32)
        self.id_to_index = table
        self.full = self.restricted = None
        if drafter is not None:
            head, markov = drafter.lm_head, drafter.markov_head.markov_w2
            self.full = (head, markov)
            self.restricted = (_rows_of(head, self.index_to_id), _rows_of(markov, self.index_to_id))
        mx.eval(self.index_to_id, self.id_to_index, *(self.restricted or ()))

    def enter(self):
        self.model.set_head(allow=self.ids)
        if self.drafter is not None:
            self.drafter.lm_head, self.drafter.markov_head.markov_w2 = self.restricted
            self.drafter.d2t, self.drafter.t2d = self.index_to_id, self.id_to_index
        _state.stage = self

    def leave(self):
        self.model.set_head()
        if self.drafter is not None:
            self.drafter.lm_head, self.drafter.markov_head.markov_w2 = self.full
            self.drafter.d2t = self.drafter.t2d = None
        _state.stage = None

    def head_scores(self):
        """The target head's last restricted output as it came: [batch, positions, stage size]."""
        return self.model.model.embed_tokens.scored

    def scored(self):
        """The target head's last restricted output of the one request: [rows, stage size]."""
        scores = self.head_scores()
        return scores.reshape(-1, scores.shape[-1])


def _rows_of(layer, index):
    """A bias-free copy of a linear layer with only the given output rows, evaluated once."""
    if isinstance(layer, nn.QuantizedLinear):
        packed, scales, biases = layer.weight[index], layer.scales[index], layer.biases[index]
        copy = nn.QuantizedLinear(packed.shape[1] * 32 // layer.bits, packed.shape[0], False, layer.group_size,
                                  layer.bits)
        copy.weight, copy.scales, copy.biases = packed, scales, biases
    else:
        weight = layer.weight[index]
        copy = nn.Linear(weight.shape[1], weight.shape[0], bias=False)
        copy.weight = weight
    mx.eval(copy.parameters())
    return copy


# the patches


def _penalizer_class(base):
    class WindowedPenalizer(base):
        """The package's penalizer with the window penalty of the request's rule after its own penalties."""

        windowed = True

        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.rule = _rule()
            self.history = list(_state.history)
            _state.penalizer = self

        @property
        def own_active(self):
            return super().active

        @property
        def active(self):
            return self.own_active or self.rule is not None

        def add(self, tokens):
            if self.own_active:
                super().add(tokens)
            if self.rule is not None:
                self.history = (self.history + [int(token) for token in tokens])[-self.rule[1]:]

        def apply(self, logits, prefix=()):
            if self.own_active:
                logits = logits.astype(mx.float32) - self.block_penalty(logits.shape[0], logits.shape[-1], prefix)
            if self.rule is None:
                return logits
            drafted = mx.array(prefix, mx.int32) if not isinstance(prefix, mx.array) else prefix
            return penalize_rows(logits, self.history, drafted, *self.rule)

    return WindowedPenalizer


def sample_block(self, logits, previous, temperature, top_k, top_p, vocabulary):
    """The draft model's block sampler with the window penalty and the stage vocabulary."""
    stage = _state.stage if self.d2t is not None else None
    penalizer = _state.penalizer
    rule = penalizer.rule if DRAFT_PENALTY and penalizer is not None else None
    if rule is None and stage is None:
        return _original["sample_block"](self, logits, previous, temperature, top_k, top_p, vocabulary)
    history = _in_space(penalizer.history, stage) if rule is not None else []
    tokens, indices, rows = [], [], []
    for position in range(logits.shape[0]):
        scores = logits[position:position + 1] + self.markov_head.step_bias(mx.array([previous], mx.int32))
        if rule is not None:
            scores = penalize_rows(scores, history, mx.array(indices, mx.int32), *rule, first=position)
        q = truncate(mx.softmax(scores.astype(mx.float32) / max(float(temperature), 1e-5), axis=-1), top_p, top_k)
        drawn = _original["sample_probs"](q)
        indices.append(int(drawn[0]))
        previous = int(self.to_target_ids(drawn)[0])
        tokens.append(previous)
        rows.append(q)
    q = mx.concatenate(rows, axis=0)
    if stage is None or not STAGE_ACCEPT:
        q = self.widen_to_target(q, vocabulary)
    return mx.array(tokens, mx.int32), q


def accept_round(logits, drafted, q, temperature, top_k, top_p, penalizer=None):
    """The sampled accept test on the penalised target, on the stage vocabulary when one is in force."""
    penalizer = _state.penalizer if penalizer is None else penalizer
    stage = _state.stage
    accept = _original["accept_sampled"]
    if stage is None or not STAGE_ACCEPT:
        if penalizer is not None and penalizer.active:
            logits = penalizer.apply(logits, drafted)
        return accept(logits, drafted, q, temperature, top_k, top_p, None)
    scores = stage.scored()
    indices = stage.id_to_index[drafted.astype(mx.int32)]
    if penalizer is not None and penalizer.rule is not None:
        scores = penalize_rows(scores, _in_space(penalizer.history, stage), indices, *penalizer.rule)
    accepted, following = accept(scores, indices, q, temperature, top_k, top_p, None)
    return accepted, stage.ids[following]


def install():
    """Patch mlx-dspark once per process."""
    from mlx_dspark import draft, generate

    if getattr(generate.Penalizer, "windowed", False):
        return
    _original.update(sample_block=draft.DraftModel.sample_block, accept_sampled=generate.accept_sampled,
                     penalizer=generate.Penalizer, sample_probs=draft.sample_probs)
    generate.truncate_probs = truncate
    draft.truncate_probs = truncate
    generate.Penalizer = _penalizer_class(generate.Penalizer)
    draft.DraftModel.sample_block = sample_block
    generate.accept_sampled = accept_round
