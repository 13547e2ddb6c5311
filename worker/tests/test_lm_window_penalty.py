"""The window repetition penalty's rule over one history, the reference every runtime's penalty is held to."""

import pytest
import torch

from tunewick.backend.pytorch.lm_window_penalty import penalize

VOCABULARY = 24


@pytest.mark.parametrize("history, penalty, window", [
    ([3, 3, 5], 1.2, 0), ([3, 3, 5], 1.0, 50), ([], 1.2, 50)], ids=["window-0", "penalty-1", "empty-history"])
def test_the_rule_leaves_the_logits_alone(history, penalty, window):
    logits = torch.randn(VOCABULARY)
    assert penalize(logits, history, penalty, window) is logits


def test_the_rule_scales_each_distinct_id_once_by_its_count():
    logits = torch.tensor([2.0, -2.0, 3.0, -1.0, 5.0])
    # id 0 three times, id 1 twice, id 3 once before the window, id 4 never
    out = penalize(logits, [3, 0, 1, 0, 1, 0], 2.0, 5)
    assert out.tolist() == [2.0 / 8, -2.0 * 4, 3.0, -1.0, 5.0]
    assert out.dtype == torch.float32
