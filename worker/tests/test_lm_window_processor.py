"""The window penalty's vLLM batch processor, which must apply the rule to every row (speculative draft
rows included) exactly as `penalize` does over that row's own history."""

import pytest
import torch

from tunewick.backend.pytorch.lm_window_penalty import penalize
from tunewick.backend.pytorch.vllm_runtime.lm_batch import BatchView
from tunewick.backend.pytorch.vllm_runtime.lm_window_processor import WINDOW_TOO_WIDE, StageWindowPenalty

VOCABULARY = 24


@pytest.mark.parametrize("window", [101, -1, True, "50", 2.5], ids=["101", "negative", "bool", "text", "float"])
def test_a_window_outside_0_to_100_is_refused(window):
    with pytest.raises(ValueError, match=f"^{WINDOW_TOO_WIDE}$"):
        StageWindowPenalty.validate_params({"tunewick_window": window})


def _batch(requests, length=160):
    """The processor's view of one step: `requests` are (slot, committed ids, draft ids)."""
    tokens = torch.zeros(4, length, dtype=torch.int64)
    rows, positions, starts, inputs = [], [], [], []
    for slot, committed, drafts in requests:
        tokens[slot, :len(committed)] = torch.tensor(committed)
        for k, token in enumerate([committed[-1], *drafts]):
            rows.append(slot)
            positions.append(len(committed) - 1 + k)
            starts.append(len(committed))
            inputs.append(token)
    tensor = lambda values: torch.tensor(values, dtype=torch.int64)
    return BatchView(rows=tensor(rows), slots=tuple(sorted({slot for slot, _, _ in requests})),
                     positions=tensor(positions), draft_start=tensor(starts), input_ids=tensor(inputs), tokens=tokens)


def _processor(requests):
    """requests: (slot, window, penalty, stage history, prompt length)."""
    processor = StageWindowPenalty(4, "cpu")
    for slot, window, penalty, history, prompt in requests:
        assert processor.add_request(slot, {"tunewick_window": window, "tunewick_penalty": penalty,
                                            "tunewick_stage_history": history}, prompt) == bool(window)
    processor.apply_staged_writes()
    return processor


def _ids(seed, count, low=0, high=8):
    return torch.randint(low, high, (count,), generator=torch.Generator().manual_seed(seed)).tolist()


# (window, penalty, prompt ids, stage history, ids generated in this request, draft ids)
CASES = {
    # the first token after a resumed stage counts the 10 ids it had emitted (the end of its prompt)
    "resumed-stage": (50, 1.3, _ids(1, 30, 10, 14) + _ids(2, 10), 10, [], []),
    # ids of the plan and the prompt before the stage never count, however often they repeat
    "prompt-ids-never-count": (50, 1.3, [5] * 40, 0, [5, 6, 6], []),
    "window-shorter-than-the-stage": (4, 1.5, [1, 2], 0, [3, 3, 3, 4, 4, 5, 3], []),
    "full-width-window": (100, 1.1, [9], 0, _ids(3, 120), []),
    "penalty-1": (50, 1.0, [1, 2], 0, [3, 3, 4], []),
    "seven-drafts": (50, 1.4, [7, 7], 0, _ids(4, 20), [2, 2, 3, 9, 2, 3, 3]),
}


@pytest.mark.parametrize("window, penalty, prompt, history, generated, drafts", CASES.values(), ids=CASES.keys())
def test_every_row_is_penalised_as_the_rule_penalises_its_stage(window, penalty, prompt, history, generated, drafts):
    committed = prompt + generated
    processor = _processor([(1, window, penalty, history, len(prompt))])
    logits = torch.randn(len(drafts) + 1, VOCABULARY, generator=torch.Generator().manual_seed(7)) * 3
    out = processor.apply(logits, _batch([(1, committed, drafts)]))
    stage = committed[len(prompt) - history:]
    for k in range(len(drafts) + 1):
        assert torch.equal(out[k], penalize(logits[k], stage + drafts[:k], penalty, window)), k


def test_draft_rows_see_their_own_requests_drafts_and_no_other_requests():
    # two speculative requests side by side, and one without a window between them
    first = (0, [1, 1, 2], [3, 3, 3, 4, 5, 6, 7])
    plain = (2, [3, 3, 3], [])
    second = (3, [2, 2], [1, 4, 4, 4, 1, 7, 7])
    processor = _processor([(0, 50, 1.5, 0, 1), (2, 0, 1.5, 0, 1), (3, 50, 1.5, 0, 1)])
    logits = torch.randn(17, VOCABULARY, generator=torch.Generator().manual_seed(3))
    out = processor.apply(logits, _batch([first, plain, second]))
    # the 4th draft row of the first request: its committed stage, then drafts 1 to 3
    assert torch.equal(out[3], penalize(logits[3], [1, 2, 3, 3, 3], 1.5, 50))
    assert torch.equal(out[8], logits[8])
    assert torch.equal(out[12], penalize(logits[12], [2, 1, 4, 4], 1.5, 50))


def test_a_batch_without_a_window_is_returned_as_it_is():
    processor = _processor([(0, 0, 1.2, 0, 3)])
    logits = torch.randn(1, VOCABULARY)
    assert processor.apply(logits, _batch([(0, [1, 2, 3], [])])) is logits


def test_the_penalised_rows_come_back_in_the_logits_type():
    processor = _processor([(0, 50, 1.2, 0, 1)])
    logits = (torch.randn(1, VOCABULARY) * 4).to(torch.bfloat16)
    out = processor.apply(logits, _batch([(0, [1, 5, 5, 6], [])]))
    assert out.dtype == torch.bfloat16
    assert torch.equal(out[0], penalize(logits[0], [5, 5, 6], 1.2, 50).to(torch.bfloat16))
