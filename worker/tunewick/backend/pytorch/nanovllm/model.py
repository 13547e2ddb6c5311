"""The looped backbone of the product's language model, and its checkpoint loader.

`LoopedQwen35` visits the 24 physical layers of the Qwen3.5 text tower as a
loop: layers 0-7, then the core 8-15 `depth` times, then 16-23, with a
learned injection at each entry into the core. Only the core repeats
weights; every visit has its own cache slot (sharing one between the two
visits of a core layer would let the second read the keys the first wrote).

`load_looped` builds the backbone on the meta device and assigns the
checkpoint's tensors to it, so each released tensor is allocated once.
"""

import json
from dataclasses import dataclass, field
from pathlib import Path
from types import SimpleNamespace

import torch
from torch import nn

from ....lm import loop_config
from ..loop_boundary import CODA, CORE, PHYSICAL_LAYERS, PRELUDE, enter_again, enter_first, load_injection
from ..loop_boundary import logical_layers as logical_layout
from .attention import decode_attention, decode_mode, extend_attention, masked_decode_attention, prefill_context, sdpa
from .gdn import NativeGatedDeltaNet
from .layers import (Qwen35MLP, Qwen35RMSNorm, RotaryEmbedding, default_rope_theta, fuse, head_dim_of,
                     qk_norm_rope_gate, rotary_dim)
from .quant import adopt, checkpoint_scheme

DEFAULT_CONTEXT = 24576
# positions past the context the rotary table covers (what a capture's warm-ups may touch)
TABLE_MARGIN = 8
PREFIX = "model.language_model."
PACKED_SUFFIXES = ("weight_packed", "weight_scale", "weight_zero_point", "weight_shape", "weight_g_idx",
                   "input_scale")
REQUIRED_FIELDS = ("layer_types", "hidden_size", "num_attention_heads", "num_key_value_heads", "intermediate_size",
                   "rms_norm_eps", "vocab_size", "linear_num_value_heads", "linear_num_key_heads",
                   "linear_key_head_dim", "linear_value_head_dim", "linear_conv_kernel_dim")


@dataclass
class TextConfig:
    """The fields of a Qwen3.5 text configuration that this runtime reads."""

    layer_types: list
    hidden_size: int
    num_attention_heads: int
    num_key_value_heads: int
    intermediate_size: int
    rms_norm_eps: float
    vocab_size: int
    linear_num_value_heads: int
    linear_num_key_heads: int
    linear_key_head_dim: int
    linear_value_head_dim: int
    linear_conv_kernel_dim: int
    head_dim: int = None
    hidden_act: str = "silu"
    rope_parameters: dict = field(default_factory=dict)
    dtype: object = None

    @classmethod
    def read(cls, text, dtype):
        fields = cls.__dataclass_fields__
        values = {name: text[name] for name in fields if name in text and name != "dtype"}
        if not values.get("rope_parameters"):
            # older exports keep the rotary settings at the top level
            values["rope_parameters"] = {key: text[key] for key in ("rope_theta", "partial_rotary_factor")
                                         if key in text}
        missing = [name for name in REQUIRED_FIELDS if name not in values]
        if missing:
            raise ValueError(f"the checkpoint's text configuration lacks {', '.join(missing)}")
        return cls(**values, dtype=dtype)


