"""Qwen3.5's gated delta-rule (linear-attention) layer with its state kept outside the layer.

The state of each visit (short-convolution columns and the float32
recurrent state) lives in the runner's fixed-address cache and is updated
in place. A decode step of one token is two Triton kernels when they fit
(the recurrence with its gate, then the gated output norm); everything else
runs library operations with the float32 reference recurrence as the
arbiter of the formulas.

Optional packages are chosen once, at import: causal_conv1d for the
convolution and flash-linear-attention's chunked rule for several
positions. A missing or broken one selects the PyTorch form of the same
formulas.
"""

import math

import torch
import torch.nn.functional as F
from torch import nn

from .layers import Qwen35RMSNormGated, fuse
from .support import HAVE_TRITON, flag_env, int_env, next_power_of_two, power_of_two, tl, triton, usable

GDN_BV = int_env("TUNEWICK_NANOVLLM_GDN_BV", 8)
GDN_WARPS = int_env("TUNEWICK_NANOVLLM_GDN_WARPS", 1)
GDN_FUSED = flag_env("TUNEWICK_NANOVLLM_GDN_FUSED", "1")
SOFTPLUS_THRESHOLD = 20
NORM_EPS = 1e-6
# positions the PyTorch form of the chunked rule solves at once
CHUNK = 64

try:
    from causal_conv1d import causal_conv1d_fn, causal_conv1d_update
except Exception:
    causal_conv1d_fn = causal_conv1d_update = None

try:
    from fla.ops.gated_delta_rule import chunk_gated_delta_rule
except Exception:
    chunk_gated_delta_rule = None


def kernel_names():
    return {"conv": "torch" if causal_conv1d_fn is None else "causal_conv1d",
            "delta": "torch" if chunk_gated_delta_rule is None else "fla",
            "step": "triton" if HAVE_TRITON and GDN_FUSED else "torch"}


def _l2(x, eps: float = NORM_EPS):
    # an IEEE square root and a true division, as the fused step computes them
    return x / torch.sqrt((x * x).sum(dim=-1, keepdim=True) + eps)


def _rule_inputs(query, key, value, g, beta):
    """What both forms of the rule start from: float32, heads before positions, q and k normalised."""
    heads = value.shape[2]
    if key.shape[2] < heads:
        repeat = heads // key.shape[2]
        query = query.repeat_interleave(repeat, dim=2)
        key = key.repeat_interleave(repeat, dim=2)
    query, key, value, g, beta = (part.transpose(1, 2).float() for part in (query, key, value, g, beta))
    query = _l2(query) * (1.0 / math.sqrt(query.shape[-1]))
    return query, _l2(key), value, g, beta


def _start(state, batch, heads, key_dim, value_dim, device):
    return (torch.zeros(batch, heads, key_dim, value_dim, dtype=torch.float32, device=device)
            if state is None else state.float().clone())


def _torch_recurrent(query, key, value, g, beta, state=None, final=False):
    """The delta rule position by position in float32.

    query, key [1, length, key_heads, key_dim]; value [1, length, heads, value_dim];
    g, beta [1, length, heads]; state [1, heads, key_dim, value_dim] or None.
    Returns the output [1, length, heads, value_dim] in the input dtype and,
    when `final`, the last state.
    """
    dtype = query.dtype
    query, key, value, g, beta = _rule_inputs(query, key, value, g, beta)
    batch, heads, length, key_dim = key.shape
    S = _start(state, batch, heads, key_dim, value.shape[-1], value.device)
    outputs = []
    for t in range(length):
        S = S * g[:, :, t].exp()[..., None, None]
        remembered = (S * key[:, :, t, :, None]).sum(dim=-2)
        delta = (value[:, :, t] - remembered) * beta[:, :, t, None]
        S = S + key[:, :, t, :, None] * delta[:, :, None, :]
        outputs.append((S * query[:, :, t, :, None]).sum(dim=-2))
    out = torch.stack(outputs, dim=2).transpose(1, 2).to(dtype)
    return (out, S) if final else out


