"""The sampling rule of the PyTorch language-model runtimes.

`penalize` and `truncate` are the reference arithmetic of the window
repetition penalty and of top-k / top-p truncation; faster paths of the
other runtimes must reproduce them to the bit. `SAMPLES` names the compute
types a runtime's `--dtype` may choose.
"""

import torch

SAMPLES = {"bfloat16": torch.bfloat16, "float16": torch.float16, "float32": torch.float32}


def penalize(logits, history, penalty, window):
    """The logits with each distinct id of the last `window` history entries penalised by its count.

    A negative logit is multiplied by penalty^c, any other divided by it;
    c-th powers are taken in double precision and rounded once to float32.
    Unchanged (not even copied) when the window is 0, the penalty 1 or the
    history empty; otherwise a float32 copy.
    """
    if not window or penalty == 1 or not len(history):
        return logits
    recent = list(history)[-int(window):]
    counts = {}
    for token in recent:
        counts[int(token)] = counts.get(int(token), 0) + 1
    ids = torch.tensor(sorted(counts), dtype=torch.int64, device=logits.device)
    factors = torch.tensor([float(penalty) ** counts[token] for token in sorted(counts)], dtype=torch.float64)
    factors = factors.to(torch.float32).to(logits.device)
    result = logits.to(torch.float32).clone()
    values = result[..., ids]
    result[..., ids] = torch.where(values < 0, values * factors, values / factors)
    return result


def truncate(probs, top_p=1.0, top_k=0):
    """Top-k (ties kept by lowest id), then top-p, renormalised; no value leaves the device."""
    size = probs.shape[-1]
    cut_k = bool(top_k) and top_k < size
    cut_p = top_p is not None and top_p < 1
    if not cut_k and not cut_p:
        return probs
    # a stable sort keeps equal values in ascending id order
    ordered, order = torch.sort(probs, dim=-1, descending=True, stable=True)
    keep = torch.ones_like(ordered, dtype=torch.bool)
    if cut_k:
        keep[..., top_k:] = False
    if cut_p:
        before = torch.cumsum(ordered, dim=-1) - ordered
        limit = top_p * ordered.sum(dim=-1, keepdim=True)
        keep &= before < limit
        keep[..., 0] = True
    kept = torch.where(keep, ordered, torch.zeros_like(ordered))
    kept = kept / kept.sum(dim=-1, keepdim=True)
    return torch.zeros_like(probs).scatter(-1, order, kept)


def main(argv=None):
    """The Transformers runtime's process: not in this package, so it says so on the protocol and ends."""
    import argparse

    from ...lm.process import serve
    from ...optional import NotBuilt

    parser = argparse.ArgumentParser(description="Transformers language-model process")
    parser.add_argument("--checkpoint", required=True)
    parser.add_argument("--device")
    args = parser.parse_args(argv)

    def load():
        raise NotBuilt("The Transformers language-model runtime is not available in this worker package yet")

    return serve(load, args.checkpoint, "transformers")


if __name__ == "__main__":
    import sys

    sys.exit(main())