class FullAttention(nn.Module):
    """Qwen3.5's gated attention: per head the query rows, then the gate rows."""

    def __init__(self, config, device=None, dtype=None):
        super().__init__()
        factory = {"device": device, "dtype": dtype}
        width = config.hidden_size
        self.heads = config.num_attention_heads
        self.kv_heads = config.num_key_value_heads
        self.head_dim = head_dim_of(config)
        self.rotary_dim = rotary_dim(self.head_dim, config)
        self.scale = self.head_dim ** -0.5
        self.q_proj = nn.Linear(width, self.heads * self.head_dim * 2, bias=False, **factory)
        self.k_proj = nn.Linear(width, self.kv_heads * self.head_dim, bias=False, **factory)
        self.v_proj = nn.Linear(width, self.kv_heads * self.head_dim, bias=False, **factory)
        self.o_proj = nn.Linear(self.heads * self.head_dim, width, bias=False, **factory)
        self.q_norm = Qwen35RMSNorm(self.head_dim, eps=config.rms_norm_eps, **factory)
        self.k_norm = Qwen35RMSNorm(self.head_dim, eps=config.rms_norm_eps, **factory)
        self.qkv_proj = None

    def combine(self):
        if self.qkv_proj is not None:
            return
        self.qkv_proj = fuse([self.q_proj, self.k_proj, self.v_proj])
        del self.q_proj, self.k_proj, self.v_proj

    def _project(self, h):
        if self.qkv_proj is not None:
            sizes = (self.heads * self.head_dim * 2, self.kv_heads * self.head_dim, self.kv_heads * self.head_dim)
            return torch.split(self.qkv_proj(h), sizes, dim=-1)
        return self.q_proj(h), self.k_proj(h), self.v_proj(h)

    def forward(self, h, run, slot):
        # h [1, length, width] (normalised) -> [1, length, width]
        batch, length, _ = h.shape
        gated, key, value = self._project(h)
        gated = gated.view(batch, length, self.heads, 2 * self.head_dim)
        key = key.view(batch, length, self.kv_heads, self.head_dim)
        value = value.view(batch, length, self.kv_heads, self.head_dim)
        query, key, gate = qk_norm_rope_gate(gated, key, self.q_norm, self.k_norm, run.cos, run.sin, self.heads,
                                             self.kv_heads, self.head_dim, self.rotary_dim)
        cache = run.kv
        if run.decode:
            cache.write_decode(slot, run.index, key[0], value[0])
            if length == 1:
                if run.sdpa_decode:
                    masked_decode_attention(query[0, 0], cache, slot, self.scale, cache.max_seq, run.out)
                else:
                    decode_attention(query[0, 0], cache, slot, self.scale, run.out)
                attention = run.out.view(1, 1, self.heads * self.head_dim)
            else:
                attention = extend_attention(query[0], cache, slot, self.scale).reshape(1, length, -1)
        else:
            cache.write_prefill(slot, key, value)
            with prefill_context(run.flash):
                attention = sdpa(query.transpose(1, 2), key.transpose(1, 2), value.transpose(1, 2), causal=True,
                                 scale=self.scale)
            attention = attention.transpose(1, 2).reshape(1, length, -1)
        return self.o_proj(attention * torch.sigmoid(gate))


class DecoderLayer(nn.Module):
    def __init__(self, config, block_type, device=None, dtype=None):
        super().__init__()
        factory = {"device": device, "dtype": dtype}
        self.block_type = block_type
        if block_type == "linear_attention":
            self.linear_attn = NativeGatedDeltaNet(config, **factory)
        elif block_type == "full_attention":
            self.self_attn = FullAttention(config, **factory)
        else:
            raise ValueError(f"unknown Qwen3.5 layer type {block_type!r}")
        self.mlp = Qwen35MLP(config.hidden_size, config.intermediate_size, **factory)
        self.input_layernorm = Qwen35RMSNorm(config.hidden_size, eps=config.rms_norm_eps, **factory)
        self.post_attention_layernorm = Qwen35RMSNorm(config.hidden_size, eps=config.rms_norm_eps, **factory)

    def forward(self, x, run, kv_slot, gdn_slot):
        if run.steps is not None:
            # one token on the CPU: the visit's own step, the same values in fewer calls (cpu_step)
            if self.block_type == "linear_attention":
                return run.steps.delta[gdn_slot](x)
            return run.steps.attention[kv_slot](x, run.cos, run.sin, run.index, run.length)
        h = self.input_layernorm(x)
        if self.block_type == "linear_attention":
            h = self.linear_attn(h, run.gdn, gdn_slot, run.decode)
        else:
            h = self.self_attn(h, run, kv_slot)
        total, normed = self.post_attention_layernorm.add_norm(x, h)
        return total + self.mlp(normed)


