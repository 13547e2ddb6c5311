"""A Qwen3.5-style decoder layer (stand-in): attention or gated delta-rule mixer, then an MLP.

Every layer is pre-norm: x + mixer(input_layernorm(x)), then
x + mlp(post_attention_layernorm(x)). Its RMS norms are zero-centred (they
multiply by 1 + weight), except the gated norm of the delta-rule mixer, which
multiplies by its weight. The mixer is one of:

- `Qwen3_5Attention` ("full_attention"): the query projection gives a query
  and a gate per head (the first and second half of each head's slice), the
  queries and keys get their own RMS norm and the rotary embedding, the
  attention output is multiplied by sigmoid(gate) before the output
  projection; fewer key/value heads than query heads are repeated.
- `Qwen3_5GatedDeltaNet` ("linear_attention"): one joined projection gives
  queries, keys and values (in that order), which pass a depthwise causal
  convolution with SiLU; queries and keys are L2-normalised per head, the
  gated delta rule runs over the sequence (decay exp(g) with
  g = -exp(A_log) * softplus(a + dt_bias), write strength sigmoid(b)), and
  the output passes an RMS norm per head multiplied by SiLU of its gate
  projection before the output projection.

Layers take hidden states (batch, sequence, width) and return the same
shape. `position_embeddings` is the (cos, sin) pair of
`Qwen3_5RotaryEmbedding`; `causal` chooses causal or full attention. With a
`past_key_values` cache (`transformers.cache_utils.DynamicCache`) a layer
goes on from the positions cached under its `layer_idx`: attention attends
to the cached keys too, the delta-rule layer convolves across the cached
input rows and starts from the cached state (a single new position takes
the step-by-step rule).

`Qwen3_5ForCausalLM` is the causal text model (`model.embed_tokens`,
`model.layers`, `model.norm`, `model.rotary_emb`, `lm_head`); its forward
takes `input_ids`, `position_ids`, `past_key_values` and `logits_to_keep`
and returns an object with `logits`.
"""

import math

import torch
import torch.nn.functional as F
from torch import nn

try:
    _sdpa = F.scaled_dot_product_attention
except AttributeError:
    from torch_attention import scaled_dot_product_attention as _sdpa

CHUNK = 64


def _rms(x, eps):
    x = x.float()
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps)


def _unit(x, eps=1e-6):
    """x over its L2 norm along the last dimension, the epsilon under the root (as the delta rule was trained)."""
    return x * torch.rsqrt((x * x).sum(-1, keepdim=True) + eps)


class Qwen3_5RMSNorm(nn.Module):
    """Zero-centred RMS norm: the checkpoint stores weight - 1, so a new norm starts at zeros."""

    def __init__(self, width, eps=1e-6):
        super().__init__()
        self.weight = nn.Parameter(torch.zeros(width))
        self.eps = eps

    def forward(self, x):
        return (_rms(x, self.eps) * (1.0 + self.weight.float())).to(x.dtype)


class Qwen3_5RMSNormGated(nn.Module):
    """RMS norm times its plain weight (starting at ones), then times SiLU of the gate (the two steps kept apart)."""

    def __init__(self, width, eps=1e-6):
        super().__init__()
        self.weight = nn.Parameter(torch.ones(width))
        self.eps = eps

    def forward(self, x, gate):
        normed = (_rms(x, self.eps) * self.weight.float()).to(x.dtype)
        return (normed.float() * F.silu(gate.float())).to(x.dtype)


