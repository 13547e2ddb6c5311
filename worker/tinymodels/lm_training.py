"""Teaching the tiny looped language model its formats, on the CPU, in about two minutes.

The forward pass here is the runtime's arithmetic written for batches and
gradients: the same layer order, loop injection, norms, gated attention and
gated delta rule (in its chunked form, which gives the position-by-position
rule's values), all in float32. Training is deterministic for one thread
count; the caller caches the result by its inputs.
"""

import json
import math
import random
import tempfile
from pathlib import Path

import torch
import torch.nn.functional as F

from . import lm_shapes as shapes
from . import training_threads
from .lm_corpus import song

NEGATIVE_ROWS = 1024


def _rms(x, weight, eps=1e-6):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps) * weight


def _rope(x, cos, sin):
    # x [batch, heads, length, dim]; cos, sin [length, half]
    half = cos.shape[-1]
    a, b = x[..., :half], x[..., half:2 * half]
    return torch.cat((a * cos - b * sin, b * cos + a * sin, x[..., 2 * half:]), dim=-1)


def _l2(x):
    return x / torch.sqrt((x * x).sum(-1, keepdim=True) + 1e-6)


def chunked_delta_rule(query, key, value, g, beta, chunk):
    """The gated delta rule over [batch, length, heads, dim] inputs, a chunk of positions at a time.

    Within a chunk the updates u solve (I + A) u = β (v − Γ k S₀) with
    A[t, s] = β_t (Γ_t / Γ_s) k_t·k_s for s < t; outputs and the end state
    follow from u. The same values as the position-by-position rule.
    """
    batch, length, heads, key_dim = key.shape
    value_dim = value.shape[-1]
    query = _l2(query) / math.sqrt(key_dim)
    key = _l2(key)
    pad = -length % chunk
    if pad:
        query, key, value = (F.pad(part, (0, 0, 0, 0, 0, pad)) for part in (query, key, value))
        g, beta = (F.pad(part, (0, 0, 0, pad)) for part in (g, beta))
    chunks = (length + pad) // chunk

    def split(part):
        return part.transpose(1, 2).reshape(batch, heads, chunks, chunk, *part.shape[3:])

    q, k, v, g, beta = (split(part) for part in (query, key, value, g, beta))
    cumulative = g.cumsum(dim=-1)
    lower = torch.ones(chunk, chunk, dtype=torch.bool, device=key.device).tril()
    decay = torch.exp((cumulative[..., :, None] - cumulative[..., None, :]).masked_fill(~lower, -math.inf))
    strict = decay.masked_fill(torch.eye(chunk, dtype=torch.bool, device=key.device), 0)
    state = torch.zeros(batch, heads, key_dim, value_dim, dtype=torch.float32, device=key.device)
    eye = torch.eye(chunk, dtype=torch.float32, device=key.device)
    outputs = []
    for index in range(chunks):
        k_i, q_i, v_i, b_i = k[:, :, index], q[:, :, index], v[:, :, index], beta[:, :, index]
        gamma = cumulative[:, :, index].exp()
        a = b_i[..., None] * (k_i @ k_i.transpose(-1, -2)) * strict[:, :, index]
        rhs = b_i[..., None] * (v_i - gamma[..., None] * (k_i @ state))
        with torch.autocast("cpu", enabled=False):
            u = torch.linalg.solve_triangular(eye + a.float(), rhs.float(), upper=False, unitriangular=True)
        outputs.append(gamma[..., None] * (q_i @ state) + ((q_i @ k_i.transpose(-1, -2)) * decay[:, :, index]) @ u)
        tail = cumulative[:, :, index, -1:]
        state = tail.exp()[..., None] * state + (k_i * (tail - cumulative[:, :, index]).exp()[..., None]).transpose(
            -1, -2) @ u
    out = torch.stack(outputs, dim=2).reshape(batch, heads, chunks * chunk, value_dim)
    return out[:, :, :length].transpose(1, 2)