def _torch_step(rows, value, g, beta, state, key_heads: int):
    """One position of the rule, the state [heads, key_dim, value_dim] (float32) updated in place.

    rows [2 · key_heads, 1, key_dim] are the position's query rows and then
    its key rows, value [heads, 1, value_dim], g and beta [heads, 1, 1]; the
    output is [heads, value_dim] in float32. The reference recurrence's
    formulas for a single token, without its per-call state copy, its
    transposes and its loop, and with the query and key rows normalised in
    one pass: a decode step on the CPU is bound by the number of library
    calls, not by their arithmetic.
    """
    heads = value.shape[0]
    rows = _l2(rows.float())
    q, k = rows[:key_heads] * (1.0 / math.sqrt(rows.shape[-1])), rows[key_heads:]
    if key_heads < heads:
        repeat = heads // key_heads
        q, k = q.repeat_interleave(repeat, dim=0), k.repeat_interleave(repeat, dim=0)
    state.mul_(g.float().exp())
    delta = (value.float() - torch.bmm(k, state)) * beta.float()
    state.baddbmm_(k.transpose(1, 2), delta)
    return torch.bmm(q, state).view(heads, -1)


def _torch_chunked(query, key, value, g, beta, state=None, chunk=CHUNK):
    """The delta rule over several positions, `chunk` at a time, in float32; (output, last state).

    The shapes of `_torch_recurrent`. Within a chunk the writes u solve the
    triangular system T u = beta (v - exp(gamma) k S) for the state S entering
    it, so u = U - W S with U and W free of S, and the chunk's outputs and
    the next state are linear in S as well. Everything but that dependence is
    computed for all chunks at once; the scan from chunk to chunk is one
    small product each. Zero padding (no key, value, decay or write) changes
    neither the rows before it nor the state.
    """
    dtype = query.dtype
    length = query.shape[1]
    query, key, value, g, beta = _rule_inputs(query, key, value, g, beta)
    batch, heads, _, key_dim = key.shape
    value_dim = value.shape[-1]
    S = _start(state, batch, heads, key_dim, value_dim, value.device)
    q, k, v, g, beta = (_in_chunks(part, chunk) for part in (query, key, value, g, beta))
    chunks = k.shape[2]
    ones = torch.ones(chunk, chunk, dtype=torch.bool, device=k.device)
    # added and multiplied, not filled in by a mask broadcast over the chunks (eight times the cost);
    # on these finite values both give the same bits
    above = torch.zeros(chunk, chunk, device=k.device).masked_fill(~ones.tril(), -math.inf)
    below = ones.tril(-1).float()
    gamma = g.cumsum(-1)
    # exp(gamma_i - gamma_j) for j <= i, zero above the diagonal
    decay = ((gamma[..., :, None] - gamma[..., None, :]) + above).exp()
    eye = torch.eye(chunk, dtype=torch.float32, device=k.device)
    system = (beta[..., None] * (k @ k.transpose(-1, -2)) * decay) * below + eye
    carried = gamma.exp()[..., None]
    right = torch.cat((beta[..., None] * v, beta[..., None] * carried * k), dim=-1)
    free, taken = torch.linalg.solve_triangular(system, right, upper=False, unitriangular=True).split(
        (value_dim, key_dim), dim=-1)
    inner = (q @ k.transpose(-1, -2)) * decay
    last = gamma[..., -1:]
    kept = (k * (last - gamma).exp()[..., None]).transpose(-1, -2)
    # out = reads S + base and the next S = step S + writes, chunk by chunk
    reads = carried * q - inner @ taken
    base = inner @ free
    step = (last.exp()[..., None] * torch.eye(key_dim, dtype=torch.float32, device=k.device) - kept @ taken)
    writes = kept @ free
    step = step.reshape(batch * heads, chunks, key_dim, key_dim)
    writes = writes.reshape(batch * heads, chunks, key_dim, value_dim)
    S = S.reshape(batch * heads, key_dim, value_dim)
    entering = []
    for index in range(chunks):
        entering.append(S)
        S = torch.baddbmm(writes[:, index], step[:, index], S)
    entering = torch.stack(entering, dim=1).reshape(-1, key_dim, value_dim)
    out = torch.baddbmm(base.reshape(-1, chunk, value_dim), reads.reshape(-1, chunk, key_dim), entering)
    out = out.reshape(batch, heads, chunks * chunk, value_dim)[:, :, :length].transpose(1, 2).to(dtype)
    return out, S.reshape(batch, heads, key_dim, value_dim)


