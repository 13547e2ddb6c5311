"""The window repetition penalty in one kernel launch on a GPU.

`window_penalty(logits, ring, factors)` applies the penalty of the rows in
`ring` (the device window: scored rows, −1 for an empty slot) to a float32
copy of the logits: a row that occurs c times has a negative logit
multiplied by `factors[c]` and any other divided by it. One program per
slot; a program writes only for the first slot that holds its row, so every
distinct row is written once, with its total count. The library form of the
same arithmetic lives with the language-model process; `usable_for(logits)`
says whether this kernel may take a call.
"""

import torch

from .support import HAVE_TRITON, next_power_of_two, tl, triton, usable


def usable_for(logits):
    return usable(logits) and logits.is_contiguous()


def window_penalty(logits, ring, factors):
    """A float32 copy of `logits` with the penalty of the window's rows applied."""
    result = logits.to(torch.float32, copy=True)
    window = ring.numel()
    slots = next_power_of_two(window)
    _penalty_kernel[(slots,)](result, ring, factors, window, SLOTS=slots)
    return result


if HAVE_TRITON:
    # IEEE round-to-nearest division, as the reference divides (the plain operator may approximate)
    _div_rn = getattr(tl, "div_rn", None) or tl.math.div_rn

    @triton.jit
    def _penalty_kernel(out, ring, factors, window, SLOTS: tl.constexpr):
        slot = tl.program_id(0)
        offsets = tl.arange(0, SLOTS)
        entries = tl.load(ring + offsets, mask=offsets < window, other=-1)
        # this program's own entry; slots past the window read as empty
        row = tl.sum(tl.where(offsets == slot, entries, 0), axis=0)
        same = entries == row
        count = tl.sum(same.to(tl.int32), axis=0)
        earlier = tl.sum((same & (offsets < slot)).to(tl.int32), axis=0)
        if (row >= 0) & (earlier == 0):
            value = tl.load(out + row)
            factor = tl.load(factors + count)
            tl.store(out + row, tl.where(value < 0, value * factor, _div_rn(value, factor)))
