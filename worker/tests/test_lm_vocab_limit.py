"""The stage vocabularies as a batch logits processor: each request masks its own range, draft rows too."""

import re

import pytest
import torch

from tunewick.backend.pytorch.vllm_runtime.lm_batch import BatchView
from tunewick.backend.pytorch.vllm_runtime.lm_vocab_limit import BAD_BLOCK, BAD_LIMIT, TextVocabLimit

VOCABULARY = 40
FIRST, LAST, LIMIT = 30, 37, 20


def _params(**extra):
    return {f"tunewick_{name}": value for name, value in extra.items()}


@pytest.mark.parametrize("params, message", [
    (_params(vocab_limit=-1), BAD_LIMIT),
    (_params(vocab_limit="20"), BAD_LIMIT),
    (_params(vocab_limit=True), BAD_LIMIT),
    (_params(vocab_block=[5]), BAD_BLOCK),
    (_params(vocab_block=[7, 3]), BAD_BLOCK),
    (_params(vocab_block=[-1, 3]), BAD_BLOCK),
    (_params(vocab_block="ab"), BAD_BLOCK),
    (_params(vocab_block=[1.0, 3]), BAD_BLOCK),
], ids=["negative-limit", "limit-text", "limit-bool", "one-id-block", "reversed-block", "negative-block",
        "block-text", "float-block"])
def test_malformed_arguments_are_refused(params, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        TextVocabLimit.validate_params(params)


def _masked_columns(row):
    return torch.nonzero(torch.isinf(row)).flatten().tolist()


@pytest.mark.parametrize("params, masked", [
    (_params(vocab_block=[FIRST, LAST]), list(range(FIRST, LAST + 1))),
    (_params(vocab_limit=LIMIT), list(range(LIMIT, VOCABULARY))),
    (_params(vocab_limit=LIMIT, vocab_block=[FIRST, LAST]), list(range(FIRST, LAST + 1))),
    (_params(vocab_block=[4, 4]), [4]),
    (_params(vocab_limit=0), []),
    ({}, []),
], ids=["plan-block", "score-limit", "block-wins-over-limit", "single-id-block", "limit-zero", "no-arguments"])
def test_what_one_request_masks(params, masked):
    processor = TextVocabLimit(4, "cpu")
    assert processor.add_request(2, params) == bool(masked)
    processor.apply_staged_writes()
    logits = torch.zeros(1, VOCABULARY)
    assert _masked_columns(processor.apply(logits, BatchView(rows=torch.tensor([2]), slots=(2,)))[0]) == masked


def test_each_row_of_a_mixed_batch_masks_only_its_own_range_draft_rows_included():
    processor = TextVocabLimit(4, "cpu")
    processor.add_request(0, _params(vocab_block=[FIRST, LAST]))
    processor.add_request(1, _params(vocab_limit=LIMIT))
    processor.add_request(3, _params(window=50))
    processor.apply_staged_writes()
    # the plan request with two draft rows, the score request, the music request with one draft row
    rows = torch.tensor([0, 0, 0, 1, 3, 3])
    logits = torch.randn(6, VOCABULARY, generator=torch.Generator().manual_seed(1))
    out = processor.apply(logits, BatchView(rows=rows, slots=(0, 1, 3)))
    plan, score = list(range(FIRST, LAST + 1)), list(range(LIMIT, VOCABULARY))
    assert [_masked_columns(row) for row in out] == [plan, plan, plan, score, [], []]
    assert torch.equal(out[4:], logits[4:]) and torch.equal(out[0, :FIRST], logits[0, :FIRST])


def test_a_batch_without_a_masking_request_is_returned_as_it_is():
    processor = TextVocabLimit(4, "cpu")
    processor.add_request(0, _params(vocab_limit=LIMIT))
    processor.add_request(1, {})
    processor.apply_staged_writes()
    logits = torch.randn(2, VOCABULARY)
    assert processor.apply(logits, BatchView(rows=torch.tensor([1, 1]), slots=(1,))) is logits


def test_a_reused_slot_masks_the_new_requests_range_after_the_staged_writes():
    # The device copy of the table changes only in the staged writes: a slot handed to a new request
    # must not go on masking the old one's range.
    processor = TextVocabLimit(2, "cpu")
    processor.add_request(1, _params(vocab_block=[FIRST, LAST]))
    processor.apply_staged_writes()
    processor.remove_request(1)
    processor.add_request(1, _params(vocab_limit=LIMIT))
    processor.apply_staged_writes()
    out = processor.apply(torch.zeros(1, VOCABULARY), BatchView(rows=torch.tensor([1]), slots=(1,)))
    assert _masked_columns(out[0]) == list(range(LIMIT, VOCABULARY))
    processor.remove_request(1)
    processor.add_request(1, {})
    processor.apply_staged_writes()
    logits = torch.zeros(1, VOCABULARY)
    assert processor.apply(logits, BatchView(rows=torch.tensor([1]), slots=(1,))) is logits
