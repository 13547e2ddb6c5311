"""The stage vocabularies as a vLLM logits processor: each request masks one range of token ids.

A request opts in through its extra arguments: `tunewick_vocab_block`
[first, last] masks those ids (the plan stage: the music ids), otherwise a
positive `tunewick_vocab_limit` masks every id from it up (the score stage:
from "<|endoftext|>"). Masked ids get −∞; a request without either is left
alone. The ranges live in a host table by request slot, copied to the
device only after a change; every speculative draft row of a request gets
its request's range through the batch's row mapping.

Light to import (vLLM's front-end process imports the processor); PyTorch
is imported where it is used.
"""

from .lm_batch import extra_args

EMPTY = (0, -1)
ABOVE_EVERY_ID = 2 ** 62
BAD_LIMIT = "tunewick_vocab_limit must be a positive token id limit"
BAD_BLOCK = "tunewick_vocab_block must be [first, last] token ids with first <= last"


def _is_id(value):
    return isinstance(value, int) and not isinstance(value, bool) and value >= 0


def request_range(params):
    """(first, last) ids the request masks; (0, −1) for none. Refuses malformed arguments."""
    extra = extra_args(params)
    block = extra.get("tunewick_vocab_block")
    limit = extra.get("tunewick_vocab_limit")
    if limit is not None and not _is_id(limit):
        raise ValueError(BAD_LIMIT)
    if block is not None:
        if (not isinstance(block, (list, tuple)) or len(block) != 2 or not all(map(_is_id, block))
                or block[0] > block[1]):
            raise ValueError(BAD_BLOCK)
        return int(block[0]), int(block[1])
    if limit:
        return int(limit), ABOVE_EVERY_ID
    return EMPTY


class TextVocabLimit:
    """Masks each request's range of ids. Threading: the engine's model-runner thread only."""

    def __init__(self, max_rows, device):
        import torch

        self.device = torch.device(device)
        self.ranges = [EMPTY] * max_rows
        self._changed = True
        self._device_ranges = None

    @classmethod
    def validate_params(cls, params):
        request_range(params)

    def add_request(self, row, params, prompt_length=0):
        """Take the request in `row`; whether it masks anything."""
        self.ranges[row] = request_range(params)
        self._changed = True
        return self.ranges[row] != EMPTY

    def remove_request(self, row):
        if self.ranges[row] != EMPTY:
            self.ranges[row] = EMPTY
            self._changed = True

    def apply_staged_writes(self):
        if not self._changed:
            return
        import torch

        self._device_ranges = torch.tensor(self.ranges, dtype=torch.int64, device=self.device)
        self._changed = False

    def apply(self, logits, batch):
        # logits [R, vocabulary] -> the same with each row's range at −∞
        if not any(self.ranges[slot] != EMPTY for slot in batch.slots):
            return logits
        import torch

        ranges = self._device_ranges[batch.rows]
        columns = torch.arange(logits.shape[-1], device=logits.device)
        masked = (columns[None, :] >= ranges[:, :1]) & (columns[None, :] <= ranges[:, 1:])
        return logits.masked_fill(masked, float("-inf"))
