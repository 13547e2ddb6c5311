"""The window repetition penalty as a vLLM logits processor over a whole batch.

The rule is `..lm_window_penalty.penalize`'s, applied to every row of a
decode batch at once: each request opts in through its extra arguments
(`tunewick_window`, `tunewick_penalty`, `tunewick_stage_history`), and a
speculative row sees the committed prefix and only its own request's earlier
drafts. The window is at most `WIDTH` tokens, so every row reads a fixed
stretch of positions.

Light to import (vLLM's front-end process imports the processor); PyTorch
is imported where it is used.
"""

from .lm_batch import extra_args

WIDTH = 100
WINDOW_TOO_WIDE = "The Brevix repetition window must fit in 100 tokens"


def _window(params):
    value = extra_args(params).get("tunewick_window", 0)
    if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value <= WIDTH:
        raise ValueError(WINDOW_TOO_WIDE)
    return value


class StageWindowPenalty:
    """The window penalty as a batch logits processor.

    Tables by request slot, kept on the host and mirrored to the device in
    `apply_staged_writes`: the window, the stage history (ids the stage had
    emitted before this request; they end its prompt), the position the
    stage starts at, and the penalty.

    Threading: called only by the engine's model-runner thread.
    """

    def __init__(self, max_rows, device):
        import torch

        self.device = torch.device(device)
        self.windows = [0] * max_rows
        self.history = [0] * max_rows
        self.starts = [0] * max_rows
        self.penalties = [1.0] * max_rows
        self._pending = {}
        self._device_tables = None

    @classmethod
    def validate_params(cls, params):
        _window(params)

    def add_request(self, row, params, prompt_length=0):
        """Take the request in `row`; whether it needs this processor (its window is not 0)."""
        extra = extra_args(params)
        window = _window(params)
        self.windows[row] = window
        self.history[row] = int(extra.get("tunewick_stage_history", 0) or 0)
        self.starts[row] = 0
        self.penalties[row] = float(extra.get("tunewick_penalty", 1.0))
        self._pending[row] = int(prompt_length)
        return window != 0

    def remove_request(self, row):
        self.windows[row] = 0
        self._pending[row] = 0

    def apply_staged_writes(self):
        if not self._pending:
            return
        import torch

        for row, prompt_length in self._pending.items():
            # a resumed stage's earlier ids end the prompt: its window starts with them
            self.starts[row] = prompt_length - self.history[row]
        self._pending.clear()
        self._device_tables = (torch.tensor(self.windows, dtype=torch.int64, device=self.device),
                               torch.tensor(self.starts, dtype=torch.int64, device=self.device),
                               torch.tensor(self.penalties, dtype=torch.float64, device=self.device))

    def apply(self, logits, batch):
        # logits [R, vocabulary] -> the same, penalised rows in float32 written back in the logits' type
        if not any(self.windows[slot] for slot in batch.slots) or self._device_tables is None:
            return logits
        import torch

        windows, starts, penalties = (table[batch.rows] for table in self._device_tables)
        count, vocabulary = logits.shape
        positions = batch.positions
        # the positions p − 99 … p of every row
        offsets = torch.arange(WIDTH - 1, -1, -1, device=logits.device)
        listed = positions[:, None] - offsets[None, :]
        valid = (listed >= torch.maximum(starts, positions + 1 - windows)[:, None]) & (listed >= 0)
        committed = batch.tokens[batch.rows[:, None], listed.clamp(min=0)]
        # a draft position reads the input of its own request's row at that position
        earlier = (torch.arange(count, device=logits.device)[:, None] - offsets[None, :]).clamp(min=0)
        drafted = batch.input_ids[earlier]
        tokens = torch.where(listed >= batch.draft_start[:, None], drafted, committed)
        tokens = torch.where(valid, tokens, torch.zeros_like(tokens))
        same = (tokens[:, :, None] == tokens[:, None, :]) & valid[:, None, :]
        factors = torch.pow(penalties[:, None], same.sum(dim=-1).to(torch.float64)).to(torch.float32)
        result = torch.cat((logits.to(torch.float32), logits.new_zeros(count, 1, dtype=torch.float32)), dim=1)
        values = result.gather(1, tokens)
        changed = torch.where(values < 0, values * factors, values / factors)
        # equal tokens carry equal counts, so their writes agree; invalid places write the spare column
        result.scatter_(1, torch.where(valid, tokens, torch.full_like(tokens, vocabulary)), changed)
        return result[:, :vocabulary].to(logits.dtype)
