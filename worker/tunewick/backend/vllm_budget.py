"""The GPU memory a resident vLLM language model may take, by the size of the card.

Rows of (largest card in GiB, KV cache in MiB, vLLM's share of the card):
the rows of the launch plan's NVIDIA tiers that keep the language model
resident; a smaller card takes the first row.
"""

STEPS = ((10.5, 512, 0.3), (12.5, 1024, 0.4), (22.0, 2048, 0.5), (float("inf"), 4096, 0.6))


def budget(total_bytes):
    """(KV cache in bytes, share) of the first row whose bound the card's GiB does not exceed."""
    gib = total_bytes / 2 ** 30
    for bound, cache_mib, share in STEPS:
        if gib <= bound:
            return cache_mib * 2 ** 20, share
    raise AssertionError("the last row is unbounded")
