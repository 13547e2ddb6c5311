"""Stand-in for `mlx_lm.models.base`: the masks a model call hands its layers."""


def create_attention_mask(h, cache=None):
    """What full attention over h [B, L, width] needs: None for one position, else "causal".

    A cache that holds rows of different lengths makes its own mask
    (`make_mask(L)`), since every row sees a different number of keys.
    """
    length = h.shape[1]
    if cache is not None and hasattr(cache, "make_mask"):
        return cache.make_mask(length)
    return "causal" if length > 1 else None


def create_ssm_mask(h, cache=None):
    """The recurrent layers' mask: every position of a call is real here, so none."""
    return None
