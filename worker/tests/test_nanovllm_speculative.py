"""The RIduve drafter and speculative rounds over the runner: a round commits what plain decoding
would, and leaves the runner's and the drafter's caches as that decoding leaves them."""

import pytest
import torch

from tunewick.backend.pytorch.nanovllm import NanoVLLMRunner
from tunewick.backend.pytorch.nanovllm.riduve import RIduveDrafter
from tunewick.backend.pytorch.nanovllm.speculative import greedy_round, sampled_round

CONTEXT = 128
PREFIX = [12, 7, 300, 44, 5, 91, 260, 18, 3]


def _runner(models):
    return NanoVLLMRunner(models / "lm", device="cpu", context=CONTEXT)


def _start(models, count=None):
    """A runner after the prefill, its drafter fed with the prompt's features, and the first anchor."""
    runner = _runner(models)
    drafter = RIduveDrafter(models / "drafter", runner.model.embed.weight, runner._head, device="cpu", count=count)
    taps = drafter.tap_buffer()
    logits = runner.prefill(PREFIX, taps)
    drafter.append(drafter.tap_features(taps, drafter.taps))
    return runner, drafter, int(logits.argmax())


def _greedy(models, anchor, count):
    """The tokens plain greedy decoding writes after the prefix and the anchor."""
    runner = _runner(models)
    runner.prefill(PREFIX)
    tokens, token = [], anchor
    for _ in range(count):
        token = int(runner.decode(token).argmax())
        tokens.append(token)
    return tokens


def _caches(runner):
    length = int(runner.kv.ctx)
    return (runner.position, length, runner.gdn.rec.clone(), runner.gdn.conv.clone(),
            runner.kv.k[:, :length].clone())


def _same(a, b):
    assert a[:2] == b[:2]
    for x, y in zip(a[2:], b[2:]):
        assert torch.allclose(x.float(), y.float(), atol=3e-2, rtol=3e-2)


def _scripted(drafter, proposals):
    def draft(anchor, choose, count=None):
        return list(proposals), list(proposals), [None] * len(proposals)

    drafter.draft = draft


def test_a_round_whose_drafts_all_match_commits_one_more_token(random_models):
    runner, drafter, anchor = _start(random_models)
    greedy = _greedy(random_models, anchor, 5)
    _scripted(drafter, greedy[:4])
    committed, accepted, proposed = greedy_round(runner, drafter, anchor)
    assert (committed, accepted, proposed) == (greedy, 4, 4)
    assert runner.position == len(PREFIX) + 5
    assert drafter.context == len(PREFIX) + 5


def test_a_round_whose_first_draft_differs_commits_the_targets_token_alone(random_models):
    runner, drafter, anchor = _start(random_models)
    greedy = _greedy(random_models, anchor, 1)
    _scripted(drafter, [greedy[0] + 1, 5, 6])
    committed, accepted, proposed = greedy_round(runner, drafter, anchor)
    assert (committed, accepted, proposed) == (greedy, 0, 3)
    single = _runner(random_models)
    single.prefill(PREFIX)
    single.decode(anchor)
    _same(_caches(runner), _caches(single))
    assert drafter.context == len(PREFIX) + 1


@pytest.mark.parametrize("matching", [1, 2, 3])
def test_any_acceptance_count_commits_the_greedy_tokens(random_models, matching):
    runner, drafter, anchor = _start(random_models)
    greedy = _greedy(random_models, anchor, matching + 1)
    _scripted(drafter, greedy[:matching] + [greedy[matching] + 1, 9])
    committed, accepted, _ = greedy_round(runner, drafter, anchor)
    assert (committed, accepted) == (greedy, matching)
    assert runner.position == len(PREFIX) + matching + 1


def test_rounds_with_the_real_drafter_write_the_greedy_sequence(random_models):
    runner, drafter, anchor = _start(random_models)
    greedy = _greedy(random_models, anchor, 12)
    written, rounds = [], 0
    while len(written) < 12:
        committed, accepted, proposed = greedy_round(runner, drafter, anchor, count=3)
        assert proposed == 3 and len(committed) == accepted + 1
        written += committed
        anchor = committed[-1]
        rounds += 1
    assert written[:12] == greedy
    assert drafter.context == len(PREFIX) + len(written)


