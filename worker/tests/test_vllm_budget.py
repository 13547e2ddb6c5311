"""The memory a resident vLLM language model gets by the size of the card."""

import pytest

from tunewick.backend.vllm_budget import GIB, MIB, budget


@pytest.mark.parametrize("gib, cache_mib, share", [
    (8, 512, 0.3), (10.5, 512, 0.3), (10.5 + 1 / 1024, 1024, 0.4), (12.5, 1024, 0.4), (16, 2048, 0.5),
    (22, 2048, 0.5), (24, 4096, 0.6), (80, 4096, 0.6)],
    ids=["8", "10.5", "just-over-10.5", "12.5", "16", "22", "24", "80"])
def test_the_first_row_whose_bound_the_card_does_not_exceed(gib, cache_mib, share):
    assert budget(int(gib * GIB)) == (cache_mib * MIB, share)
