"""The Orvane 1.5 audio-code mask as a vLLM logits processor, driven as the engine's Model Runner V2 drives one."""

import re
from types import SimpleNamespace

import pytest
import torch

from tunewick.backend.orv15.vocab import BAD_RANGE, RANGE_ARGUMENT, AudioCodebook
from tunewick.backend.pytorch.vllm_runtime.lm_batch import BatchView
from tunewick.backend.pytorch.vllm_runtime.lm_vocab_limit import TextVocabLimit
from tunewick.backend.pytorch.vllm_runtime.lm_vocab_split import StageMarker
from tunewick.backend.pytorch.vllm_runtime.lm_window_processor import StageWindowPenalty

VOCABULARY = 24


def _request(allowed=None):
    # sampling parameters as the engine hands them over: an object with `extra_args`
    return SimpleNamespace(extra_args={} if allowed is None else {RANGE_ARGUMENT: allowed})


def _masked(row):
    return torch.nonzero(torch.isinf(row)).flatten().tolist()


@pytest.mark.parametrize("allowed", [[5], [9, 9], [9, 4], [-1, 4], "ab", [1.0, 4], [True, 4]],
                         ids=["one-id", "empty", "reversed", "negative", "text", "float", "bool"])
def test_a_malformed_range_is_refused(allowed):
    with pytest.raises(ValueError, match=f"^{re.escape(BAD_RANGE)}$"):
        AudioCodebook.validate_params(_request(allowed))


def test_each_row_keeps_only_its_own_requests_codes_and_a_request_without_a_range_is_left_alone():
    processor = AudioCodebook(4, "cpu")
    assert processor.add_request(1, _request([10, 14])) is True
    # the duration request of a song carries no range
    assert processor.add_request(3, _request()) is False
    processor.apply_staged_writes()
    # request 1 has a draft row after its own
    batch = BatchView(rows=torch.tensor([1, 1, 3]), slots=(1, 3))
    out = processor.apply(torch.zeros(3, VOCABULARY), batch)
    outside = [*range(10), *range(14, VOCABULARY)]
    assert [_masked(row) for row in out] == [outside, outside, []]
    processor.remove_request(1)
    processor.add_request(1, _request([0, 2]))
    processor.apply_staged_writes()
    assert _masked(processor.apply(torch.zeros(1, VOCABULARY), BatchView(rows=torch.tensor([1]), slots=(1,)))[0]) \
        == list(range(2, VOCABULARY))
    processor.remove_request(1)
    logits = torch.zeros(1, VOCABULARY)
    assert processor.apply(logits, BatchView(rows=torch.tensor([3]), slots=(3,))) is logits


@pytest.mark.parametrize("kind", [TextVocabLimit, StageWindowPenalty, StageMarker, AudioCodebook])
def test_every_logits_processor_has_the_one_interface_of_the_engine(kind):
    # one engine runs them all: a processor written to another interface is never called right
    for name in ("validate_params", "add_request", "remove_request", "apply_staged_writes", "apply"):
        assert callable(getattr(kind, name, None)), name
    assert not hasattr(kind, "update_state")
    processor = kind(2, "cpu")
    processor.add_request(0, {})
    processor.apply_staged_writes()
    logits = torch.zeros(1, VOCABULARY)
    assert torch.equal(processor.apply(logits, BatchView(rows=torch.tensor([0]), slots=(0,), positions=torch.tensor([0]),
                                                         draft_start=torch.tensor([1]), input_ids=torch.tensor([0]),
                                                         tokens=torch.zeros(2, 4, dtype=torch.int64))), logits)
