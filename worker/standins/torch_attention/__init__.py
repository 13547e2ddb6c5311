"""Stand-in for the scaled-dot-product attention that newer torch releases have.

`scaled_dot_product_attention(query, key, value, attn_mask=None, dropout_p=0.0,
is_causal=False, scale=None)` on tensors (..., sequence, head width): softmax
of the scaled products, a boolean mask keeping True entries (a float mask is
added), causal meaning that row i sees the columns up to i (counted from the first). The products and
the softmax run in 32-bit float (the scale applied to the query); the result has the query's type.
"""

import math

import torch

__all__ = ["scaled_dot_product_attention"]


def scaled_dot_product_attention(query, key, value, attn_mask=None, dropout_p=0.0, is_causal=False, scale=None):
    if dropout_p:
        raise NotImplementedError("dropout is not supported by this stand-in")
    factor = 1.0 / math.sqrt(query.shape[-1]) if scale is None else scale
    # the query scaled rather than the scores: a sequence's rows are far fewer than its scores
    scores = torch.matmul(query.float() * factor, key.float().transpose(-2, -1))
    if is_causal:
        rows, columns = scores.shape[-2:]
        keep = torch.ones(rows, columns, dtype=torch.bool, device=scores.device).tril()
        scores = scores.masked_fill(~keep, float("-inf"))
    if attn_mask is not None:
        if attn_mask.dtype == torch.bool:
            scores = scores.masked_fill(~attn_mask, float("-inf"))
        else:
            scores = scores + attn_mask.float()
    weights = torch.softmax(scores, dim=-1)
    return torch.matmul(weights, value.float()).to(query.dtype)