class LoopedQwen35(nn.Module):
    def __init__(self, config, depth, context, dtype, device, flash=None, build_device="meta"):
        super().__init__()
        count = len(config.layer_types)
        if count != PHYSICAL_LAYERS:
            raise ValueError(f"the Brevix loop needs the 24-layer Qwen3.5 checkpoint, not {count} layers")
        factory = {"device": build_device, "dtype": dtype}
        self.config = config
        self.dtype = dtype
        self.context = context
        self.flash = flash
        self.layout = logical_layout(depth)
        self.blocks = nn.ModuleList(DecoderLayer(config, kind, **factory) for kind in config.layer_types)
        self.embed = nn.Embedding(config.vocab_size, config.hidden_size, **factory)
        self.norm = Qwen35RMSNorm(config.hidden_size, eps=config.rms_norm_eps, **factory)
        self.injection = None
        self.boundary_visits = [len(PRELUDE) + len(CORE) * i for i in range(depth)]
        self.kv_slots, self.gdn_slots = [], []
        for physical in self.layout:
            full = config.layer_types[physical] == "full_attention"
            self.kv_slots.append(sum(slot >= 0 for slot in self.kv_slots) if full else -1)
            self.gdn_slots.append(-1 if full else sum(slot >= 0 for slot in self.gdn_slots))
        self.kv_count = sum(slot >= 0 for slot in self.kv_slots)
        self.gdn_count = sum(slot >= 0 for slot in self.gdn_slots)
        head_dim = head_dim_of(config)
        self.table = RotaryEmbedding(head_dim, rotary_dim(head_dim, config), context + TABLE_MARGIN,
                                     default_rope_theta(config), dtype, device)
        # the output of every single-row decode attention, at one address
        self.register_buffer("attn_out", torch.zeros(config.num_attention_heads, head_dim, dtype=dtype,
                                                     device=device), persistent=False)
        self.sdpa_decode = decode_mode() == "sdpa"
        self.kv = None
        self.gdn = None
        # the CPU's one-token decode steps over these caches (cpu_step), when the runner made them
        self.steps = None
        self.packed_layers = 0
        self.packed_bits = None
        self.packed_activations = None

    @property
    def depth(self):
        return len(self.boundary_visits)

    def attach(self, kv, gdn):
        self.kv = kv
        self.gdn = gdn
        return self

    def forward(self, input_ids, positions, decode, taps=None):
        # input_ids, positions [1, length] int64 -> final-normed hidden rows [1, length, width]
        length = input_ids.shape[1]
        h = self.embed(input_ids)
        cos, sin = self.table(positions)
        if decode:
            index = self.kv.begin_decode(length)
        else:
            self.kv.begin_prefill(length)
            index = None
        steps = self.steps if decode and length == 1 else None
        run = SimpleNamespace(cos=cos, sin=sin, decode=decode, index=index, kv=self.kv, gdn=self.gdn,
                              out=self.attn_out, sdpa_decode=self.sdpa_decode, flash=self.flash, steps=steps,
                              length=int(self.kv.ctx[0]) if steps is not None else None)
        injection = self.injection
        write = None
        for visit, physical in enumerate(self.layout):
            if visit in self.boundary_visits:
                if write is None:
                    h, write = enter_first(h, positions, injection.projection, injection.scale, injection.decay,
                                           injection.initial_state, injection.ortho_eps)
                else:
                    h = enter_again(h, write, injection.decay, injection.ortho_eps)
            h = self.blocks[physical](h, run, self.kv_slots[visit], self.gdn_slots[visit])
            if taps is not None and visit in taps:
                taps[visit] = h
        return self.norm(h)


# loading


