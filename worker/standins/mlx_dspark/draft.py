"""The RIduve draft model on MLX: a small block of attention layers over the target's tapped states.

The draft context of a request holds, per layer, the keys and values of
the features the target tapped at every committed position
(`update_context`). A block is the anchor (the last token drawn and not yet
run by the target) followed by mask tokens, `draft_width` in all, at the
positions after the context; every block position attends to the context
and to the anchor alone (`backbone`), and the Markov head orders the
proposals by biasing each position with the token before it
(`sample_block`). The release's norms scale by 1 + w.

Reduced vocabulary: with `d2t` (draft-head row -> target id) and `t2d`
(target id -> row, -1 outside) set, the head's rows are a subset of the
target's vocabulary; `to_target_ids` and `widen_to_target` bring draws and
distributions back to target ids.
"""

import json
from dataclasses import dataclass, field, fields
from pathlib import Path

import mlx.core as mx
import mlx.nn as nn
from mlx_lm.models.cache import KVCache

from .sampling import probabilities, sample_probs, truncate_probs

GROUP = 64
OFFSET_NORMS = ("input_layernorm.weight", "post_attention_layernorm.weight", "q_norm.weight", "k_norm.weight",
                "hidden_norm.weight")


@dataclass
class DraftConfig:
    hidden_size: int
    num_attention_heads: int
    num_key_value_heads: int
    intermediate_size: int
    rms_norm_eps: float
    vocab_size: int
    mask_token_id: int
    target_layer_ids: list = field(default_factory=list)
    head_dim: int = None
    num_hidden_layers: int = 1
    block_size: int = 8
    markov_rank: int = 256
    num_target_layers: int = None
    rope_theta: float = 10_000_000

    @classmethod
    def from_dict(cls, values):
        known = {f.name for f in fields(cls)}
        values = dict(values)
        rope = values.get("rope_parameters")
        if isinstance(rope, dict) and "rope_theta" in rope:
            values.setdefault("rope_theta", rope["rope_theta"])
        config = cls(**{key: value for key, value in values.items() if key in known})
        if config.head_dim is None:
            config.head_dim = config.hidden_size // config.num_attention_heads
        return config


class DraftAttention(nn.Module):
    """Attention without an output gate; every layer also projects the context features itself."""

    def __init__(self, config):
        super().__init__()
        width, dim = config.hidden_size, config.head_dim
        self.heads, self.kv_heads, self.head_dim = config.num_attention_heads, config.num_key_value_heads, dim
        self.q_proj = nn.Linear(width, self.heads * dim, bias=False)
        self.k_proj = nn.Linear(width, self.kv_heads * dim, bias=False)
        self.v_proj = nn.Linear(width, self.kv_heads * dim, bias=False)
        self.o_proj = nn.Linear(self.heads * dim, width, bias=False)
        self.q_norm = nn.RMSNorm(dim, eps=config.rms_norm_eps)
        self.k_norm = nn.RMSNorm(dim, eps=config.rms_norm_eps)
        self.rope = nn.RoPE(dim, traditional=False, base=config.rope_theta)

    def keys_values(self, x, offset):
        """Rotated keys and values [B, kv_heads, L, D] of normalised rows x [B, L, width] at `offset`."""
        batch, length, _ = x.shape
        keys = self.k_norm(self.k_proj(x).reshape(batch, length, self.kv_heads, self.head_dim)).transpose(0, 2, 1, 3)
        values = self.v_proj(x).reshape(batch, length, self.kv_heads, self.head_dim).transpose(0, 2, 1, 3)
        return self.rope(keys, offset=offset), values

    def queries(self, x, offset):
        batch, length, _ = x.shape
        queries = self.q_norm(self.q_proj(x).reshape(batch, length, self.heads, self.head_dim)).transpose(0, 2, 1, 3)
        return self.rope(queries, offset=offset)


class DraftLayer(nn.Module):
    def __init__(self, config):
        super().__init__()
        self.self_attn = DraftAttention(config)
        self.mlp = _MLP(config.hidden_size, config.intermediate_size)
        self.input_layernorm = nn.RMSNorm(config.hidden_size, eps=config.rms_norm_eps)
        self.post_attention_layernorm = nn.RMSNorm(config.hidden_size, eps=config.rms_norm_eps)


class _MLP(nn.Module):
    def __init__(self, width, hidden):
        super().__init__()
        self.gate_proj = nn.Linear(width, hidden, bias=False)
        self.up_proj = nn.Linear(width, hidden, bias=False)
        self.down_proj = nn.Linear(hidden, width, bias=False)

    def __call__(self, x):
        return self.down_proj(nn.silu(self.gate_proj(x)) * self.up_proj(x))


class MarkovHead(nn.Module):
    """A low-rank bias of the next position's scores by the token before it."""

    def __init__(self, vocabulary, rank):
        super().__init__()
        self.markov_w1 = nn.Embedding(vocabulary, rank)
        self.markov_w2 = nn.Linear(rank, vocabulary, bias=False)

    def step_bias(self, previous):
        """previous target ids [B] -> [B, head rows]."""
        return self.markov_w2(self.markov_w1(previous))


