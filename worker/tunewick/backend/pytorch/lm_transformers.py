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
    """Top-k (ties kept by lowest id), then top-p, renormalised; no value leaves the device.

    The places a stable descending sort gives: the first top-k, and of
    those, with top-p below 1, the ones whose preceding mass is below
    top-p times the row's total (the first always).
    """
    size = probs.shape[-1]
    cut_k = bool(top_k) and top_k < size
    cut_p = top_p is not None and top_p < 1
    if not cut_k and not cut_p:
        return probs
    if cut_k and probs.dim() == 1 and probs.device.type == "cpu":
        ordered, order = _largest(probs, top_k)
    else:
        # a stable sort keeps equal values in ascending id order
        ordered, order = torch.sort(probs, dim=-1, descending=True, stable=True)
        if cut_k:
            ordered, order = ordered[..., :top_k], order[..., :top_k]
    keep = torch.ones_like(ordered, dtype=torch.bool)
    if cut_p:
        before = torch.cumsum(ordered, dim=-1) - ordered
        keep &= before < top_p * probs.sum(dim=-1, keepdim=True)
        keep[..., 0] = True
    kept = torch.where(keep, ordered, torch.zeros_like(ordered))
    kept = kept / kept.sum(dim=-1, keepdim=True)
    return torch.zeros_like(probs).scatter(-1, order, kept)


def _largest(probs, count):
    """The first `count` places of a stable descending sort of a row, without sorting the whole row.

    Every entry at least the count-th largest value (ties at it included)
    is a candidate; taken in id order and sorted stably, the candidates fall
    in the places the whole sort gives them. Sorting the 32,770 music rows
    for 100 of them was most of a token's time on the CPU, and there the
    candidate count costs no device round trip.
    """
    threshold = torch.topk(probs, count, sorted=False).values.min()
    ids = torch.nonzero(probs >= threshold).flatten()
    values, places = torch.sort(probs[ids], descending=True, stable=True)
    return values[:count], ids[places[:count]]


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
