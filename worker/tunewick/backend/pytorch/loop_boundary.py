"""The loop boundary of the looped language model, shared by every PyTorch runtime.

At each entry into the core layers the residual stream is rewritten: the
state (the position table at the first entry, the stream itself at later
ones) decays and the learned write is added. With orthogonal injection the
retained part first loses its component along the write.
"""


def inject(state, decay, write, epsilon):
    """retained + write, retained = state × decay (minus its projection on write when `epsilon` is set)."""
    retained = state * decay
    if epsilon is not None:
        kept = retained.float()
        direction = write.float()
        coefficient = (kept * direction).sum(dim=-1, keepdim=True) / (
            (direction * direction).sum(dim=-1, keepdim=True) + epsilon)
        retained = (kept - coefficient * direction).to(retained.dtype)
    return retained + write
