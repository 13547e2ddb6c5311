"""The RIduve draft model: a small block of attention layers over the target's tapped states.

The drafter never sees the prompt's token embeddings, only the features the
target reports at its tapped visits (`append`). A block is the anchor (the
last token drawn and not yet run by the target) followed by mask slots;
one forward pass proposes a token for every slot, every slot reading the
cached features and the anchor alone (no mask: the Markov head orders the
slots by biasing each slot with the token before it).

The drafter shares the target's embedding table and the caller's head, so
its proposals are scored over the same rows the target scores. A reduced
drafter (one with a "d2t" table, `vllm_runtime.lm_reduce_drafter`)
proposes only the tokens its rows map to: its Markov output rows are those
tokens' rows, and the head keeps only the target's rows of them.
"""

import json
from pathlib import Path

import torch
from torch import nn

from .attention import sdpa
from .layers import Qwen35MLP, Qwen35RMSNorm, RotaryEmbedding, apply_rope
from .linear import merged

DEFAULT_TAPS = (1, 8, 15, 22, 29)
DEFAULT_CONTEXT = 24576
DEFAULT_BLOCK = 8
DEFAULT_RANK = 256
DEFAULT_THETA = 10_000_000


def _norm(weight, eps, dtype, device):
    norm = Qwen35RMSNorm(weight.shape[0], eps=eps)
    norm.weight = nn.Parameter(weight.to(device=device, dtype=dtype), requires_grad=False)
    return norm


def _linear(weight, dtype, device):
    return merged(weight.to(device=device, dtype=dtype))


class DraftAttention(nn.Module):
    """Qwen3 attention without the output gate; its query and key norms are zero-centred."""

    def __init__(self, part, config, dtype, device):
        super().__init__()
        eps = config["rms_norm_eps"]
        self.heads = config["num_attention_heads"]
        self.kv_heads = config["num_key_value_heads"]
        self.head_dim = config.get("head_dim") or config["hidden_size"] // self.heads
        self.scale = self.head_dim ** -0.5
        self.q_proj = _linear(part("q_proj.weight"), dtype, device)
        self.k_proj = _linear(part("k_proj.weight"), dtype, device)
        self.v_proj = _linear(part("v_proj.weight"), dtype, device)
        self.o_proj = _linear(part("o_proj.weight"), dtype, device)
        self.q_norm = _norm(part("q_norm.weight"), eps, dtype, device)
        self.k_norm = _norm(part("k_norm.weight"), eps, dtype, device)

    def queries(self, x, cos, sin):
        """Rotated queries of normalised rows x [rows, width] -> [1, heads, rows, head_dim]."""
        queries = self.q_norm(self.q_proj(x).view(x.shape[0], self.heads, self.head_dim))
        return apply_rope(queries.transpose(0, 1)[None], cos[None], sin[None])

    def keys_values(self, x, cos, sin):
        """Rotated keys and values of normalised rows x [rows, width] -> two [rows, kv_heads, head_dim]."""
        keys = self.k_norm(self.k_proj(x).view(-1, self.kv_heads, self.head_dim))
        keys = apply_rope(keys.transpose(0, 1)[None], cos[None], sin[None])[0].transpose(0, 1)
        return keys, self.v_proj(x).view(-1, self.kv_heads, self.head_dim)


class DraftLayer(nn.Module):
    """A `DraftAttention` with its norms and MLP; all norms zero-centred."""

    def __init__(self, tensors, prefix, config, dtype, device):
        super().__init__()
        eps = config["rms_norm_eps"]

        def part(name):
            return tensors[prefix + name]

        self.input_layernorm = _norm(part("input_layernorm.weight"), eps, dtype, device)
        self.post_attention_layernorm = _norm(part("post_attention_layernorm.weight"), eps, dtype, device)
        self.self_attn = DraftAttention(lambda name: part("self_attn." + name), config, dtype, device)
        gate = part("mlp.gate_proj.weight")
        self.mlp = Qwen35MLP(gate.shape[1], gate.shape[0], device="meta", dtype=dtype)
        self.mlp.gate_proj = _linear(gate, dtype, device)
        self.mlp.up_proj = _linear(part("mlp.up_proj.weight"), dtype, device)
        self.mlp.down_proj = _linear(part("mlp.down_proj.weight"), dtype, device)


