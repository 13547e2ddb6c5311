"""Sampled speculative rounds on the NumPy stand-in of MLX: the truncation and window-penalty rules, the
accept test's output distribution, and rounds on a generated checkpoint, whose commits must give exactly
what decoding without drafts gives (greedy, so that the draws cannot differ)."""

import numpy as np
import pytest

import mlx.core as mx
from tunewick.backend.mlx import batch_round, sampled_round
from tunewick.backend.mlx.lm_runtime import LoopLMRuntime

TRUNCATIONS = [
    # name, probabilities, top_p, top_k, expected
    ("top-k-1-keeps-the-lowest-tied-id", [0.1, 0.3, 0.3, 0.3], 1.0, 1, [0, 1, 0, 0]),
    ("top-k-2-cuts-inside-a-tie", [0.1, 0.3, 0.3, 0.3], 1.0, 2, [0, 0.5, 0.5, 0]),
    ("top-p-half-keeps-the-first", [0.5, 0.3, 0.2], 0.5, 0, [1, 0, 0]),
    ("top-p-crossing-token-included", [0.5, 0.3, 0.2], 0.6, 0, [0.625, 0.375, 0]),
    ("top-p-on-what-top-k-left", [0.4, 0.3, 0.2, 0.1], 0.7, 2, [4 / 7, 3 / 7, 0, 0]),
    ("first-token-over-top-p-alone", [0.9, 0.05, 0.05], 0.1, 0, [1, 0, 0]),
    ("top-k-of-the-whole-row-cuts-nothing", [0.2, 0.8], 1.0, 2, [0.2, 0.8]),
]


@pytest.mark.parametrize("probs, top_p, top_k, expected", [case[1:] for case in TRUNCATIONS],
                         ids=[case[0] for case in TRUNCATIONS])
def test_truncation(probs, top_p, top_k, expected):
    out = np.array(sampled_round.truncate(mx.array([probs]), top_p, top_k))[0]
    assert np.allclose(out, expected, atol=1e-6)


def test_a_row_neither_rule_cuts_is_returned_as_it_is():
    probs = mx.array([[0.2, 0.8]])
    assert sampled_round.truncate(probs, 1.0, 0) is probs and sampled_round.truncate(probs, None, None) is probs


PENALTIES = [
    # name, logits, history, draft, penalty, window, first, expected
    ("counted-twice", [1.0] * 12, [7, 7, 9], None, 1.2, 3, 0, {7: 1 / 1.44, 9: 1 / 1.2}),
    ("window-of-two", [1.0] * 12, [7, 7, 9], None, 1.2, 2, 0, {7: 1 / 1.2, 9: 1 / 1.2}),
    ("negative-multiplied", [-2.0] * 4, [1], None, 1.5, 4, 0, {1: -3.0}),
    ("no-penalty", [1.0] * 4, [1, 2], None, 1.0, 4, 0, {}),
    ("unscored-tokens-count-for-nothing", [1.0] * 4, [-1, 2, -1], None, 2.0, 4, 0, {2: 0.5}),
]


@pytest.mark.parametrize("logits, history, draft, penalty, window, first, expected",
                         [case[1:] for case in PENALTIES], ids=[case[0] for case in PENALTIES])
def test_window_penalty(logits, history, draft, penalty, window, first, expected):
    out = np.array(sampled_round.penalize_rows(mx.array([logits]), history, draft, penalty, window, first))[0]
    want = np.array(logits, np.float32)
    for token, value in expected.items():
        want[token] = value
    assert out.dtype == np.float32 and np.allclose(out, want, atol=1e-6)


def test_a_drafted_token_is_penalised_at_the_later_positions_only():
    # rows follow history [1] and 0, 1, 2 drafted tokens (3, 3, 4)
    out = np.array(sampled_round.penalize_rows(mx.ones((3, 6)), [1], mx.array([3, 3, 4]), 2.0, 10))
    assert out[:, 3].tolist() == [1.0, 0.5, 0.25] and out[:, 1].tolist() == [0.5] * 3
    assert out[:, 4].tolist() == [1.0] * 3
    # a block that starts after earlier drafts sees them
    later = np.array(sampled_round.penalize_rows(mx.ones((1, 6)), [1], mx.array([3, 3, 4]), 2.0, 10, first=2))
    assert later[0, 3] == 0.25


