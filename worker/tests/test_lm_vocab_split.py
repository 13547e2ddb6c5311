"""The split vocabulary: the text rows leave the device while music is scored and come back for text."""

import pytest
import torch

from tunewick.backend.pytorch.vllm_runtime import lm_vocab_split as split
from tunewick.backend.pytorch.vllm_runtime.lm_vocab_split import StageMarker, VocabSplit, tail_embedding

LIMIT, VOCABULARY, WIDTH = 12, 20, 6


@pytest.fixture
def table():
    return torch.randn(VOCABULARY, WIDTH, generator=torch.Generator().manual_seed(0))


@pytest.fixture(autouse=True)
def no_stage():
    # the stage is process-wide: every test starts without one and leaves none behind
    split.set_stage(None)
    yield
    split.set_stage(None)


def _admit(stage):
    StageMarker().add_request(0, {"tunewick_stage": stage})


def test_a_music_call_scores_the_tail_alone_and_the_next_text_call_brings_the_text_rows_back(table):
    vocab = VocabSplit(table, LIMIT, VOCABULARY)
    hidden = torch.randn(3, WIDTH, generator=torch.Generator().manual_seed(1))
    _admit("plan")
    assert torch.allclose(vocab.logits(hidden), hidden @ table.t())
    assert vocab.moves == 1 and vocab.text_gpu is not None and vocab.settled
    _admit("music")
    music = vocab.logits(hidden)
    assert torch.all(music[:, :LIMIT] == float("-inf"))
    assert torch.allclose(music[:, LIMIT:], hidden @ table[LIMIT:].t())
    assert vocab.text_gpu is None and vocab.moves == 1
    _admit("music")
    vocab.logits(hidden)
    assert vocab.moves == 1
    _admit("abc")
    assert torch.allclose(vocab.logits(hidden), hidden @ table.t())
    assert vocab.moves == 2


def test_the_halves_are_copies_that_outlive_the_full_table(table):
    vocab = VocabSplit(table, LIMIT, VOCABULARY)
    expected = table.clone()
    table.zero_()
    ids = torch.tensor([[0, LIMIT - 1, LIMIT, VOCABULARY - 1, 5]])
    assert torch.equal(vocab.embed(ids), expected[ids])


def test_embedding_reads_text_rows_from_the_host_until_a_text_stage_brings_them(table):
    vocab = VocabSplit(table, LIMIT, VOCABULARY)
    ids = torch.tensor([3, LIMIT + 2, 0, VOCABULARY - 1])
    assert torch.equal(vocab.embed(ids), table[ids]) and vocab.moves == 0
    assert torch.equal(vocab.embed(torch.tensor([LIMIT, LIMIT + 1])), table[[LIMIT, LIMIT + 1]])
    _admit("plan")
    vocab.logits(torch.zeros(1, WIDTH))
    assert torch.equal(vocab.embed(ids), table[ids]) and vocab.moves == 1


def test_the_tail_embedding_maps_text_ids_to_the_first_tail_row(table):
    embedding = tail_embedding(table, LIMIT)
    out = embedding(torch.tensor([0, LIMIT - 1, LIMIT, LIMIT + 3]))
    assert torch.equal(out, table[[LIMIT, LIMIT, LIMIT, LIMIT + 3]])


@pytest.mark.parametrize("limit, vocab_size", [(0, VOCABULARY), (VOCABULARY, VOCABULARY), (5, VOCABULARY + 1)],
                         ids=["no-text-rows", "no-tail", "vocabulary-past-the-table"])
def test_a_limit_that_leaves_a_half_empty_is_refused(table, limit, vocab_size):
    with pytest.raises(ValueError, match=f"^text limit {limit} outside the vocabulary of {vocab_size}$"):
        VocabSplit(table, limit, vocab_size)


def test_the_stage_marker_follows_the_request_admitted_last_and_changes_no_logits():
    marker = StageMarker()
    assert marker.add_request(0, {"tunewick_stage": "music"}) is False
    assert split.current_stage() == "music"
    marker.add_request(1, {"tunewick_window": 50})
    assert split.current_stage() == "music"
    marker.add_request(1, {"tunewick_stage": "abc"})
    assert split.current_stage() == "abc"
    logits = torch.randn(2, VOCABULARY)
    assert marker.apply(logits, None) is logits
    with pytest.raises(ValueError, match="^tunewick_stage must be one of plan, abc, music$"):
        StageMarker.validate_params({"tunewick_stage": "lyrics"})
