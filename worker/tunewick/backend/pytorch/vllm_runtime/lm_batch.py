"""The batch a logits processor of the vLLM runtime reads, besides the logits.

A decode batch scores one logits row per sampled position: one per request,
or, with speculative decoding, the request's committed position followed by
one row per draft token (the rows of one request are consecutive). The
processors keep their tables by request slot; `BatchView` maps rows to
slots and says where each row's tokens are.

Light to import: vLLM's front-end process imports the processors.
"""

from dataclasses import dataclass
from typing import Any


@dataclass
class BatchView:
    """One step's rows. Tensors live on the logits' device.

    - `rows`: [R] int64, the request slot of each logits row (a request's
      draft rows repeat its slot);
    - `slots`: the distinct request slots of this batch, on the host, so a
      processor can tell without a device read whether any of them is its;
    - `positions`: [R] int64, the position of each row's input token;
    - `draft_start`: [R] int64, the first draft position of the row's
      request (one past its committed tokens; a row without drafts has its
      own position + 1);
    - `input_ids`: [R] int64, each row's input token: the committed token at
      the request's first row, then its draft tokens;
    - `tokens`: [slots, length] int64, the committed token store by slot and
      position (prompt and generated tokens).
    """

    rows: Any
    slots: tuple
    positions: Any = None
    draft_start: Any = None
    input_ids: Any = None
    tokens: Any = None


def extra_args(params):
    """The per-request extra arguments of sampling parameters (an object with `extra_args`, or a mapping)."""
    if params is None:
        return {}
    if isinstance(params, dict):
        return params
    return getattr(params, "extra_args", None) or {}