@pytest.mark.parametrize("q", [[0.25, 0.25, 0.25, 0.25], [0.7, 0.0, 0.3, 0.0]], ids=["uniform-draft", "sparse-draft"])
def test_one_sampled_round_follows_the_target_distribution(q):
    mx.random.seed(3)
    rows = 40000
    p = np.array([0.1, 0.5, 0.15, 0.25], np.float32)
    drafted = np.random.default_rng(1).choice(4, size=(rows, 1), p=np.array(q) / sum(q))
    target = mx.array(np.broadcast_to(p, (rows, 2, 4)).copy())
    draft = mx.array(np.broadcast_to(np.array(q, np.float32), (rows, 1, 4)).copy())
    accepted, following = batch_round.accept(target, draft, mx.array(drafted.astype(np.int32)))
    first = np.where(np.array(accepted) >= 1, drafted[:, 0], np.array(following))
    assert np.abs(np.bincount(first, minlength=4) / rows - p).max() < 0.015


def test_install_patches_once():
    from mlx_dspark import draft, generate

    sampled_round.install()
    penalizer, sampler = generate.Penalizer, draft.DraftModel.sample_block
    sampled_round.install()
    assert generate.Penalizer is penalizer and penalizer.windowed and draft.DraftModel.sample_block is sampler
    assert generate.truncate_probs is sampled_round.truncate is draft.truncate_probs
    assert generate.accept_sampled is sampled_round.accept_round


# rounds on a generated checkpoint


def _loaded(models, bits):
    loaded = LoopLMRuntime(models / "lm", models / "drafter")
    loaded.load_models(bits)
    yield loaded
    loaded.close()


@pytest.fixture(scope="module")
def runtime(random_models):
    yield from _loaded(random_models, 16)


GREEDY = {"temperature": 1.0, "top_k": 1, "top_p": 1.0}


def _decode(runtime, prompts, drafter, draft_tokens, rule=None, stage=None, limit=18, on_commit=None):
    results, _ = batch_round.batch_speculate(runtime.target, runtime.tokenizer, drafter, prompts,
                                             limits=[limit] * len(prompts), stops=[], seed=1, rule=rule,
                                             draft_tokens=draft_tokens, stage=stage, on_commit=on_commit, **GREEDY)
    return [result.tokens for result in results]


def _prompts(runtime, count):
    texts = ("<|im_start|>user\nwaves", "<|im_start|>user\na longer prompt about the sea", "a third", "and a fourth one")
    return [runtime.tokenizer.encode(text, add_special_tokens=False) for text in texts[:count]]


@pytest.fixture(params=["whole-vocabulary", "music-vocabulary"])
def stage(request, runtime):
    if request.param == "whole-vocabulary":
        runtime.select_head("abc")
        yield None
    else:
        runtime.select_head("music")
        yield runtime.vocabulary
    runtime.vocabulary.leave()


@pytest.mark.parametrize("wrong", [None, 0, 2], ids=["every-draft-right", "first-draft-wrong", "third-draft-wrong"])
def test_committing_a_round_keeps_exactly_what_decoding_without_drafts_gives(runtime, stage, monkeypatch, wrong):
    prompt = _prompts(runtime, 1)
    plain = _decode(runtime, prompt, None, 0, stage=stage)[0]
    count = 4
    committed, sizes = [], []

    def record(row, tokens):
        committed.extend(tokens)
        sizes.append(len(tokens))

    def scripted(drafter, logits, anchors, histories, rule, temperature, top_k, top_p):
        ahead = (plain[len(committed):] + plain[:count])[:count]
        if wrong is not None:
            choices = stage.ids[:2] if stage is not None else [0, 1]
            ahead[wrong] = choices[0] if ahead[wrong] != choices[0] else choices[1]
        indices = [stage.host[token] for token in ahead] if stage is not None else ahead
        q = np.zeros((1, count, logits.shape[-1]), np.float32)
        q[0, np.arange(count), indices] = 1
        return mx.array([ahead], mx.int32), mx.array([indices], mx.int32), mx.array(q)

    monkeypatch.setattr(batch_round, "draft_block", scripted)
    drafted = _decode(runtime, prompt, runtime.drafter, count, stage=stage, on_commit=record)[0]
    assert drafted == plain == committed
    kept = count + 1 if wrong is None else wrong + 1
    assert sizes[0] == 1 and set(sizes[1:-1]) == {kept}


