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


def is_id(value):
    """Whether `value` can be a token id: a whole number, not a bool, at least 0."""
    return isinstance(value, int) and not isinstance(value, bool) and value >= 0


def request_range(params):
    """(first, last) ids the request masks; (0, −1) for none. Refuses malformed arguments."""
    extra = extra_args(params)
    block = extra.get("tunewick_vocab_block")
    limit = extra.get("tunewick_vocab_limit")
    if limit is not None and not is_id(limit):
        raise ValueError(BAD_LIMIT)
    if block is not None:
        if (not isinstance(block, (list, tuple)) or len(block) != 2 or not all(map(is_id, block))
                or block[0] > block[1]):
            raise ValueError(BAD_BLOCK)
        return int(block[0]), int(block[1])
    if limit:
        return int(limit), ABOVE_EVERY_ID
    return EMPTY


class RangeMask:
    """A logits processor that masks by one range of token ids per request slot.

    The slots' ranges live in a host table, copied to the device only after
    a change; every speculative draft row of a request gets its request's
    range through the batch's row mapping. A subclass names how a request's
    range is read (`read`), the value of a request that masks nothing
    (`NONE`), the table row a range is stored as (`_row`) and which columns
    a stored row masks (`_masked`). Threading: the engine's model-runner
    thread only.
    """

    NONE = EMPTY

    def __init__(self, max_rows, device):
        import torch

        self.device = torch.device(device)
        self.ranges = [self.NONE] * max_rows
        self._changed = True
        self._device_ranges = None

    @classmethod
    def validate_params(cls, params):
        cls.read(params)

    def add_request(self, row, params, prompt_length=0):
        """Take the request in `row`; whether it masks anything."""
        self.ranges[row] = self.read(params)
        self._changed = True
        return self.ranges[row] != self.NONE

    def remove_request(self, row):
        if self.ranges[row] != self.NONE:
            self.ranges[row] = self.NONE
            self._changed = True

    def apply_staged_writes(self):
        if not self._changed:
            return
        import torch

        table = [self._row(value) for value in self.ranges]
        self._device_ranges = torch.tensor(table, dtype=torch.int64, device=self.device)
        self._changed = False

    def apply(self, logits, batch):
        # logits [R, vocabulary] -> the same with each row's masked ids at −∞
        if not any(self.ranges[slot] != self.NONE for slot in batch.slots):
            return logits
        import torch

        ranges = self._device_ranges[batch.rows]
        columns = torch.arange(logits.shape[-1], device=logits.device)[None, :]
        return logits.masked_fill(self._masked(columns, ranges), float("-inf"))

    def _row(self, value):
        return value


class TextVocabLimit(RangeMask):
    """Masks each request's range of ids, [first, last] inclusive."""

    read = staticmethod(request_range)

    def _masked(self, columns, ranges):
        return (columns >= ranges[:, :1]) & (columns <= ranges[:, 1:])
