"""The GPU memory a resident vLLM language model gets on a card of a given size.

Rows of (largest card in GiB, KV cache in MiB, vLLM's share of the card):
the sizes at which the language model stays resident beside the DiT and the
decoder. A card takes the first row whose bound its size does not exceed.
"""

GIB = 1024 ** 3
MIB = 1024 ** 2
STEPS = ((10.5, 512, 0.3), (12.5, 1024, 0.4), (22.0, 2048, 0.5), (float("inf"), 4096, 0.6))


def budget(total_bytes):
    """(KV-cache bytes, share of the card) for a card of `total_bytes`."""
    gib = total_bytes / GIB
    for bound, cache_mib, share in STEPS:
        if gib <= bound:
            return cache_mib * MIB, share
    raise AssertionError("the last row has no bound")
