"""The attention paths of torch releases that have `scaled_dot_product_attention`.

Torch here predates it, so the worker falls back to the stand-in; these runs
put a reference of the library function in place first and check that the
causal flag, the mask and the scale reach it and that its result comes back.
"""

import json
import subprocess
import sys

# Runs in a fresh interpreter: the modules pick their attention when imported.
PROGRAM = r"""
import json

import torch
import torch.nn.functional as F

calls = []


def reference(query, key, value, attn_mask=None, dropout_p=0.0, is_causal=False, scale=None):
    calls.append({"mask": None if attn_mask is None else attn_mask.tolist(), "causal": is_causal, "scale": scale,
                  "shapes": [list(query.shape), list(key.shape)]})
    factor = query.shape[-1] ** -0.5 if scale is None else scale
    scores = (query.double() @ key.double().transpose(-2, -1)) * factor
    if is_causal:
        scores = scores.masked_fill(~torch.ones(scores.shape[-2:], dtype=torch.bool).tril(), float("-inf"))
    if attn_mask is not None:
        scores = scores.masked_fill(~attn_mask, float("-inf"))
    return (scores.softmax(-1) @ value.double()).to(query.dtype)


F.scaled_dot_product_attention = reference

from tunewick.backend.pytorch import attention
from tunewick.backend.pytorch.nanovllm import attention as paged

generator = torch.Generator().manual_seed(3)
query, key, value = (torch.randn(1, 4, 3, 8, generator=generator) for _ in range(3))
grouped_key, grouped_value = key[:, :2], value[:, :2]
mask = torch.tensor([[True, False, True], [True, True, False], [False, True, True]])


def expected(q, k, v, keep, factor):
    scores = (q.double() @ k.double().transpose(-2, -1)) * factor
    return (scores.masked_fill(~keep, float("-inf")).softmax(-1) @ v.double()).float()


lower = torch.ones(3, 3, dtype=torch.bool).tril()
width = 8 ** -0.5
runs = {
    "dit causal": (attention.attend(query, key, value, True), expected(query, key, value, lower, width)),
    "dit full": (attention.attend(query, key, value, False),
                 expected(query, key, value, torch.ones(3, 3, dtype=torch.bool), width)),
    "paged causal": (paged.sdpa(query, grouped_key, grouped_value, causal=True, scale=0.5),
                     expected(query, grouped_key.repeat_interleave(2, 1), grouped_value.repeat_interleave(2, 1),
                              lower, 0.5)),
    "paged masked": (paged.sdpa(query, grouped_key, grouped_value, mask=mask, causal=True),
                     expected(query, grouped_key.repeat_interleave(2, 1), grouped_value.repeat_interleave(2, 1),
                              mask, width)),
}
print(json.dumps({"library": [attention._sdpa is reference, paged._sdpa is reference], "calls": calls,
                  "errors": {name: float((got.float() - want).abs().max()) for name, (got, want) in runs.items()}}))
"""


def test_the_library_attention_receives_the_causal_flag_mask_and_scale(worker_root):
    done = subprocess.run([sys.executable, "-c", PROGRAM], capture_output=True, text=True, timeout=120,
                          cwd=str(worker_root))
    assert done.returncode == 0, done.stderr
    found = json.loads(done.stdout.strip().splitlines()[-1])
    assert found["library"] == [True, True]
    mask = [[True, False, True], [True, True, False], [False, True, True]]
    assert [(call["causal"], call["mask"], call["scale"]) for call in found["calls"]] == [
        (True, None, None), (False, None, None), (True, None, 0.5), (False, mask, 8 ** -0.5)]
    # grouped key/value heads reach the library repeated to the query's heads
    assert all(call["shapes"] == [[1, 4, 3, 8], [1, 4, 3, 8]] for call in found["calls"])
    # float32 results of a float64 reference over 8-wide rows of unit-scale values
    assert all(error < 1e-5 for error in found["errors"].values()), found["errors"]