class TrainingModel:
    """The looped model's forward pass over a batch, on float32 leaf tensors named as in the checkpoint."""

    def __init__(self, weights, loop, depth=2, active=None):
        from tunewick.backend.pytorch.nanovllm.model import logical_layout
        from tunewick.lm.loop_config import initial_state_table

        self.active = set(range(len(shapes.LAYER_TYPES)) if active is None else active)
        self.weights = {name: tensor.float().clone() for name, tensor in weights.items()}
        self.loop = {name: tensor.float().clone() for name, tensor in loop.items()}
        for name, tensor in self.weights.items():
            if not name.startswith("layers.") or int(name.split(".")[1]) in self.active:
                tensor.requires_grad_(True)
        self.loop["projection.weight"].requires_grad_(True)
        self.layout = logical_layout(depth)
        self.entries = [8 + 8 * i for i in range(depth)]
        rotary = max(int(shapes.HEAD_DIM * 0.25) // 2 * 2, 2)
        inverse = 1.0 / (10_000_000 ** (torch.arange(0, rotary, 2, dtype=torch.float32) / rotary))
        self.angles = inverse
        self.table = initial_state_table(shapes.CONTEXT, shapes.WIDTH).to(torch.bfloat16).float()

    def parameters(self):
        return [tensor for tensor in (*self.weights.values(), *self.loop.values()) if tensor.requires_grad]

    def _attention(self, prefix, h, cos, sin):
        w = self.weights
        batch, length, _ = h.shape
        heads, kv_heads, head_dim = shapes.HEADS, shapes.KV_HEADS, shapes.HEAD_DIM
        gated = (h @ w[prefix + "q_proj.weight"].t()).view(batch, length, heads, 2 * head_dim)
        query, gate = gated[..., :head_dim], gated[..., head_dim:].reshape(batch, length, heads * head_dim)
        key = (h @ w[prefix + "k_proj.weight"].t()).view(batch, length, kv_heads, head_dim)
        value = (h @ w[prefix + "v_proj.weight"].t()).view(batch, length, kv_heads, head_dim)
        query = _rope(_rms(query, 1 + w[prefix + "q_norm.weight"]).transpose(1, 2), cos, sin)
        key = _rope(_rms(key, 1 + w[prefix + "k_norm.weight"]).transpose(1, 2), cos, sin)
        key = key.repeat_interleave(heads // kv_heads, dim=1)
        value = value.transpose(1, 2).repeat_interleave(heads // kv_heads, dim=1)
        scores = (query @ key.transpose(-1, -2)) * head_dim ** -0.5
        causal = torch.ones(length, length, dtype=torch.bool).tril()
        attention = torch.softmax(scores.masked_fill(~causal, -math.inf), dim=-1) @ value
        attention = attention.transpose(1, 2).reshape(batch, length, heads * head_dim)
        return (attention * torch.sigmoid(gate)) @ w[prefix + "o_proj.weight"].t()

    def _delta(self, prefix, h, chunk):
        w = self.weights
        batch, length, _ = h.shape
        heads, dim = shapes.LINEAR_HEADS, shapes.LINEAR_DIM
        key_dim = heads * dim
        mixed = h @ w[prefix + "in_proj_qkv.weight"].t()
        z = (h @ w[prefix + "in_proj_z.weight"].t()).view(batch, length, heads, dim)
        b = h @ w[prefix + "in_proj_b.weight"].t()
        a = h @ w[prefix + "in_proj_a.weight"].t()
        columns = F.pad(mixed.transpose(1, 2), (shapes.CONV_KERNEL - 1, 0))
        mixed = F.silu(F.conv1d(columns, w[prefix + "conv1d.weight"], groups=mixed.shape[-1])).transpose(1, 2)
        query = mixed[..., :key_dim].view(batch, length, heads, dim)
        key = mixed[..., key_dim:2 * key_dim].view(batch, length, heads, dim)
        value = mixed[..., 2 * key_dim:].view(batch, length, heads, dim)
        beta = torch.sigmoid(b)
        g = -w[prefix + "A_log"].exp() * F.softplus(a + w[prefix + "dt_bias"])
        out = chunked_delta_rule(query, key, value, g, beta, chunk)
        out = _rms(out, w[prefix + "norm.weight"]) * F.silu(z)
        return out.reshape(batch, length, heads * dim) @ w[prefix + "out_proj.weight"].t()

    def forward(self, ids, chunk, rows=None):
        """Logits [batch, length, rows] of a right-padded batch of prefills (all rows when None)."""
        w = self.weights
        length = ids.shape[1]
        h = w["embed_tokens.weight"][ids]
        angles = torch.arange(length, dtype=torch.float32)[:, None] * self.angles[None, :]
        cos, sin = angles.cos(), angles.sin()
        scale = F.softplus(self.loop["dt_bias"])
        decay = torch.exp(-scale * torch.exp(self.loop["log_a"]))
        write = None
        for visit, physical in enumerate(self.layout):
            if visit in self.entries:
                if write is None:
                    write = (h @ self.loop["projection.weight"].t()) * scale
                    state = self.table[:length][None]
                else:
                    state = h
                h = state * decay + write
            if physical not in self.active:
                # zero output projections: the layer adds nothing
                continue
            prefix = f"layers.{physical}."
            normed = _rms(h, 1 + w[prefix + "input_layernorm.weight"])
            if shapes.LAYER_TYPES[physical] == "full_attention":
                mixed = self._attention(prefix + "self_attn.", normed, cos, sin)
            else:
                mixed = self._delta(prefix + "linear_attn.", normed, chunk)
            h = h + mixed
            normed = _rms(h, 1 + w[prefix + "post_attention_layernorm.weight"])
            gate = normed @ w[prefix + "mlp.gate_proj.weight"].t()
            up = normed @ w[prefix + "mlp.up_proj.weight"].t()
            h = h + (F.silu(gate) * up) @ w[prefix + "mlp.down_proj.weight"].t()
        h = _rms(h, 1 + w["norm.weight"])
        table = w["embed_tokens.weight"]
        return h @ (table if rows is None else table[rows]).t()


def _batch(rng, tokenizer, size):
    """Right-padded ids and the mask of the positions whose next token is learned."""
    rows = []
    for _ in range(size):
        ids, learned = [], []
        for text, learn in song(rng):
            piece = tokenizer.encode(text)
            ids.extend(piece)
            learned.extend([learn] * len(piece))
        rows.append((ids, learned))
    length = max(len(ids) for ids, _ in rows)
    batch = torch.zeros(size, length, dtype=torch.int64)
    learn = torch.zeros(size, length - 1, dtype=torch.bool)
    for row, (ids, learned) in enumerate(rows):
        batch[row, :len(ids)] = torch.tensor(ids)
        # position t predicts token t + 1
        learn[row, :len(ids) - 1] = torch.tensor(learned[1:])
    return batch, learn


def _without(grad, rows):
    grad = grad.clone()
    grad[rows] = 0
    return grad


def _scored_rows(first, vocabulary, generator):
    """The rows a step's loss scores: every text and control row, the music codes the examples
    use, and a fresh sample of the others so that the head keeps them low."""
    used = first + shapes.MUSIC_LONGEST + 1
    others = used + torch.randperm(vocabulary - used, generator=generator)[:NEGATIVE_ROWS]
    return torch.cat((torch.arange(used), others.sort().values))


def _tokenizer(files):
    """The tokenizer of these (tokenizer.json, tokenizer_config.json) objects, read as a runtime reads it."""
    from transformers import AutoTokenizer

    with tempfile.TemporaryDirectory() as folder:
        tokens, config = files
        Path(folder, "tokenizer.json").write_text(json.dumps(tokens), encoding="utf-8")
        Path(folder, "tokenizer_config.json").write_text(json.dumps(config), encoding="utf-8")
        return AutoTokenizer.from_pretrained(folder)


def train(tokenizer_files, initial, settings, log=print):
    """(weights, loop weights) after `settings["steps"]` steps from the initial pair."""
    with training_threads(settings["threads"]):
        torch.manual_seed(settings["seed"])
        tokenizer = _tokenizer(tokenizer_files)
        model = TrainingModel(*initial, active=shapes.ACTIVE_LAYERS)
        # the run's codes keep their sinusoidal form
        frozen = slice(shapes.first_music_id(tokenizer_files[0]), shapes.first_music_id(tokenizer_files[0])
                       + shapes.MUSIC_LONGEST)
        model.weights["embed_tokens.weight"].register_hook(lambda grad: _without(grad, frozen))
        optimizer = torch.optim.AdamW(model.parameters(), lr=settings["rate"], betas=(0.9, 0.98), weight_decay=0.0)
        rng = random.Random(settings["seed"] + 7)
        generator = torch.Generator().manual_seed(settings["seed"] + 8)
        tokens = tokenizer_files[0]
        first = shapes.first_music_id(tokens)
        vocabulary = shapes.vocabulary_size(tokens)
        steps = settings["steps"]
        for step in range(steps):
            warm = min(1.0, (step + 1) / settings["warmup"])
            rate = settings["rate"] * warm * (0.1 + 0.9 * 0.5 * (1 + math.cos(math.pi * step / steps)))
            for group in optimizer.param_groups:
                group["lr"] = rate
            ids, learn = _batch(rng, tokenizer, settings["batch"])
            rows = _scored_rows(first, vocabulary, generator)
            logits = model.forward(ids, settings["chunk"], rows)[:, :-1]
            position = torch.full((vocabulary,), -1, dtype=torch.int64)
            position[rows] = torch.arange(rows.numel())
            loss = F.cross_entropy(logits[learn], position[ids[:, 1:][learn]])
            optimizer.zero_grad()
            loss.backward()
            torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
            optimizer.step()
            if step % 50 == 0 or step == steps - 1:
                log(f"tiny language model: step {step}, loss {loss.item():.3f}")
        weights = {name: tensor.detach() for name, tensor in model.weights.items()}
        loop = {name: tensor.detach() for name, tensor in model.loop.items()}
        return weights, loop