@pytest.mark.parametrize("rule", [None, (1.3, 4)], ids=["no-penalty", "window-penalty"])
def test_rows_decoded_together_give_what_each_gives_alone(runtime, stage, rule):
    prompts = _prompts(runtime, 3)
    alone = [_decode(runtime, [prompt], None, 0, rule, stage)[0] for prompt in prompts]
    assert _decode(runtime, prompts, runtime.drafter, 3, rule, stage) == alone
    assert _decode(runtime, prompts, None, 0, rule, stage) == alone


def test_without_proposals_every_round_commits_one_token_per_row(runtime):
    sizes = []
    _decode(runtime, _prompts(runtime, 2), runtime.drafter, 0, rule=(1.2, 5),
            on_commit=lambda row, tokens: sizes.append(len(tokens)))
    assert set(sizes) == {1} and len(sizes) == 2 * 18


@pytest.mark.parametrize("rule", [None, (1.3, 4)], ids=["no-penalty", "window-penalty"])
def test_the_patched_single_request_round_gives_what_decoding_without_drafts_gives(runtime, stage, rule):
    from mlx_dspark import speculative_generate

    prompt = _prompts(runtime, 1)[0]
    history = [prompt[-1], prompt[-2]]
    plain, _ = batch_round.batch_speculate(runtime.target, runtime.tokenizer, None, [prompt], limits=[18], stops=[],
                                           seed=1, rule=rule, draft_tokens=0, stage=stage,
                                           prior_history=[history], **GREEDY)
    penalty, window = rule or sampled_round.NO_RULE
    with sampled_round.use(penalty, window, history=history):
        drafted = speculative_generate(runtime.target, runtime.tokenizer, runtime.drafter, prompt, max_draft_tokens=5,
                                       max_new_tokens=18, seed=1, **GREEDY)
    assert drafted.tokens == plain[0].tokens


@pytest.fixture(scope="module")
def four_bits(random_models):
    yield from _loaded(random_models, 4)


def test_quantised_heads_restricted_to_the_stage_score_the_stage_rows_of_the_full_heads(four_bits):
    import mlx.nn as nn

    runtime = four_bits
    vocabulary = runtime.vocabulary
    ids = mx.array(vocabulary.ids, mx.int32)
    drafter = runtime.drafter
    x = mx.array(np.random.default_rng(0).normal(size=(3, drafter.lm_head.weight.shape[1] * 32 // 4)).astype(
        np.float32))
    assert isinstance(drafter.lm_head, nn.QuantizedLinear)
    full_head, full_markov = vocabulary.full
    head, markov = vocabulary.restricted
    assert np.allclose(np.array(head(x)), np.array(full_head(x))[:, vocabulary.ids], atol=1e-5)
    rank = np.random.default_rng(1).normal(size=(3, full_markov.weight.shape[-1])).astype(np.float32)
    assert np.allclose(np.array(markov(mx.array(rank))), np.array(full_markov(mx.array(rank)))[:, vocabulary.ids],
                       atol=1e-5)
    # the target's tied table, quantised, scored on the allowed rows only
    prompt = mx.array(_prompts(runtime, 1))
    full = np.array(runtime.model(prompt, runtime.target.make_caches()))[0, -1]
    vocabulary.enter()
    try:
        restricted = np.array(runtime.model(prompt, runtime.target.make_caches()))[0, -1]
        scored = np.array(vocabulary.scored())[-1]
    finally:
        vocabulary.leave()
    assert np.allclose(scored, full[np.array(ids)], atol=1e-4) and np.allclose(restricted[np.array(ids)], scored)


def test_at_four_bits_rows_decoded_together_with_drafts_give_what_each_gives_alone(four_bits):
    runtime = four_bits
    runtime.select_head("music")
    try:
        prompts = _prompts(runtime, 2)
        alone = [_decode(runtime, [prompt], None, 0, (1.2, 6), runtime.vocabulary)[0] for prompt in prompts]
        assert _decode(runtime, prompts, runtime.drafter, 4, (1.2, 6), runtime.vocabulary) == alone
    finally:
        runtime.vocabulary.leave()