class Qwen3_5RotaryEmbedding(nn.Module):
    """Multi-axis rotary angles: each frequency belongs to one of three position axes.

    `position_ids` is (3, batch, sequence) or (batch, sequence) for the same
    position on every axis; the frequencies are split among the axes by
    `rope_scaling["mrope_section"]` (all on the first axis without it).
    """

    def __init__(self, config):
        super().__init__()
        dim = int(config.head_dim * config.partial_rotary_factor)
        dim -= dim % 2
        self.dim = dim
        inv_freq = 1.0 / (config.rope_theta ** (torch.arange(0, dim, 2, dtype=torch.float32) / dim))
        self.register_buffer("inv_freq", inv_freq, persistent=False)
        sections = (config.rope_scaling or {}).get("mrope_section") or [dim // 2, 0, 0]
        if sum(sections) != dim // 2:
            raise ValueError("mrope_section must add up to half the rotary width")
        axis = torch.cat([torch.full((count,), index, dtype=torch.long) for index, count in enumerate(sections)])
        self.register_buffer("axis", axis, persistent=False)

    @torch.no_grad()
    def forward(self, x, position_ids):
        if position_ids.dim() == 2:
            position_ids = position_ids.unsqueeze(0).expand(3, -1, -1)
        positions = position_ids.to(x.device).float()
        # (3, batch, sequence, half) angles, each frequency taken from its axis
        angles = positions[..., None] * self.inv_freq.to(x.device)
        picked = angles.gather(0, self.axis.to(x.device).view(1, 1, 1, -1).expand(1, *angles.shape[1:])).squeeze(0)
        both = torch.cat([picked, picked], dim=-1)
        return both.cos().to(x.dtype), both.sin().to(x.dtype)


def rotate_half(x):
    first, second = x.chunk(2, dim=-1)
    return torch.cat([-second, first], dim=-1)


def apply_rotary(x, cos, sin):
    """Rotate the first rotary channels of x (batch, heads, sequence, width)."""
    dim = cos.shape[-1]
    cos, sin = cos.unsqueeze(1), sin.unsqueeze(1)
    turned, rest = x[..., :dim], x[..., dim:]
    return torch.cat([turned * cos + rotate_half(turned) * sin, rest], dim=-1)


def _repeat_heads(x, times):
    return x if times == 1 else x.repeat_interleave(times, dim=1)


def _after_cache(length, past, device):
    """(length, past + length) True where a new row may attend: every cached key and its own prefix."""
    keep = torch.ones(length, past + length, dtype=torch.bool, device=device)
    return keep.tril(diagonal=past)


class Qwen3_5Attention(nn.Module):
    def __init__(self, config, layer_idx):
        super().__init__()
        self.layer_idx = layer_idx
        self.config = config
        self.head_dim = config.head_dim
        self.num_heads = config.num_attention_heads
        self.num_key_value_heads = config.num_key_value_heads
        width = config.hidden_size
        self.q_proj = nn.Linear(width, self.num_heads * self.head_dim * 2, bias=False)
        self.k_proj = nn.Linear(width, self.num_key_value_heads * self.head_dim, bias=False)
        self.v_proj = nn.Linear(width, self.num_key_value_heads * self.head_dim, bias=False)
        self.o_proj = nn.Linear(self.num_heads * self.head_dim, width, bias=False)
        self.q_norm = Qwen3_5RMSNorm(self.head_dim, config.rms_norm_eps)
        self.k_norm = Qwen3_5RMSNorm(self.head_dim, config.rms_norm_eps)

    def query_and_gate(self, hidden_states):
        """(query, gate), each (batch, sequence, heads, head width), before the norm."""
        batch, length, _ = hidden_states.shape
        both = self.q_proj(hidden_states).view(batch, length, self.num_heads, 2 * self.head_dim)
        return both[..., :self.head_dim], both[..., self.head_dim:]

    def queries(self, hidden_states, position_embeddings):
        """The normalised, rotated queries (batch, heads, sequence, head width)."""
        query, _ = self.query_and_gate(hidden_states)
        cos, sin = position_embeddings
        return apply_rotary(self.q_norm(query).transpose(1, 2), cos, sin)

    def forward(self, hidden_states, position_embeddings, causal=True, past_key_values=None, **kwargs):
        batch, length, _ = hidden_states.shape
        query, gate = self.query_and_gate(hidden_states)
        cos, sin = position_embeddings
        query = apply_rotary(self.q_norm(query).transpose(1, 2), cos, sin)
        key = self.k_norm(self.k_proj(hidden_states).view(batch, length, -1, self.head_dim)).transpose(1, 2)
        key = apply_rotary(key, cos, sin)
        value = self.v_proj(hidden_states).view(batch, length, -1, self.head_dim).transpose(1, 2)
        if past_key_values is not None:
            key, value = past_key_values.update(key, value, self.layer_idx)
        repeat = self.num_heads // self.num_key_value_heads
        key, value = _repeat_heads(key, repeat), _repeat_heads(value, repeat)
        past = key.shape[2] - length
        if past and causal:
            # the new rows sit after the cached ones: row i sees the keys up to past + i
            output = _sdpa(query, key, value, attn_mask=_after_cache(length, past, query.device)).transpose(1, 2)
        elif getattr(self.config, "_attn_implementation", "sdpa") == "flash_attention_2":
            from flash_attn import flash_attn_func

            output = flash_attn_func(query.transpose(1, 2), key.transpose(1, 2), value.transpose(1, 2),
                                     causal=causal)
        else:
            output = _sdpa(query, key, value, is_causal=causal).transpose(1, 2)
        output = output.reshape(batch, length, -1) * torch.sigmoid(gate.reshape(batch, length, -1))
        return self.o_proj(output)


# ---- gated delta rule ---------------------------------------------------------


def _rule_inputs(query, key, value, g, beta, initial_state):
    """Both forms of the rule read their inputs alike: float32, heads before
    the sequence, the query scaled, and the state to start from."""
    batch, _, heads, key_width = key.shape
    q, k, v = (t.float().transpose(1, 2) for t in (query, key, value))
    g, beta = g.float().transpose(1, 2), beta.float().transpose(1, 2)
    state = (torch.zeros(batch, heads, key_width, value.shape[-1], device=key.device) if initial_state is None
             else initial_state.float())
    return q / math.sqrt(key_width), k, v, g, beta, state


def torch_recurrent_gated_delta_rule(query, key, value, g, beta, initial_state=None):
    """The rule one step at a time: (batch, sequence, heads, width) in, outputs and the last state."""
    length = key.shape[1]
    q, k, v, g, beta, state = _rule_inputs(query, key, value, g, beta, initial_state)
    outputs = []
    for t in range(length):
        decay = g[:, :, t].exp()[..., None, None]
        kt, vt = k[:, :, t], v[:, :, t]
        remembered = torch.einsum("bhkv,bhk->bhv", state * decay, kt)
        written = beta[:, :, t][..., None] * (vt - remembered)
        state = state * decay + kt[..., None] * written[..., None, :]
        outputs.append(torch.einsum("bhkv,bhk->bhv", state, q[:, :, t]))
    output = torch.stack(outputs, dim=2).transpose(1, 2)
    return output.to(value.dtype), state


_MASKS = {}


def _masks(size, device):
    """(above the diagonal, on or above it, identity) for a chunk of `size`, made once."""
    key = (size, str(device))
    if key not in _MASKS:
        ones = torch.ones(size, size, dtype=torch.bool, device=device)
        _MASKS[key] = (~ones.tril(), ~ones.tril(-1), torch.eye(size, device=device))
    return _MASKS[key]


def _in_chunks(tensor, size):
    """(batch, heads, sequence, ...) zero-padded to whole chunks, as (batch, heads, chunks, size, ...)."""
    batch, heads, length = tensor.shape[:3]
    pad = -length % size
    if pad:
        tensor = torch.cat([tensor, tensor.new_zeros(batch, heads, pad, *tensor.shape[3:])], dim=2)
    return tensor.reshape(batch, heads, -1, size, *tensor.shape[3:])


def torch_chunk_gated_delta_rule(query, key, value, g, beta, initial_state=None, chunk_size=CHUNK):
    """The same rule over chunks of the sequence, each solved at once (a triangular system per chunk).

    Within a chunk the writes u solve T u = beta (v - exp(gamma) k S) for the
    state S entering it, so u = U - W S with U and W free of the state; the
    outputs and the next state are then linear in S too. Everything but that
    dependence is computed for all chunks at once, and the scan from chunk to
    chunk is one product each: a Python loop of small products per chunk was
    most of a DiT window. Padding positions (zero key, value, gate and write
    strength) change neither the outputs before them nor the state.
    """
    length = key.shape[1]
    q, k, v, g, beta, state = _rule_inputs(query, key, value, g, beta, initial_state)
    batch, heads, _, key_width = k.shape
    value_width = v.shape[-1]
    q, k, v, g, beta = (_in_chunks(t, chunk_size) for t in (q, k, v, g, beta))
    chunks = k.shape[2]
    above, on_or_above, eye = _masks(chunk_size, key.device)
    gamma = g.cumsum(-1)
    # exp(gamma_i - gamma_j) for j <= i, zero above the diagonal
    decay = (gamma[..., :, None] - gamma[..., None, :]).masked_fill(above, float("-inf")).exp()
    system = (beta[..., None] * (k @ k.transpose(-1, -2)) * decay).masked_fill(on_or_above, 0.0) + eye
    carried = gamma.exp()[..., None]
    solved = torch.linalg.solve_triangular(system, torch.cat([beta[..., None] * v, beta[..., None] * carried * k], -1),
                                           upper=False, unitriangular=True)
    free, taken = solved.split([value_width, key_width], dim=-1)
    inner = (q @ k.transpose(-1, -2)) * decay
    last = gamma[..., -1:]
    kept = (k * (last - gamma).exp()[..., None]).transpose(-1, -2)
    # out = reads S + base; next S = step S + writes (all per chunk)
    reads = carried * q - inner @ taken
    base = inner @ free
    step = last.exp()[..., None] * torch.eye(key_width, device=key.device) - kept @ taken
    writes = kept @ free
    flat = (batch * heads, chunks)
    step, writes = step.reshape(*flat, key_width, key_width), writes.reshape(*flat, key_width, value_width)
    state = state.reshape(batch * heads, key_width, value_width)
    entering = []
    for index in range(chunks):
        entering.append(state)
        state = torch.baddbmm(writes[:, index], step[:, index], state)
    entering = torch.stack(entering, dim=1).view(batch, heads, chunks, key_width, value_width)
    output = torch.baddbmm(base.flatten(0, 2), reads.flatten(0, 2), entering.flatten(0, 2))
    output = output.view(batch, heads, chunks * chunk_size, value_width)[:, :, :length].transpose(1, 2)
    return output.to(value.dtype), state.view(batch, heads, key_width, value_width)


class Qwen3_5GatedDeltaNet(nn.Module):
    def __init__(self, config, layer_idx):
        super().__init__()
        self.layer_idx = layer_idx
        width = config.hidden_size
        self.num_k_heads = config.linear_num_key_heads
        self.num_v_heads = config.linear_num_value_heads
        self.head_k_dim = config.linear_key_head_dim
        self.head_v_dim = config.linear_value_head_dim
        self.key_dim = self.num_k_heads * self.head_k_dim
        self.value_dim = self.num_v_heads * self.head_v_dim
        self.conv_kernel_size = config.linear_conv_kernel_dim
        channels = 2 * self.key_dim + self.value_dim
        self.in_proj_qkv = nn.Linear(width, channels, bias=False)
        self.in_proj_z = nn.Linear(width, self.value_dim, bias=False)
        self.in_proj_b = nn.Linear(width, self.num_v_heads, bias=False)
        self.in_proj_a = nn.Linear(width, self.num_v_heads, bias=False)
        self.conv1d = nn.Conv1d(channels, channels, self.conv_kernel_size, groups=channels, bias=False,
                                padding=self.conv_kernel_size - 1)
        self.dt_bias = nn.Parameter(torch.ones(self.num_v_heads))
        self.A_log = nn.Parameter(torch.zeros(self.num_v_heads))
        self.norm = Qwen3_5RMSNormGated(self.head_v_dim, config.rms_norm_eps)
        self.out_proj = nn.Linear(self.value_dim, width, bias=False)
        # the kernels that run; the fused convolution exists only with its library on a GPU
        self.chunk_gated_delta_rule = torch_chunk_gated_delta_rule
        self.causal_conv1d_fn = None

    def convolved(self, mixed, channels=None, past=None):
        """Depthwise causal convolution with SiLU over (batch, sequence, channels); the first `channels` only.

        `past` holds the kernel − 1 input rows before the sequence (zeros
        without it). Written as a sum of shifted, weighted copies of the
        sequence: with a kernel of a few taps that is a third of the
        depthwise convolution routine's time on the CPU, for the same sums.
        """
        weight = self.conv1d.weight if channels is None else self.conv1d.weight[:channels]
        length = mixed.shape[1]
        taps = self.conv_kernel_size
        if past is None:
            padded = F.pad(mixed, (0, 0, taps - 1, 0))
        else:
            padded = torch.cat([past[..., :mixed.shape[-1]].to(mixed.dtype), mixed], dim=1)
        out = padded[:, :length] * weight[:, 0, 0]
        for tap in range(1, taps):
            out = out + padded[:, tap:tap + length] * weight[:, 0, tap]
        return F.silu(out)

    def queries(self, hidden_states):
        """The convolved query channels (batch, sequence, key width)."""
        return self.convolved(self.in_proj_qkv(hidden_states)[..., :self.key_dim], self.key_dim)

    def forward(self, hidden_states, position_embeddings=None, causal=True, past_key_values=None, **kwargs):
        batch, length, _ = hidden_states.shape
        projected = self.in_proj_qkv(hidden_states)
        state = None if past_key_values is None else past_key_values.linear_state(self.layer_idx)
        previous = None if state is None else state[0]
        mixed = self.convolved(projected, past=previous)
        query, key, value = mixed.split([self.key_dim, self.key_dim, self.value_dim], dim=-1)
        query = query.reshape(batch, length, self.num_k_heads, self.head_k_dim)
        key = key.reshape(batch, length, self.num_k_heads, self.head_k_dim)
        value = value.reshape(batch, length, self.num_v_heads, self.head_v_dim)
        # contiguous first: the norm of rows strided through the joined projection is twice as slow
        query = _unit(query.float().contiguous())
        key = _unit(key.float().contiguous())
        repeat = self.num_v_heads // self.num_k_heads
        if repeat > 1:
            query, key = query.repeat_interleave(repeat, dim=2), key.repeat_interleave(repeat, dim=2)
        beta = torch.sigmoid(self.in_proj_b(hidden_states).float())
        g = -self.A_log.float().exp() * F.softplus(self.in_proj_a(hidden_states).float() + self.dt_bias.float())
        recurrent = None if state is None else state[1]
        if recurrent is not None and length == 1:
            output, recurrent = torch_recurrent_gated_delta_rule(query, key, value.float(), g, beta, recurrent)
        else:
            output, recurrent = self.chunk_gated_delta_rule(query, key, value.float(), g, beta,
                                                            initial_state=recurrent)
        if past_key_values is not None:
            taps = self.conv_kernel_size - 1
            inputs = projected if previous is None else torch.cat([previous.to(projected.dtype), projected], dim=1)
            if inputs.shape[1] < taps:
                inputs = F.pad(inputs, (0, 0, taps - inputs.shape[1], 0))
            past_key_values.set_linear_state(self.layer_idx, inputs[:, -taps:], recurrent)
        gate = self.in_proj_z(hidden_states).reshape(batch, length, self.num_v_heads, self.head_v_dim)
        output = self.norm(output.to(hidden_states.dtype), gate)
        return self.out_proj(output.reshape(batch, length, -1))


class Qwen3_5MLP(nn.Module):
    def __init__(self, config):
        super().__init__()
        self.gate_proj = nn.Linear(config.hidden_size, config.intermediate_size, bias=False)
        self.up_proj = nn.Linear(config.hidden_size, config.intermediate_size, bias=False)
        self.down_proj = nn.Linear(config.intermediate_size, config.hidden_size, bias=False)

    def forward(self, x):
        return self.down_proj(F.silu(self.gate_proj(x)) * self.up_proj(x))


class Qwen3_5DecoderLayer(nn.Module):
    def __init__(self, config, layer_idx):
        super().__init__()
        self.layer_idx = layer_idx
        self.layer_type = config.layer_types[layer_idx]
        if self.layer_type == "full_attention":
            self.self_attn = Qwen3_5Attention(config, layer_idx)
        elif self.layer_type == "linear_attention":
            self.linear_attn = Qwen3_5GatedDeltaNet(config, layer_idx)
        else:
            raise ValueError(f"unknown layer type {self.layer_type}")
        self.mlp = Qwen3_5MLP(config)
        self.input_layernorm = Qwen3_5RMSNorm(config.hidden_size, config.rms_norm_eps)
        self.post_attention_layernorm = Qwen3_5RMSNorm(config.hidden_size, config.rms_norm_eps)

    @property
    def mixer(self):
        return self.self_attn if self.layer_type == "full_attention" else self.linear_attn

    def forward(self, hidden_states, position_embeddings=None, causal=True, past_key_values=None, **kwargs):
        mixed = self.mixer(self.input_layernorm(hidden_states), position_embeddings, causal, past_key_values)
        hidden_states = hidden_states + mixed
        return hidden_states + self.mlp(self.post_attention_layernorm(hidden_states))


# ---- the causal text model ----------------------------------------------------


class CausalLMOutputWithPast:
    """What a causal model's forward returns: the logits and the cache it extended."""

    def __init__(self, logits, past_key_values=None):
        self.logits = logits
        self.past_key_values = past_key_values


class Qwen3_5TextModel(nn.Module):
    """Token embedding, the decoder layers and the final norm."""

    def __init__(self, config):
        super().__init__()
        self.config = config
        self.embed_tokens = nn.Embedding(config.vocab_size, config.hidden_size)
        self.layers = nn.ModuleList(Qwen3_5DecoderLayer(config, index) for index in range(config.num_hidden_layers))
        self.norm = Qwen3_5RMSNorm(config.hidden_size, config.rms_norm_eps)
        self.rotary_emb = Qwen3_5RotaryEmbedding(config)

    def forward(self, input_ids=None, position_ids=None, past_key_values=None, inputs_embeds=None, use_cache=None,
                **kwargs):
        # input_ids (batch, sequence) -> hidden states (batch, sequence, width)
        hidden = self.embed_tokens(input_ids) if inputs_embeds is None else inputs_embeds
        if position_ids is None:
            past = 0 if past_key_values is None else past_key_values.get_seq_length()
            position_ids = torch.arange(past, past + hidden.shape[1], device=hidden.device)[None]
        position_embeddings = self.rotary_emb(hidden, position_ids)
        for layer in self.layers:
            hidden = layer(hidden, position_embeddings=position_embeddings, causal=True,
                           past_key_values=past_key_values, position_ids=position_ids)
        return self.norm(hidden)


class Qwen3_5ForCausalLM(nn.Module):
    """The text model with its output head; `logits_to_keep` scores only the last positions."""

    def __init__(self, config):
        super().__init__()
        self.config = config
        self.model = Qwen3_5TextModel(config)
        self.lm_head = nn.Linear(config.hidden_size, config.vocab_size, bias=False)

    def forward(self, input_ids=None, position_ids=None, past_key_values=None, inputs_embeds=None, use_cache=None,
                logits_to_keep=0, **kwargs):
        hidden = self.model(input_ids=input_ids, position_ids=position_ids, past_key_values=past_key_values,
                            inputs_embeds=inputs_embeds, use_cache=use_cache)
        if logits_to_keep:
            hidden = hidden[:, -logits_to_keep:]
        return CausalLMOutputWithPast(self.lm_head(hidden), past_key_values)