def test_the_block_width(random_models):
    runner, drafter, anchor = _start(random_models, count=20)
    assert drafter.count == drafter.block_size == 8
    tokens, rows, choices = drafter.draft(anchor, lambda logits: (int(logits.argmax()), None))
    assert len(tokens) == 8 and rows == tokens
    assert len(drafter.draft(anchor, lambda logits: (int(logits.argmax()), None), count=3)[0]) == 3


def test_a_restricted_head_scores_only_its_rows(random_models):
    runner = _runner(random_models)
    rows = list(range(500, 900))
    runner.set_vocabulary(rows)
    drafter = RIduveDrafter(random_models / "drafter", runner.model.embed.weight, runner._head, rows=rows,
                            device="cpu")
    assert drafter.markov_w1.shape[0] == 400
    taps = drafter.tap_buffer()
    runner.prefill(PREFIX, taps)
    drafter.append(drafter.tap_features(taps, drafter.taps))
    tokens, picked, _ = drafter.draft(600, lambda logits: (int(logits.argmax()), None), count=4)
    assert all(500 <= token < 900 for token in tokens) and [rows[row] for row in picked] == tokens


def test_what_the_drafter_refuses(random_models, tmp_path):
    runner, drafter, _ = _start(random_models)
    with pytest.raises(ValueError, match=r"the target did not report a tap at layer 8; the drafter reads"):
        drafter.tap_features({1: torch.zeros(1, 2, 64)}, drafter.taps)
    with pytest.raises(ValueError, match="the drafter reads 320 columns of features, the target reported 64"):
        drafter.append(torch.zeros(2, 64))
    empty = tmp_path / "drafter"
    empty.mkdir()
    (empty / "config.json").write_bytes((random_models / "drafter" / "config.json").read_bytes())
    from safetensors.torch import load_file, save_file

    tensors = {name: tensor for name, tensor in load_file(str(random_models / "drafter" / "model.safetensors")).items()
               if not name.startswith("layers.")}
    save_file(tensors, str(empty / "model.safetensors"))
    with pytest.raises(ValueError, match="the RIduve drafter has no layers"):
        RIduveDrafter(empty, runner.model.embed.weight, runner._head, device="cpu")


def test_a_sampled_round_accepts_drafts_drawn_from_the_targets_own_distribution(random_models):
    runner, drafter, anchor = _start(random_models)
    reference = _runner(random_models)
    reference.prefill(PREFIX)
    greedy = _greedy(random_models, anchor, 3)
    target = torch.softmax(reference.verify([anchor] + greedy[:3]).float(), dim=-1)

    def draft(anchor, choose, count=None):
        return greedy[:3], greedy[:3], [target[i] for i in range(3)]

    drafter.draft = draft
    committed, accepted, proposed = sampled_round(runner, drafter, anchor, lambda rows: torch.softmax(
        rows.float(), dim=-1), lambda p: int(torch.argmax(p)))
    # p equals q on every drafted row: every draft is accepted, then the bonus comes from p itself
    assert (accepted, proposed) == (3, 3)
    assert committed == greedy[:3] + [int(target[3].argmax())]


def test_a_sampled_round_rejects_a_draft_the_target_cannot_write(random_models):
    runner, drafter, anchor = _start(random_models)
    vocabulary = runner.model.embed.weight.shape[0]

    def probs(rows):
        p = torch.softmax(rows.float(), dim=-1)
        p[..., 0] = 0
        return p / p.sum(dim=-1, keepdim=True)

    certain = torch.zeros(vocabulary)
    certain[0] = 1.0

    def draft(anchor, choose, count=None):
        return [0, 1], [0, 1], [certain, certain]

    drafter.draft = draft
    committed, accepted, _ = sampled_round(runner, drafter, anchor, probs, lambda p: int(torch.argmax(p)))
    greedy = _greedy(random_models, anchor, 1)
    assert accepted == 0 and committed == greedy and runner.position == len(PREFIX) + 1