def _draft_tokens(tensors):
    """The token id of each row a reduced drafter scores (row + d2t[row]), or None for a full drafter."""
    d2t = tensors.get("d2t")
    if d2t is None:
        return None
    return (torch.arange(d2t.shape[0], dtype=torch.int64) + d2t.to(torch.int64)).tolist()


def _draft_rows(draft, tokens):
    """The reduced drafter's rows of these token ids; every one must be a token it proposes."""
    row_of = {token: row for row, token in enumerate(draft)}
    missing = [token for token in tokens if token not in row_of]
    if missing:
        raise ValueError(f"the reduced drafter proposes only ids {draft[0]} to {draft[-1]}, not {missing[0]}")
    return torch.tensor([row_of[token] for token in tokens], dtype=torch.int64)


class RIduveDrafter:
    def __init__(self, directory, embed, head, rows=None, device=None, dtype=None,
                 context=DEFAULT_CONTEXT, count=None):
        from safetensors.torch import load_file

        directory = Path(directory)
        with open(directory / "config.json", encoding="utf-8") as handle:
            self.config = json.load(handle)
        config = self.config
        self.device = torch.device(device) if device is not None else embed.device
        # the shared table's type unless asked: on the CPU the target computes in float32
        self.dtype = dtype = embed.dtype if dtype is None else dtype
        self.taps = list(config.get("target_layer_ids") or DEFAULT_TAPS)
        self.mask_token_id = config["mask_token_id"]
        self.block_size = config.get("block_size") or DEFAULT_BLOCK
        self.count = self.block_size if count is None else min(count, self.block_size)
        self.width = config["hidden_size"]
        self.markov_rank = config.get("markov_rank") or DEFAULT_RANK
        self.theta = (config.get("rope_parameters") or {}).get("rope_theta", DEFAULT_THETA)
        self.embed = embed
        self.head = head
        self.rows = None if rows is None else [int(token) for token in rows]
        self._row_of = None if rows is None else {token: row for row, token in enumerate(self.rows)}
        tensors = load_file(str(directory / "model.safetensors"))
        layers = 0
        while f"layers.{layers}.input_layernorm.weight" in tensors:
            layers += 1
        if not layers:
            raise ValueError("the RIduve drafter has no layers")
        eps = config["rms_norm_eps"]
        self.fc = _linear(tensors["fc.weight"], dtype, self.device)
        self.hidden_norm = _norm(tensors["hidden_norm.weight"], eps, dtype, self.device)
        self.norm = _norm(tensors["norm.weight"], eps, dtype, self.device)
        self.layers = [DraftLayer(tensors, f"layers.{index}.", config, dtype, self.device) for index in range(layers)]
        w1, w2 = tensors["markov_head.markov_w1.weight"], tensors["markov_head.markov_w2.weight"]
        draft = _draft_tokens(tensors)
        if self.rows is not None:
            # only the scored rows: the chain embeds and scores nothing else
            index = torch.tensor(self.rows, dtype=torch.int64)
            w1 = w1[index]
            w2 = w2[index] if draft is None else w2[_draft_rows(draft, self.rows)]
        elif draft is not None:
            # a reduced drafter scores its own rows, with the target's rows of those tokens as its head;
            # its chain still follows any token id
            self.rows = draft
            self.head = head[torch.tensor(draft, dtype=torch.int64, device=head.device)]
        self.markov_w1 = w1.to(device=self.device, dtype=dtype)
        self.markov_w2 = w2.to(device=self.device, dtype=dtype)
        first = self.layers[0].self_attn
        self.table = RotaryEmbedding(first.head_dim, first.head_dim, context, self.theta, dtype, self.device)
        self.cache = [(torch.zeros(context, first.kv_heads, first.head_dim, dtype=dtype, device=self.device),
                       torch.zeros(context, first.kv_heads, first.head_dim, dtype=dtype, device=self.device))
                      for _ in self.layers]
        self.context = 0

    def token_of(self, choice):
        """The token id of a scored row (the row itself without a stage vocabulary)."""
        row = int(choice)
        return row if self.rows is None else self.rows[row]

    def _markov_row(self, token):
        return token if self._row_of is None else self._row_of[token]

    def tap_buffer(self, order=None):
        return {visit: None for visit in (self.taps if order is None else order)}

    @staticmethod
    def tap_features(taps, order):
        """[rows, len(order) · width]: the tapped states concatenated in order."""
        missing = [visit for visit in order if taps.get(visit) is None]
        if missing:
            raise ValueError(f"the target did not report a tap at layer {missing[0]}; the drafter reads {list(order)}")
        return torch.cat([taps[visit].reshape(-1, taps[visit].shape[-1]) for visit in order], dim=-1)

    def _positions(self, count):
        return torch.arange(self.context, self.context + count, device=self.device)

    @torch.no_grad()
    def append(self, features):
        """Write the features of newly committed positions into every layer's cache."""
        columns = self.fc.weight.shape[1]
        if features.shape[-1] != columns:
            raise ValueError(f"the drafter reads {columns} columns of features, the target reported "
                             f"{features.shape[-1]}")
        count = features.shape[0]
        h = self.hidden_norm(self.fc(features.to(self.dtype)))
        cos, sin = self.table(self._positions(count))
        for layer, (keys, values) in zip(self.layers, self.cache):
            k, v = layer.self_attn.keys_values(layer.input_layernorm(h), cos, sin)
            keys[self.context:self.context + count] = k
            values[self.context:self.context + count] = v
        self.context += count

    @torch.no_grad()
    def draft(self, anchor, choose, count=None):
        """(tokens, rows, choices) of one block; `choose(logits)` returns (row, probabilities)."""
        count = self.count if count is None else count
        ids = torch.tensor([anchor] + [self.mask_token_id] * (count - 1), dtype=torch.int64, device=self.device)
        h = self.hidden_norm(torch.nn.functional.embedding(ids, self.embed).to(self.dtype))
        cos, sin = self.table(self._positions(count))
        for layer, (keys, values) in zip(self.layers, self.cache):
            attn = layer.self_attn
            x = layer.input_layernorm(h)
            queries = attn.queries(x, cos, sin)
            anchor_key, anchor_value = attn.keys_values(x[:1], cos[:1], sin[:1])
            k = torch.cat((keys[:self.context], anchor_key)).permute(1, 0, 2)[None]
            v = torch.cat((values[:self.context], anchor_value)).permute(1, 0, 2)[None]
            attention = sdpa(queries, k, v, scale=attn.scale)[0].transpose(0, 1).reshape(count, -1)
            h = h + attn.o_proj(attention)
            h = h + layer.mlp(layer.post_attention_layernorm(h))
        logits = torch.nn.functional.linear(self.norm(h), self.head)
        tokens, rows, choices = [], [], []
        previous = anchor
        for slot in range(count):
            bias = torch.nn.functional.linear(self.markov_w1[self._markov_row(previous)], self.markov_w2)
            row, probabilities = choose(logits[slot] + bias)
            token = self.token_of(row)
            tokens.append(token)
            rows.append(int(row))
            choices.append(probabilities)
            # the chain embeds token ids; acceptance compares rows
            previous = token
        return tokens, rows, choices

    def reset(self):
        """Forget a finished stage's features; the buffers stay."""
        self.context = 0

    def release(self):
        self.cache = []
        self.layers = []
        self.embed = self.head = self.markov_w1 = self.markov_w2 = None
