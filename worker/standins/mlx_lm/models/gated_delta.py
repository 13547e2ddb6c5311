"""Stand-in for `mlx_lm.models.gated_delta`: the gated delta rule over a sequence.

Per value head, with the state S [value dim, key dim]: S ← g·S; then
S ← S + β·(v − S·k)·kᵀ; the output is S·q. Key heads are shared by
consecutive value heads (value head h reads key head h // (Hv / Hk)). This
version solves the rule 64 positions at a time (each block one triangular
system), which gives the step-by-step result in far fewer NumPy calls.
"""

import numpy as np

import mlx.core as mx

BLOCK = 64


def _block(q, k, v, log_g, beta, state):
    """One block: q, k [B, H, C, Dk], v [B, H, C, Dv], log_g, beta [B, H, C], state [B, H, Dk, Dv]."""
    size = q.shape[2]
    gamma = np.cumsum(log_g, axis=-1)
    lower = np.tril(np.ones((size, size), bool))
    difference = gamma[..., :, None] - gamma[..., None, :]
    decay = np.where(lower, np.exp(np.where(lower, difference, 0.0)), 0.0)
    strictly = np.tril(np.ones((size, size), bool), -1)
    system = np.where(strictly, beta[..., None] * (k @ np.swapaxes(k, -1, -2)) * decay, 0.0) + np.eye(size)
    carried = np.exp(gamma)[..., None]
    right = beta[..., None] * (v - carried * (k @ state))
    written = np.linalg.solve(system, right)
    out = carried * (q @ state) + ((q @ np.swapaxes(k, -1, -2)) * decay) @ written
    last = gamma[..., -1:]
    state = np.exp(last)[..., None] * state + np.swapaxes(k * np.exp(last - gamma)[..., None], -1, -2) @ written
    return out, state


def gated_delta_kernel(q, k, v, g, beta, state, mask=None):
    """q, k [B, T, Hk, Dk]; v [B, T, Hv, Dv]; g (decay) and beta [B, T, Hv]; state [B, Hv, Dv, Dk] (float32).

    Returns the outputs [B, T, Hv, Dv] in v's type and the last state.
    """
    repeat = v.shape[2] // q.shape[2]
    qn, kn = (np.repeat(np.asarray(t).astype(np.float64), repeat, axis=2).transpose(0, 2, 1, 3) for t in (q, k))
    vn = np.asarray(v).astype(np.float64).transpose(0, 2, 1, 3)
    with np.errstate(divide="ignore"):
        log_g = np.log(np.asarray(g).astype(np.float64)).transpose(0, 2, 1)
    bn = np.asarray(beta).astype(np.float64).transpose(0, 2, 1)
    if mask is not None:
        keep = np.asarray(mask).astype(bool)[:, None, :]
        log_g, bn = np.where(keep, log_g, 0.0), np.where(keep, bn, 0.0)
    running = np.swapaxes(np.asarray(state).astype(np.float64), -1, -2)
    outputs = []
    for start in range(0, qn.shape[2], BLOCK):
        end = start + BLOCK
        out, running = _block(qn[:, :, start:end], kn[:, :, start:end], vn[:, :, start:end], log_g[..., start:end],
                              bn[..., start:end], running)
        outputs.append(out)
    y = np.concatenate(outputs, axis=2).transpose(0, 2, 1, 3)
    return mx.array(y.astype(np.float32)).astype(v.dtype), mx.array(np.swapaxes(running, -1, -2).astype(np.float32))