def _summing_type(weight):
    """The type a CPU convolution of these taps sums in.

    16-bit taps times 16-bit columns are exact in float64, and so are the
    sums of a few of them: a block and its single columns then round the
    same value once, whatever order a processor's kernels sum in. Float32
    layers sum in float32.
    """
    return torch.float32 if weight.dtype == torch.float32 else torch.float64


def _in_chunks(part, chunk):
    """[batch, heads, length, ...] zero-padded to whole chunks, as [batch, heads, chunks, chunk, ...]."""
    batch, heads, length = part.shape[:3]
    pad = -length % chunk
    if pad:
        part = torch.cat((part, part.new_zeros(batch, heads, pad, *part.shape[3:])), dim=2)
    return part.reshape(batch, heads, -1, chunk, *part.shape[3:])


class NativeGatedDeltaNet(nn.Module):
    def __init__(self, config, kernels=None, device=None, dtype=None):
        super().__init__()
        factory = {"device": device, "dtype": dtype}
        width = config.hidden_size
        self.num_v_heads = config.linear_num_value_heads
        self.num_k_heads = config.linear_num_key_heads
        self.head_k_dim = config.linear_key_head_dim
        self.head_v_dim = config.linear_value_head_dim
        self.key_dim = self.head_k_dim * self.num_k_heads
        self.value_dim = self.head_v_dim * self.num_v_heads
        self.conv_dim = 2 * self.key_dim + self.value_dim
        self.conv_kernel_size = config.linear_conv_kernel_dim
        self.activation = config.hidden_act
        self.kernels = kernels or kernel_names()
        self.in_proj_qkv = nn.Linear(width, self.conv_dim, bias=False, **factory)
        self.in_proj_z = nn.Linear(width, self.value_dim, bias=False, **factory)
        self.in_proj_b = nn.Linear(width, self.num_v_heads, bias=False, **factory)
        self.in_proj_a = nn.Linear(width, self.num_v_heads, bias=False, **factory)
        self.conv1d = nn.Conv1d(self.conv_dim, self.conv_dim, self.conv_kernel_size, groups=self.conv_dim,
                                bias=False, padding=self.conv_kernel_size - 1, **factory)
        self.norm = Qwen35RMSNormGated(self.head_v_dim, eps=config.rms_norm_eps, **factory)
        self.out_proj = nn.Linear(self.value_dim, width, bias=False, **factory)
        self.dt_bias = nn.Parameter(torch.ones(self.num_v_heads, **factory))
        self.A_log = nn.Parameter(torch.zeros(self.num_v_heads, **factory))
        self.in_proj = None

    def combine(self):
        """The four input projections read one activation: one matrix, split back in order."""
        if self.in_proj is not None:
            return
        self.in_proj = fuse([self.in_proj_qkv, self.in_proj_z, self.in_proj_b, self.in_proj_a])
        del self.in_proj_qkv, self.in_proj_z, self.in_proj_b, self.in_proj_a

    def _project(self, hidden):
        if self.in_proj is not None:
            both = self.in_proj(hidden)
            return torch.split(both, (self.conv_dim, self.value_dim, self.num_v_heads, self.num_v_heads), dim=-1)
        return self.in_proj_qkv(hidden), self.in_proj_z(hidden), self.in_proj_b(hidden), self.in_proj_a(hidden)

    def _fused_step(self, mixed):
        return (GDN_FUSED and usable(mixed) and self.num_k_heads == self.num_v_heads
                and self.head_v_dim % GDN_BV == 0 and power_of_two(self.head_k_dim))

    def forward(self, hidden, cache, slot, decode):
        # hidden [1, length, width] -> [1, length, width]
        length = hidden.shape[1]
        mixed, z, b, a = self._project(hidden)
        z = z.reshape(1, length, self.num_v_heads, self.head_v_dim)
        conv_state = cache.conv_state(slot)
        rec_state = cache.rec_state(slot)
        if decode:
            mixed = self._conv_update(mixed, conv_state)
        else:
            mixed = self._conv_prefill(mixed, conv_state)
        if decode and length == 1 and self._fused_step(mixed):
            out = fused_decode(mixed.reshape(-1), b.reshape(-1), a.reshape(-1), z[0, 0], rec_state, self.A_log,
                               self.dt_bias, self.norm.weight, self.norm.eps, hidden.dtype)
            return self.out_proj(out)
        beta = torch.sigmoid(b)
        # in float32: a 16-bit A_log would make the gate -inf
        g = -self.A_log.float().exp() * F.softplus(a.float() + self.dt_bias)
        query, key, value = self._heads(mixed, length)
        if length == 1 and rec_state.device.type == "cpu":
            # the CPU's one-position form, which its decode steps run too (cpu_step)
            rows = mixed[0, 0, :2 * self.key_dim].reshape(2 * self.num_k_heads, 1, self.head_k_dim)
            heads = self.num_v_heads
            out = _torch_step(rows, value[0, 0][:, None], g.view(heads, 1, 1), beta.view(heads, 1, 1), rec_state[0],
                              self.num_k_heads)
            out = out.view(1, 1, heads, self.head_v_dim)
        elif length == 1:
            # on a GPU the unfused chain sums as the fused step does, so the two give the same rows
            out, final = _torch_recurrent(query, key, value, g, beta, rec_state, final=True)
            rec_state.copy_(final)
        else:
            # the rule a prefill uses, so a verified row matches the same row of a prefill
            if chunk_gated_delta_rule is not None:
                out, final = chunk_gated_delta_rule(query, key, value, g=g, beta=beta, initial_state=rec_state,
                                                    output_final_state=True, use_qk_l2norm_in_kernel=True)
            else:
                out, final = _torch_chunked(query, key, value, g, beta, rec_state)
            rec_state.copy_(final)
        out = self.norm(out.to(hidden.dtype).reshape(-1, self.head_v_dim), z.reshape(-1, self.head_v_dim))
        return self.out_proj(out.reshape(1, length, self.value_dim))

    def _heads(self, mixed, length):
        query = mixed[..., :self.key_dim].reshape(1, length, self.num_k_heads, self.head_k_dim)
        key = mixed[..., self.key_dim:2 * self.key_dim].reshape(1, length, self.num_k_heads, self.head_k_dim)
        value = mixed[..., 2 * self.key_dim:].reshape(1, length, self.num_v_heads, self.head_v_dim)
        return query, key, value

    def _activate(self, x):
        return F.silu(x) if self.activation in ("silu", "swish") else getattr(F, self.activation)(x)

    def _conv_update(self, mixed, state):
        """n new columns after the stored ones; equals n one-column updates."""
        weight = self.conv1d.weight
        columns = mixed.transpose(1, 2)
        if causal_conv1d_update is not None and mixed.shape[1] == 1:
            out = causal_conv1d_update(columns[..., 0], state, weight[:, 0], None, self.activation)
            return out.unsqueeze(1)
        joined = torch.cat((state, columns.to(weight.dtype)), dim=-1)
        state.copy_(joined[..., -(self.conv_kernel_size - 1):])
        if mixed.shape[1] == 1 and mixed.device.type == "cpu":
            # one column is one weighted sum per channel; the convolution routine costs ten times that here
            # (summed as `_convolve` sums and rounded once; the CPU's decode steps sum alike)
            wide = _summing_type(weight)
            summed = (joined.to(wide) * weight[:, 0].to(wide)).sum(dim=-1, keepdim=True)
            out = self._activate(summed.to(weight.dtype))
        else:
            out = self._activate(self._convolve(joined, weight))
        return out.transpose(1, 2)

    def _convolve(self, columns, weight):
        """The depthwise convolution, on the CPU summed wide and rounded once to the layer dtype.

        A 16-bit convolution on a processor without 16-bit arithmetic rounds
        every partial sum to 16 bits, a unit in the last place apart from the
        single-column sums of a decode step; the state a block leaves would
        then differ from the state its single steps leave.
        """
        if columns.device.type != "cpu" or weight.dtype == torch.float32:
            return F.conv1d(columns, weight, groups=self.conv_dim)
        wide = _summing_type(weight)
        return F.conv1d(columns.to(wide), weight.to(wide), groups=self.conv_dim).to(weight.dtype)

    def _conv_prefill(self, mixed, state):
        weight = self.conv1d.weight
        columns = mixed.transpose(1, 2).to(weight.dtype)
        kernel = self.conv_kernel_size
        padded = F.pad(columns, (kernel - 1, 0))
        # a prefix shorter than the kernel leaves zero columns at the front of the state
        state.copy_(padded[..., -(kernel - 1):])
        if causal_conv1d_fn is not None:
            out = causal_conv1d_fn(columns, weight[:, 0], None, activation=self.activation)
        else:
            out = self._activate(self._convolve(padded, weight))
        return out.transpose(1, 2)


