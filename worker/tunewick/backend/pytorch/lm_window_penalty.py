"""The window repetition penalty of the product's language model, the rule every PyTorch runtime applies.

Each distinct token among the stage's last `window` tokens has its logit
pushed away from being drawn again by penalty^c, where c is how often it
occurs there: a negative logit is multiplied by the factor, any other
divided by it. The powers are taken in double precision and rounded once to
float32, and the arithmetic runs in float32.

`penalize` is the rule over one history, as the Transformers runtime applies
it; it is the reference of the captured-graph runtime's kernel
(`nanovllm.penalty`), of the vLLM runtime's batch processor
(`vllm_runtime.lm_window_processor`) and of the native program's stand-in.
It imports no engine, and PyTorch only where it is used.
"""


def penalize(logits, history, penalty, window):
    """The logits with each distinct id of the last `window` history entries penalised by its count.

    Unchanged (not even copied) when the window is 0, the penalty 1 or the
    history empty; otherwise a float32 copy.
    """
    import torch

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