def _shard_tensors(folder):
    from safetensors import safe_open

    shards = sorted(Path(folder).glob("*.safetensors"))
    if not shards:
        raise ValueError(f"no *.safetensors weights in {folder}")
    for shard in shards:
        with safe_open(str(shard), framework="pt") as handle:
            for name in handle.keys():
                yield name, handle.get_tensor(name)


def _local_name(name):
    rest = name[len(PREFIX):]
    if rest.startswith("layers."):
        return "blocks." + rest[len("layers."):]
    if rest == "embed_tokens.weight":
        return "embed.weight"
    return rest


def _assign(model, plain):
    """Give the meta parameters the loaded tensors themselves."""
    expected = dict(model.named_parameters())
    unexpected = sorted(name for name in plain if name not in expected)
    if unexpected:
        raise ValueError(f"the checkpoint keys do not match Qwen3.5: {unexpected[:4]}")
    for name, tensor in plain.items():
        path, _, attribute = name.rpartition(".")
        module = model.get_submodule(path)
        if tuple(tensor.shape) != tuple(expected[name].shape):
            raise ValueError(f"{name}: the checkpoint stores {list(tensor.shape)}, the model "
                             f"{list(expected[name].shape)}")
        setattr(module, attribute, nn.Parameter(tensor, requires_grad=False))


def load_looped(checkpoint, device, dtype, context=DEFAULT_CONTEXT, depth=None, flash=None):
    """(model, text configuration, depth) of a checkpoint folder, on the device, for inference."""
    from ....lora import brevix_weights

    folder = Path(checkpoint)
    with open(folder / "config.json", encoding="utf-8") as handle:
        raw = json.load(handle)
    text = raw.get("text_config") or raw
    if len(text.get("layer_types") or []) != PHYSICAL_LAYERS:
        raise ValueError("the Brevix loop needs the original 24-layer Qwen3.5-2B checkpoint")
    depth = loop_config.loop_depth() if depth is None else depth
    if depth not in (1, 2, 3):
        raise ValueError("TUNEWICK_LOOP_DEPTH must be 1, 2 or 3")
    config = TextConfig.read(text, dtype)
    model = LoopedQwen35(config, depth, context, dtype, device, flash)
    model.injection = load_injection(folder / "loop", config.hidden_size, context, dtype)
    plain, packed = {}, {}
    for name, tensor in brevix_weights(_shard_tensors(folder)):
        if not name.startswith(PREFIX):
            raise ValueError(f"the checkpoint holds weights this runtime does not use: {name}")
        local = _local_name(name)
        path, _, part = local.rpartition(".")
        if part in PACKED_SUFFIXES or (part == "weight" and tensor.dtype == torch.int8):
            packed.setdefault(path, {})[part] = tensor
        else:
            plain[local] = tensor.to(dtype)
    _assign(model, plain)
    if packed:
        scheme = checkpoint_scheme(raw)
        if scheme is None:
            raise ValueError("the checkpoint holds packed weights but its config.json does not declare a "
                             "compressed-tensors scheme")
        for path, parts in sorted(packed.items()):
            if "weight_scale" not in parts:
                raise ValueError(f"{path}: the checkpoint stores {sorted(parts)}; a quantized projection needs "
                                 "weight_scale")
            if scheme["activations"] is None and "weight_packed" not in parts:
                raise ValueError(f"{path}: the config declares weight-only quantization but the file has no "
                                 "weight_packed; int-quantized (W8A8) needs an int8 activation scheme")
        model.packed_layers = adopt(model, packed, scheme, device)
        model.packed_bits = scheme["bits"]
        model.packed_activations = scheme["activations"]
    missing = sorted(name for name, tensor in [*model.named_parameters(), *model.named_buffers()]
                     if tensor.is_meta)
    if missing:
        raise ValueError(f"the checkpoint does not cover these parameters: {missing[:4]}")
    model.to(device)
    model.eval()
    model.requires_grad_(False)
    return model, config, depth