class DraftModel(nn.Module):
    def __init__(self, config):
        super().__init__()
        self.config = config
        width = config.hidden_size
        self.embed_tokens = nn.Embedding(config.vocab_size, width)
        self.fc = nn.Linear(len(config.target_layer_ids) * width, width, bias=False)
        self.hidden_norm = nn.RMSNorm(width, eps=config.rms_norm_eps)
        self.layers = [DraftLayer(config) for _ in range(config.num_hidden_layers)]
        self.norm = nn.RMSNorm(width, eps=config.rms_norm_eps)
        self.lm_head = nn.Linear(width, config.vocab_size, bias=False)
        self.markov_head = MarkovHead(config.vocab_size, config.markov_rank)
        self.d2t = None
        self.t2d = None

    @property
    def max_draft(self):
        return self.config.block_size

    @property
    def draft_width(self):
        return self.config.block_size

    def embed(self, ids):
        return self.embed_tokens(ids)

    # the context

    def make_ctx_cache(self):
        return [KVCache() for _ in self.layers]

    def update_context(self, ctx, features):
        """Append the tapped features [1, n, taps · width] of newly committed positions to one request's context."""
        h = self.hidden_norm(self.fc(features))
        for layer, cache in zip(self.layers, ctx):
            keys, values = layer.self_attn.keys_values(layer.input_layernorm(h), cache.offset)
            cache.update_and_fetch(keys, values)

    # one block

    def backbone(self, h, contexts, mask=None, offsets=0):
        """h [B, width, W] (the normed block embeddings); contexts: per layer (keys, values) [B, H, S, D];
        `offsets` the position of each row's anchor; `mask` additive over the S context keys and the anchor."""
        for layer, (keys, values) in zip(self.layers, contexts):
            attention = layer.self_attn
            x = layer.input_layernorm(h)
            queries = attention.queries(x, offsets)
            anchor_keys, anchor_values = attention.keys_values(x[:, :1], offsets)
            keys = mx.concatenate([keys, anchor_keys], axis=2)
            values = mx.concatenate([values, anchor_values], axis=2)
            out = mx.fast.scaled_dot_product_attention(queries, keys, values, scale=attention.head_dim ** -0.5,
                                                       mask=mask)
            batch, _, length, _ = out.shape
            h = h + attention.o_proj(out.transpose(0, 2, 1, 3).reshape(batch, length, -1))
            h = h + layer.mlp(layer.post_attention_layernorm(h))
        return h

    def block_states(self, anchors):
        """The normed embeddings [B, draft_width, W] of blocks of the anchors [B] and mask tokens."""
        width = self.draft_width
        ids = mx.concatenate([anchors.reshape(-1, 1).astype(mx.int32),
                              mx.full((anchors.size, width - 1), self.config.mask_token_id, mx.int32)], axis=1)
        return self.hidden_norm(self.embed(ids))

    def compute_logits(self, h):
        return self.lm_head(self.norm(h))

    def head_slice(self, h, count):
        """The head's scores of the first `count` block positions."""
        return self.compute_logits(h[:, :count])

    # reduced vocabulary

    def to_target_ids(self, indices):
        return indices if self.d2t is None else self.d2t[indices]

    def widen_to_target(self, q, vocabulary):
        if self.d2t is None:
            return q
        wide = mx.zeros(q.shape[:-1] + (vocabulary,), q.dtype)
        wide[..., self.d2t] = q
        return wide

    # sampling

    def sample_block(self, logits, previous, temperature, top_k, top_p, vocabulary):
        """(target ids [n], q [n, vocabulary]) drawn position by position from logits [n, head rows]."""
        tokens, rows = [], []
        for position in range(logits.shape[0]):
            scores = logits[position:position + 1] + self.markov_head.step_bias(mx.array([previous], mx.int32))
            q = truncate_probs(probabilities(scores, temperature), top_p, top_k)
            drawn = sample_probs(q)
            previous = int(self.to_target_ids(drawn)[0])
            tokens.append(previous)
            rows.append(q)
        return mx.array(tokens, mx.int32), self.widen_to_target(mx.concatenate(rows, axis=0), vocabulary)

    def draft(self, ctx, anchor, count, temperature, top_k, top_p, vocabulary):
        """One request's proposals after `anchor`: (target ids [count], q [count, vocabulary])."""
        h = self.backbone(self.block_states(mx.array([anchor], mx.int32)), [cache.state for cache in ctx],
                          offsets=ctx[0].offset)
        logits = self.head_slice(h, count)[0]
        return self.sample_block(logits, anchor, temperature, top_k, top_p, vocabulary)


def _quantisable(path, module):
    return isinstance(module, (nn.Linear, nn.Embedding)) and module.weight.shape[1] % GROUP == 0


def load_drafter(path, bits=16):
    """The draft model of a folder (config.json, model.safetensors), quantised below 16 bits."""
    path = Path(path)
    with open(path / "config.json", encoding="utf-8") as handle:
        config = DraftConfig.from_dict(json.load(handle))
    model = DraftModel(config)
    weights = {}
    for name, value in mx.load(str(path / "model.safetensors")).items():
        if name.endswith(OFFSET_NORMS) or name == "norm.weight":
            value = (value.astype(mx.float32) + 1.0).astype(value.dtype)
        weights[name] = value
    model.load_weights(list(weights.items()), strict=True)
    if bits < 16:
        nn.quantize(model, GROUP, bits, class_predicate=_quantisable)
    mx.eval(model.parameters())
    return model