def fused_decode(mixed, beta, a, z, state, A_log, dt_bias, weight, eps, dtype):
    """One token of the delta rule and its gated norm in two launches -> [1, 1, heads · head_v_dim].

    mixed [conv_dim] is the token's convolution output (query | key | value),
    beta and a the raw per-head projections, z [heads, head_v_dim] the gate;
    state [1, heads, key_dim, value_dim] float32 is updated in place.
    """
    heads, value_dim = z.shape
    key_dim = state.shape[-2]
    out = torch.empty(heads, value_dim, dtype=dtype, device=mixed.device)
    _gdn_decode_kernel[(heads, value_dim // GDN_BV)](
        mixed, beta, a, state, A_log, dt_bias, out, heads * key_dim, KEY_DIM=key_dim, VALUE_DIM=value_dim,
        BV=GDN_BV, THRESHOLD=SOFTPLUS_THRESHOLD, num_warps=GDN_WARPS)
    normed = torch.empty_like(out)
    block = next_power_of_two(value_dim)
    _gated_norm_kernel[(heads,)](out, z, weight, normed, value_dim, eps, BLOCK=block,
                                 num_warps=max(1, block // 128))
    return normed.view(1, 1, heads * value_dim)


if HAVE_TRITON:

    @triton.jit
    def _gdn_decode_kernel(mixed, beta, a, state, A_log, dt_bias, out, key_total, KEY_DIM: tl.constexpr,
                           VALUE_DIM: tl.constexpr, BV: tl.constexpr, THRESHOLD: tl.constexpr):
        head = tl.program_id(0)
        part = tl.program_id(1)
        keys = tl.arange(0, KEY_DIM)
        columns = part * BV + tl.arange(0, BV)
        q = tl.load(mixed + head * KEY_DIM + keys).to(tl.float32)
        k = tl.load(mixed + key_total + head * KEY_DIM + keys).to(tl.float32)
        v = tl.load(mixed + 2 * key_total + head * VALUE_DIM + columns).to(tl.float32)
        # IEEE square roots and true divisions: the state is consumed 24 times per token
        q = q / tl.sqrt(tl.sum(q * q, axis=0) + 1e-6) * (1.0 / tl.sqrt(KEY_DIM * 1.0))
        k = k / tl.sqrt(tl.sum(k * k, axis=0) + 1e-6)
        b = tl.load(beta + head).to(tl.float32)
        b = (1.0 / (1.0 + tl.exp(-b))).to(out.dtype.element_ty).to(tl.float32)
        x = tl.load(a + head).to(tl.float32) + tl.load(dt_bias + head).to(tl.float32)
        softplus = tl.where(x > THRESHOLD, x, tl.log(1.0 + tl.exp(tl.minimum(x, THRESHOLD))))
        decay = tl.exp(-tl.exp(tl.load(A_log + head).to(tl.float32)) * softplus)
        pointers = state + head * KEY_DIM * VALUE_DIM + keys[:, None] * VALUE_DIM + columns[None, :]
        S = tl.load(pointers) * decay
        delta = (v - tl.sum(S * k[:, None], axis=0)) * b
        S = S + k[:, None] * delta[None, :]
        tl.store(pointers, S)
        tl.store(out + head * VALUE_DIM + columns, tl.sum(S * q[:, None], axis=0).to(out.dtype.element_ty))

    @triton.jit
    def _gated_norm_kernel(y, z, weight, out, width, eps, BLOCK: tl.constexpr):
        head = tl.program_id(0)
        columns = tl.arange(0, BLOCK)
        inside = columns < width
        values = tl.load(y + head * width + columns, mask=inside, other=0.0).to(tl.float32)
        inverse = tl.rsqrt(tl.sum(values * values, axis=0) / width + eps)
        w = tl.load(weight + columns, mask=inside, other=0.0).to(tl.float32)
        dtype = out.dtype.element_ty
        normed = (values * inverse * w).to(dtype)
        gate = tl.load(z + head * width + columns, mask=inside, other=0.0).to(tl.float32)
        gate = (gate * tl.sigmoid(gate)).to(dtype)
        tl.store(out + head * width + columns, (normed.to(tl.float32) * gate.to(tl.float32)).to(dtype), mask=inside)
