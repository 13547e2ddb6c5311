"""The shared truncation rule: top-k with ties kept by the lowest ids, then top-p, renormalised."""

import pytest
import torch

from tunewick.backend.pytorch.lm_transformers import truncate


def _whole_sort(probs, top_p, top_k):
    """The rule written out over a stable sort of the whole row."""
    ordered, order = torch.sort(probs, descending=True, stable=True)
    ordered, order = ordered[:top_k], order[:top_k]
    before = torch.cumsum(ordered, dim=0) - ordered
    keep = before < top_p * probs.sum()
    keep[0] = True
    kept = torch.where(keep, ordered, torch.zeros_like(ordered))
    return torch.zeros_like(probs).scatter(0, order, kept / kept.sum())


def _softmax(seed, size=32770):
    return torch.softmax(torch.randn(size, generator=torch.Generator().manual_seed(seed)) * 3, dim=0)


def _tied(size=500):
    # 40 entries share the value at the cut, spread over the ids
    probs = torch.rand(size, generator=torch.Generator().manual_seed(2)) * 0.1
    probs[torch.arange(7, size, 12)[:40]] = 0.5
    probs[:3] = 0.9
    return probs / probs.sum()


def _sparse(size=300):
    # fewer entries above zero than top-k asks for
    probs = torch.zeros(size)
    probs[[4, 9, 250]] = torch.tensor([0.5, 0.3, 0.2])
    return probs


@pytest.mark.parametrize("probs, top_p, top_k", [
    (_softmax(1), 0.95, 100),
    (_softmax(3), 1.0, 100),
    (_tied(), 1.0, 20),
    (_tied(), 0.9, 20),
    (_sparse(), 0.95, 100),
    (_softmax(5, size=64), 0.5, 63),
], ids=["music-row", "top-k-only", "ties-at-the-cut", "ties-and-top-p", "fewer-than-k", "one-short-of-all"])
def test_the_partial_selection_keeps_the_places_of_the_whole_sort(probs, top_p, top_k):
    result = truncate(probs, top_p, top_k)
    assert torch.equal(result, _whole_sort(probs, top_p, top_k))
    kept = torch.nonzero(result).flatten()
    assert 1 <= len(kept) <= top_k and torch.isclose(result.sum(), torch.tensor(1.0))


def test_ties_at_the_cut_go_to_the_lowest_ids():
    probs = _tied()
    kept = torch.nonzero(truncate(probs, 1.0, 20)).flatten().tolist()
    tied = torch.nonzero(probs == probs[7]).flatten().tolist()
    assert kept == sorted([0, 1, 2] + tied[:17])


def test_rows_and_whole_distributions():
    rows = torch.stack([_softmax(7, size=200), _softmax(8, size=200)])
    both = truncate(rows, 0.8, 10)
    assert torch.equal(both[1], truncate(rows[1], 0.8, 10))
    probs = _softmax(9, size=200)
    assert truncate(probs, 1.0, 0) is probs and truncate(probs, 1.0, 200) is probs
    # top-p alone sorts the whole row
    assert torch.equal(truncate(probs, 0.5, 0), _whole_sort(probs, 0.5, 200))
