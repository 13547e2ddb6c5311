"""The attention the DiT's layers use: FlashAttention 2 on a GPU when installed, else scaled-dot-product.

Torch releases before 2.0 have no scaled-dot-product attention; there the
stand-in module `torch_attention` gives the same function.
"""

import importlib.util

import torch
import torch.nn.functional as F

try:
    _sdpa = F.scaled_dot_product_attention
except AttributeError:
    from torch_attention import scaled_dot_product_attention as _sdpa

FLASH = "flash_attention_2"
SDPA = "sdpa"


def implementation(device):
    device = torch.device(device)
    if device.type == "cuda" and importlib.util.find_spec("flash_attn") is not None:
        return FLASH
    return SDPA


def attend(query, key, value, causal, kind=SDPA):
    """Attention over (batch, heads, sequence, width) tensors."""
    if kind == FLASH:
        from flash_attn import flash_attn_func

        out = flash_attn_func(query.transpose(1, 2), key.transpose(1, 2), value.transpose(1, 2), causal=causal)
        return out.transpose(1, 2)
    return _sdpa(query, key, value, is_causal=causal)
