"""A Qwen3-shaped decoder: the causal language model and the bare text model.

Layers: token embedding; per layer an RMS norm, grouped-query attention with
per-head RMS norms of queries and keys and rotary positions, a residual, an
RMS norm and a SiLU-gated MLP; a final norm; a head (tied to the embedding
when the configuration says so). Weight names follow the checkpoints:
`model.embed_tokens.weight`, `model.layers.N.self_attn.q_proj.weight`, …,
`lm_head.weight`; the bare model's checkpoints carry the same names without
`model.`.

Shapes: ids [batch, length] -> hidden [batch, length, hidden_size]; the
key/value cache holds per layer [batch, kv heads, positions, head dim].
"""

import json
import math
from pathlib import Path

import torch
import torch.nn.functional as F
from torch import nn

from ...generation import GenerationMixin


class Qwen3Config:
    model_type = "qwen3"

    def __init__(self, **values):
        self.vocab_size = values.get("vocab_size", 1024)
        self.hidden_size = values.get("hidden_size", 64)
        self.intermediate_size = values.get("intermediate_size", 128)
        self.num_hidden_layers = values.get("num_hidden_layers", 2)
        self.num_attention_heads = values.get("num_attention_heads", 4)
        self.num_key_value_heads = values.get("num_key_value_heads", self.num_attention_heads)
        self.head_dim = values.get("head_dim", self.hidden_size // self.num_attention_heads)
        self.rms_norm_eps = values.get("rms_norm_eps", 1e-6)
        self.rope_theta = values.get("rope_theta", 1_000_000)
        self.tie_word_embeddings = values.get("tie_word_embeddings", False)
        self.max_position_embeddings = values.get("max_position_embeddings", 32768)
        self.eos_token_id = values.get("eos_token_id")
        self.architectures = values.get("architectures", [])
        self.extra = dict(values)

    @classmethod
    def from_pretrained(cls, folder, **_):
        with open(Path(folder) / "config.json", encoding="utf-8") as handle:
            return cls(**json.load(handle))


class RMSNorm(nn.Module):
    def __init__(self, size, eps):
        super().__init__()
        self.weight = nn.Parameter(torch.ones(size))
        self.eps = eps

    def forward(self, x):
        scaled = x.float() * torch.rsqrt(x.float().pow(2).mean(-1, keepdim=True) + self.eps)
        return (scaled * self.weight.float()).to(x.dtype)


def _rotate(x, cos, sin):
    half = x.shape[-1] // 2
    a, b = x[..., :half], x[..., half:]
    return torch.cat((a * cos - b * sin, b * cos + a * sin), dim=-1)


class Attention(nn.Module):
    def __init__(self, config):
        super().__init__()
        self.heads, self.kv_heads, self.dim = config.num_attention_heads, config.num_key_value_heads, config.head_dim
        width = config.hidden_size
        self.q_proj = nn.Linear(width, self.heads * self.dim, bias=False)
        self.k_proj = nn.Linear(width, self.kv_heads * self.dim, bias=False)
        self.v_proj = nn.Linear(width, self.kv_heads * self.dim, bias=False)
        self.o_proj = nn.Linear(self.heads * self.dim, width, bias=False)
        self.q_norm = RMSNorm(self.dim, config.rms_norm_eps)
        self.k_norm = RMSNorm(self.dim, config.rms_norm_eps)

    def forward(self, h, cos, sin, cache, mask):
        # h [batch, length, width]; cos, sin [length, dim / 2]
        batch, length, _ = h.shape
        q = self.q_norm(self.q_proj(h).view(batch, length, self.heads, self.dim)).transpose(1, 2)
        k = self.k_norm(self.k_proj(h).view(batch, length, self.kv_heads, self.dim)).transpose(1, 2)
        v = self.v_proj(h).view(batch, length, self.kv_heads, self.dim).transpose(1, 2)
        q, k = _rotate(q, cos, sin), _rotate(k, cos, sin)
        if cache is not None:
            if cache[0] is not None:
                k = torch.cat((cache[0], k), dim=2)
                v = torch.cat((cache[1], v), dim=2)
            cache[0], cache[1] = k, v
        repeat = self.heads // self.kv_heads
        k, v = k.repeat_interleave(repeat, dim=1), v.repeat_interleave(repeat, dim=1)
        scores = (q @ k.transpose(-1, -2)) / math.sqrt(self.dim)
        if mask is not None:
            scores = scores.masked_fill(~mask, float("-inf"))
        out = torch.softmax(scores.float(), dim=-1).to(v.dtype) @ v
        return self.o_proj(out.transpose(1, 2).reshape(batch, length, self.heads * self.dim))


class MLP(nn.Module):
    def __init__(self, config):
        super().__init__()
        self.gate_proj = nn.Linear(config.hidden_size, config.intermediate_size, bias=False)
        self.up_proj = nn.Linear(config.hidden_size, config.intermediate_size, bias=False)
        self.down_proj = nn.Linear(config.intermediate_size, config.hidden_size, bias=False)

    def forward(self, x):
        return self.down_proj(F.silu(self.gate_proj(x)) * self.up_proj(x))


class DecoderLayer(nn.Module):
    def __init__(self, config):
        super().__init__()
        self.input_layernorm = RMSNorm(config.hidden_size, config.rms_norm_eps)
        self.self_attn = Attention(config)
        self.post_attention_layernorm = RMSNorm(config.hidden_size, config.rms_norm_eps)
        self.mlp = MLP(config)

    def forward(self, h, cos, sin, cache, mask):
        h = h + self.self_attn(self.input_layernorm(h), cos, sin, cache, mask)
        return h + self.mlp(self.post_attention_layernorm(h))


class ModelOutput(dict):
    """Fields readable as attributes and as keys, as the library's outputs are."""

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError(name) from None


def _weights(folder):
    from safetensors.torch import load_file

    folder = Path(folder)
    index = folder / "model.safetensors.index.json"
    if index.is_file():
        with open(index, encoding="utf-8") as handle:
            shards = sorted(set(json.load(handle)["weight_map"].values()))
    else:
        shards = ["model.safetensors"]
    tensors = {}
    for shard in shards:
        tensors.update(load_file(str(folder / shard)))
    return tensors


class PreTrained(nn.Module):
    config_class = Qwen3Config

    @classmethod
    def from_pretrained(cls, folder, torch_dtype=None, dtype=None, **_):
        config = Qwen3Config.from_pretrained(folder)
        model = cls(config)
        model.load_checkpoint(_weights(folder))
        chosen = dtype or torch_dtype
        if chosen is not None and chosen != "auto":
            model.to(chosen)
        return model.eval()

    def load_checkpoint(self, tensors):
        raise NotImplementedError

    @property
    def device(self):
        return next(self.parameters()).device

    @property
    def dtype(self):
        return next(self.parameters()).dtype


class Qwen3Model(PreTrained):
    def __init__(self, config):
        super().__init__()
        self.config = config
        self.embed_tokens = nn.Embedding(config.vocab_size, config.hidden_size)
        self.layers = nn.ModuleList(DecoderLayer(config) for _ in range(config.num_hidden_layers))
        self.norm = RMSNorm(config.hidden_size, config.rms_norm_eps)
        half = config.head_dim // 2
        inverse = 1.0 / (config.rope_theta ** (torch.arange(0, half, dtype=torch.float32) / half))
        self.register_buffer("inverse_frequencies", inverse, persistent=False)

    def load_checkpoint(self, tensors):
        # the bare model's release names its weights without the causal model's "model." prefix
        named = {name[len("model."):] if name.startswith("model.") else name: value for name, value in tensors.items()}
        named.pop("lm_head.weight", None)
        self.load_state_dict(named, strict=True)

    def get_input_embeddings(self):
        return self.embed_tokens

    def forward(self, input_ids=None, attention_mask=None, inputs_embeds=None, cache=None, start=0, **_):
        h = self.embed_tokens(input_ids) if inputs_embeds is None else inputs_embeds
        length = h.shape[1]
        positions = torch.arange(start, start + length, dtype=torch.float32, device=h.device)
        angles = positions[:, None] * self.inverse_frequencies[None, :]
        cos, sin = angles.cos().to(h.dtype), angles.sin().to(h.dtype)
        total = start + length
        mask = torch.ones(length, total, dtype=torch.bool, device=h.device).tril(diagonal=start)[None, None]
        if attention_mask is not None:
            mask = mask & attention_mask[:, None, None, -total:].bool()
        for index, layer in enumerate(self.layers):
            h = layer(h, cos, sin, None if cache is None else cache[index], mask)
        return ModelOutput(last_hidden_state=self.norm(h))


class Qwen3ForCausalLM(PreTrained, GenerationMixin):
    def __init__(self, config):
        super().__init__()
        self.config = config
        self.model = Qwen3Model(config)
        self.lm_head = nn.Linear(config.hidden_size, config.vocab_size, bias=False)
        if config.tie_word_embeddings:
            self.lm_head.weight = self.model.embed_tokens.weight

    def load_checkpoint(self, tensors):
        tensors = dict(tensors)
        if self.config.tie_word_embeddings:
            tensors.pop("lm_head.weight", None)
        head = tensors.pop("lm_head.weight", None)
        self.model.load_checkpoint({name: value for name, value in tensors.items()})
        if head is not None:
            self.lm_head.weight.data.copy_(head)
        elif not self.config.tie_word_embeddings:
            raise ValueError("the checkpoint has no lm_head.weight")

    def new_cache(self):
        return [[None, None] for _ in self.model.layers]

    def forward(self, input_ids=None, attention_mask=None, cache=None, start=0, **_):
        hidden = self.model(input_ids=input_ids, attention_mask=attention_mask, cache=cache, start=start)
        return ModelOutput(logits=self.lm_head(hidden.last_hidden_state))
