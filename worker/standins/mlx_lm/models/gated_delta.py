"""Stand-in for `mlx_lm.models.gated_delta`: the gated delta rule over a sequence.

Per value head, with the state S [value dim, key dim]: S ← g·S; then
S ← S + β·(v − S·k)·kᵀ; the output is S·q. Key heads are shared by
consecutive value heads (value head h reads key head h // (Hv / Hk)). This
version solves the rule 64 positions at a time (each block one triangular
system, all blocks solved together and only the state carried from block
to block), which gives the step-by-step result in far fewer NumPy calls;
a call of a few positions takes it step by step.
"""

import numpy as np

import mlx.core as mx

BLOCK = 64
# calls of at most this many positions (decoding, verifying drafts) take the rule step by step
STEPWISE = 12


def _in_blocks(array, size):
    """[B, H, T, ...] zero-padded to whole blocks, as [B, H, blocks, size, ...]."""
    pad = -array.shape[2] % size
    if pad:
        widths = [(0, 0)] * array.ndim
        widths[2] = (0, pad)
        array = np.pad(array, widths)
    return array.reshape(array.shape[0], array.shape[1], -1, size, *array.shape[3:])


def _blocks(q, k, v, log_g, beta, state):
    """q, k [B, H, T, Dk], v [B, H, T, Dv], log_g, beta [B, H, T], state [B, H, Dk, Dv] -> outputs, state.

    Within a block the writes u solve T u = beta (v - exp(gamma) k S) for the
    state S entering it: u = U - W S with U and W free of S, and the block's
    outputs and next state are linear in S too. Everything but that is solved
    for all blocks at once; the scan over blocks is one product each. Zero
    padding (no key, value, decay or write) changes neither the rows before
    it nor the state.
    """
    length = q.shape[2]
    q, k, v, log_g, beta = (_in_blocks(a, BLOCK) for a in (q, k, v, log_g, beta))
    value_dim = v.shape[-1]
    gamma = np.cumsum(log_g, axis=-1)
    lower = np.tril(np.ones((BLOCK, BLOCK), bool))
    difference = gamma[..., :, None] - gamma[..., None, :]
    decay = np.where(lower, np.exp(np.where(lower, difference, 0.0)), 0.0)
    strictly = np.tril(np.ones((BLOCK, BLOCK), bool), -1)
    system = np.where(strictly, beta[..., None] * (k @ np.swapaxes(k, -1, -2)) * decay, 0.0) + np.eye(BLOCK)
    carried = np.exp(gamma)[..., None]
    solved = np.linalg.solve(system, np.concatenate([beta[..., None] * v, beta[..., None] * carried * k], -1))
    free, taken = solved[..., :value_dim], solved[..., value_dim:]
    inner = (q @ np.swapaxes(k, -1, -2)) * decay
    last = gamma[..., -1:]
    kept = np.swapaxes(k * np.exp(last - gamma)[..., None], -1, -2)
    reads = carried * q - inner @ taken
    base = inner @ free
    step = np.exp(last)[..., None] * np.eye(k.shape[-1]) - kept @ taken
    writes = kept @ free
    entering = []
    for index in range(k.shape[2]):
        entering.append(state)
        state = step[:, :, index] @ state + writes[:, :, index]
    out = reads @ np.stack(entering, axis=2) + base
    return out.reshape(out.shape[0], out.shape[1], -1, value_dim)[:, :, :length], state


def _steps(q, k, v, log_g, beta, state):
    """The rule position by position: fewer NumPy calls than a padded block for a handful of positions."""
    outputs = []
    for t in range(q.shape[2]):
        state = state * np.exp(log_g[:, :, t])[..., None, None]
        remembered = np.einsum("bhk,bhkv->bhv", k[:, :, t], state)
        delta = beta[:, :, t, None] * (v[:, :, t] - remembered)
        state = state + k[:, :, t, :, None] * delta[:, :, None, :]
        outputs.append(np.einsum("bhk,bhkv->bhv", q[:, :, t], state))
    return np.stack(outputs, axis=2), state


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
    solve = _steps if qn.shape[2] <= STEPWISE else _blocks
    y, running = solve(qn, kn, vn, log_g, bn, running)
    y = y.transpose(0, 2, 1, 3)
    return mx.array(y.astype(np.float32)).astype(v.dtype), mx.array(np.swapaxes(running, -1, -2).astype(np.float32))


def gated_delta_update(q, k, v, a, b, A_log, dt_bias, state=None, mask=None):
    """The rule from the layer's raw gates: beta = sigmoid(b), decay = exp(-exp(A_log) · softplus(a + dt_bias)).

    q, k [B, T, Hk, Dk] (normalised by the caller), v [B, T, Hv, Dv], a and b
    [B, T, Hv]; `state` [B, Hv, Dv, Dk] float32 or None for zeros; `mask`
    [B, T] keeps the positions where it is true (the others leave the
    state as it is). Returns the outputs in v's type and the last state.
    """
    beta = mx.sigmoid(b.astype(mx.float32))
    x = a.astype(mx.float32) + dt_bias.astype(mx.float32)
    softplus = mx.array(np.logaddexp(0, np.asarray(x)).astype(np.float32))
    decay = mx.exp(-mx.exp(A_log.astype(mx.float32)) * softplus)
    if state is None:
        state = mx.zeros((v.shape[0], v.shape[2], v.shape[3], k.shape[3]), mx.float32)
    return gated_delta_kernel(q, k, v, decay, beta, state, mask)
