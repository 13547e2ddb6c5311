"""The split vocabulary: the text rows of the embedding table stay off the GPU while music is generated.

The language model's table is tied to its output head, and most of it is
text tokens (the rows below "<|endoftext|>"), which the music stage never
emits. `VocabSplit` keeps the tail (control and music rows) on the device,
the text rows in host memory, and a device copy of the text rows only while
a text stage runs: the music stage scores the tail alone and reports −∞ for
every text id.

The stage follows the request admitted last (`StageMarker`, a logits
processor that changes no logits), so the runtime decodes one song at a
time with the split on.

Threading: the current stage is process-wide; the engine's model-runner
thread sets and reads it.
"""

import functools
import gc

from .lm_batch import extra_args

STAGES = ("plan", "abc", "music")
_current = {"stage": None}


def current_stage():
    return _current["stage"]


def set_stage(stage):
    _current["stage"] = stage


class StageMarker:
    """Records the stage of each admitted request (`tunewick_stage`) as the current stage."""

    def __init__(self, max_rows=None, device=None):
        pass

    @classmethod
    def validate_params(cls, params):
        stage = extra_args(params).get("tunewick_stage")
        if stage is not None and stage not in STAGES:
            raise ValueError(f"tunewick_stage must be one of {', '.join(STAGES)}")

    def add_request(self, row, params, prompt_length=0):
        stage = extra_args(params).get("tunewick_stage")
        if stage is not None:
            set_stage(stage)
        return False

    def remove_request(self, row):
        pass

    def apply_staged_writes(self):
        pass

    def apply(self, logits, batch):
        return logits


@functools.lru_cache(maxsize=None)
def _module():
    import torch

    class TailEmbedding(torch.nn.Module):
        """An embedding over rows limit.. of a table, addressed by full token ids.

        A text id reads the tail's row 0: a drafter sharing this embedding
        then finds the control and music rows, and only its text-stage
        proposals suffer.
        """

        def __init__(self, tail, limit):
            super().__init__()
            self.weight = tail
            self.limit = limit

        def forward(self, ids):
            return torch.nn.functional.embedding((ids - self.limit).clamp(min=0), self.weight)

    return TailEmbedding


def tail_embedding(weight, limit):
    """The embedding of `weight`'s rows from `limit` up, addressed by full ids (id − limit, at least 0).

    It holds a view of `weight`: to free the text rows, build it over a
    table of the tail alone (`tail_module`).
    """
    return _module()(weight[limit:], limit)


def tail_module(tail, limit):
    """The same embedding over `tail`, the rows from `limit` up already cut out."""
    return _module()(tail, limit)


def _empty_cache(device):
    import torch

    if device.type == "cuda" and torch.cuda.is_available():
        torch.cuda.empty_cache()


class VocabSplit:
    """The tied table in two halves: `tail` on the device, `text_host` in host memory, `text_gpu` while needed."""

    def __init__(self, weight, limit, vocab_size):
        import torch

        if not 0 < limit < vocab_size <= weight.shape[0]:
            raise ValueError(f"text limit {limit} outside the vocabulary of {vocab_size}")
        self.limit = int(limit)
        self.vocab_size = int(vocab_size)
        self.device = weight.device
        self.tail = weight[limit:vocab_size].detach().clone()
        text = weight[:limit].detach().to("cpu", copy=True)
        self.text_host = text.pin_memory() if self.device.type == "cuda" else text
        self.text_gpu = None
        self.moves = 0
        self.settled = False
        self._torch = torch

    def _text_rows(self):
        if self.text_gpu is None:
            self.text_gpu = self.text_host.to(self.device, non_blocking=True, copy=True)
            self.moves += 1
        return self.text_gpu

    def embed(self, ids):
        # ids [...] full token ids -> [..., width]
        torch = self._torch
        out = torch.empty(*ids.shape, self.tail.shape[1], dtype=self.tail.dtype, device=self.device)
        tail = ids >= self.limit
        out[tail] = self.tail[ids[tail] - self.limit]
        text = ~tail
        if self.text_gpu is not None:
            out[text] = self.text_gpu[ids[text]]
        elif bool(text.any()):
            # only the rows asked for cross to the device
            out[text] = self.text_host[ids[text].cpu()].to(self.device)
        return out

    def logits(self, hidden):
        # hidden [rows, width] -> [rows, vocab_size]
        torch = self._torch
        if not self.settled:
            # the full table was just released: give its memory back once
            gc.collect()
            _empty_cache(self.device)
            self.settled = True
        scores = torch.nn.functional.linear(hidden, self.tail)
        if current_stage() == "music":
            if self.text_gpu is not None:
                self.text_gpu = None
                _empty_cache(self.device)
            text = scores.new_full((hidden.shape[0], self.limit), float("-inf"))
        else:
            text = torch.nn.functional.linear(hidden, self._text_rows())
        return torch.cat((text, scores), dim=-1)
