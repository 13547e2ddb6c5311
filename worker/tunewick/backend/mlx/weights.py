"""Released checkpoints as flat weight maps, and layers as functions of named weights, on MLX.

The MLX variants of the model families read their safetensors files as
they are: `tensors(root)` merges a folder's files into one name -> array
map, `Weights` computes linear maps, norms, MLPs and attention from names in
it (no model classes, no conversion cache), and `Qwen` is the causal Qwen
tower the families share, with its token sampler.

- `Weights.quantize(bits, eligible)` moves the two-dimensional `.weight`s
  that `eligible` accepts into `quantized` (MLX's affine quantisation at its
  default group size), each evaluated at once so that no machine holds both
  copies.
- `Qwen.sample` draws with a private NumPy generator seeded by the call, so
  that the acoustic work done between two draws cannot change them; only the
  drawn index leaves the device.

Threading: a map belongs to the thread that loaded it.
"""

import json
import math
from collections import Counter
from pathlib import Path

import mlx.core as mx
import mlx.nn as nn

GROUP = 64


def tensors(root):
    """Every `*.safetensors` file of the folder in sorted name order, merged (a later file wins a name)."""
    files = sorted(Path(root).glob("*.safetensors"))
    if not files:
        raise FileNotFoundError(f"No safetensors in {root}")
    merged = {}
    for path in files:
        merged.update(mx.load(str(path)))
    return merged


def read_config(folder):
    """The folder's `config.json`."""
    with open(Path(folder) / "config.json", encoding="utf-8") as handle:
        return json.load(handle)


def fold_weight_norm(values):
    """The weights with every weight-normalised pair (`weight_g`, `weight_v`) folded into one `weight`."""
    folded = {}
    for name, value in values.items():
        if name.endswith("weight_g"):
            continue
        if name.endswith("weight_v"):
            g = values[name[:-1] + "g"]
            norm = mx.sqrt((value * value).sum(axis=tuple(range(1, value.ndim)), keepdims=True))
            folded[name[:-len("_v")]] = value * g / norm
        else:
            folded[name] = value
    return folded


def sinusoid(time, width=256, period=10000):
    """Rows [cos(t·f), sin(t·f)] with f = exp(-2 ln(period) · k / width), k < width / 2, float32."""
    k = mx.arange(width // 2, dtype=mx.float32)
    frequencies = mx.exp(-2 * math.log(period) * k / width)
    angles = mx.array(time).astype(mx.float32)[..., None] * frequencies
    return mx.concatenate([mx.cos(angles), mx.sin(angles)], axis=-1)


def attend(q, k, v, mask=None, scale=None):
    """Attention of [batch, heads, length, dim] queries, returned as [batch, length, heads · dim]."""
    scale = q.shape[-1] ** -0.5 if scale is None else scale
    out = mx.fast.scaled_dot_product_attention(q, k, v, scale=scale, mask=mask)
    batch, heads, length, dim = out.shape
    return out.transpose(0, 2, 1, 3).reshape(batch, length, heads * dim)


def penalize_window(scores, history, penalty):
    """Each counted id's score times penalty^count when negative, else divided by it."""
    if not history or penalty == 1:
        return scores
    counts = Counter(int(index) for index in history if 0 <= int(index) < scores.shape[-1])
    if not counts:
        return scores
    ids = mx.array(sorted(counts), mx.int32)
    factor = mx.array([float(penalty) ** counts[i] for i in sorted(counts)], mx.float32)
    picked = scores[ids].astype(mx.float32)
    changed = mx.where(picked < 0, picked * factor, picked / factor)
    out = scores.astype(mx.float32)
    out[ids] = changed
    return out


class Weights:
    def __init__(self, values):
        self.w = dict(values)
        self.quantized = {}

    def quantize(self, bits, eligible):
        if bits == 16:
            return
        if bits not in (4, 8):
            raise ValueError("Expected 4, 8 or 16 bits")
        for name in sorted(self.w):
            if not name.endswith(".weight") or self.w[name].ndim != 2 or not eligible(name):
                continue
            packed, scales, biases = mx.quantize(self.w.pop(name), GROUP, bits)
            mx.eval(packed, scales, biases)
            self.quantized[name[:-len(".weight")]] = (bits, packed, scales, biases)

    def linear(self, name, x):
        if name in self.quantized:
            bits, packed, scales, biases = self.quantized[name]
            y = mx.quantized_matmul(x, packed, scales, biases, transpose=True, group_size=GROUP, bits=bits)
        else:
            y = x @ self.w[f"{name}.weight"].T
        bias = self.w.get(f"{name}.bias")
        return y if bias is None else y + bias

    def norm(self, name, x, eps=1e-6):
        return mx.fast.rms_norm(x, self.w[f"{name}.weight"], eps)

    def mlp(self, name, x):
        gate = nn.silu(self.linear(f"{name}.gate_proj", x))
        return self.linear(f"{name}.down_proj", gate * self.linear(f"{name}.up_proj", x))

    def attention(self, name, x, *, context=None, dim=128, base=1e6, mask=None, previous=None, cache=None,
                  incremental=None):
        source = x if context is None else context
        batch, length, _ = x.shape

        def heads(projection, rows):
            return self.linear(f"{name}.{projection}", rows).reshape(batch, rows.shape[1], -1, dim).transpose(0, 2, 1, 3)

        q, k, v = heads("q_proj", x), heads("k_proj", source), heads("v_proj", source)
        if f"{name}.q_norm.weight" in self.w:
            q, k = self.norm(f"{name}.q_norm", q), self.norm(f"{name}.k_norm", k)
        if base:
            if previous is not None:
                offset = previous[0].shape[2]
            elif incremental is not None:
                offset = incremental.offset
            else:
                offset = 0
            q = mx.fast.rope(q, dim, traditional=False, base=base, scale=1.0, offset=offset)
            k = mx.fast.rope(k, dim, traditional=False, base=base, scale=1.0, offset=offset)
        if incremental is not None:
            k, v = incremental.update_and_fetch(k, v)
        elif previous is not None:
            k = mx.concatenate([previous[0], k], axis=2)
            v = mx.concatenate([previous[1], v], axis=2)
        if cache is not None:
            cache.append((k, v))
        return self.linear(f"{name}.o_proj", attend(q, k, v, mask))


class Qwen(Weights):
    """The causal Qwen tower of a folder (config.json, safetensors), its layers optionally quantised."""

    def __init__(self, root, bits=16):
        config = read_config(root)
        super().__init__(tensors(root))
        self.depth = int(config["num_hidden_layers"])
        self.base = float(config.get("rope_theta", 1e6))
        self.eps = float(config.get("rms_norm_eps", 1e-6))
        self.prefix = "model." if "model.embed_tokens.weight" in self.w else ""
        self.dim = int(config.get("head_dim") or config["hidden_size"] // config["num_attention_heads"])
        self.quantize_ar(bits)

    def quantize_ar(self, bits):
        """The autoregressive layers only: YuE2's non-autoregressive ones stay BF16."""
        def eligible(name):
            return (".layers." in f".{name}" or name == "lm_head.weight") and ".nar_" not in name
        self.quantize(bits, eligible)

    def forward(self, ids, incremental=None):
        """ids [batch, length] -> the final-normed hidden states (and each layer's (k, v) without caches)."""
        p = self.prefix
        x = self.w[f"{p}embed_tokens.weight"][ids]
        mask = "causal" if ids.shape[1] > 1 else None
        kept = []
        for index in range(self.depth):
            name = f"{p}layers.{index}"
            fresh = []
            x = x + self.attention(f"{name}.self_attn", self.norm(f"{name}.input_layernorm", x, self.eps),
                                   dim=self.dim, base=self.base, mask=mask, cache=fresh,
                                   incremental=incremental[index] if incremental is not None else None)
            x = x + self.mlp(f"{name}.mlp", self.norm(f"{name}.post_attention_layernorm", x, self.eps))
            kept.append(fresh[0])
        x = self.norm(f"{p}norm", x, self.eps)
        return x if incremental is not None else (x, kept)

    def _head(self, hidden):
        if "lm_head" in self.quantized or "lm_head.weight" in self.w:
            return self.linear("lm_head", hidden)
        return hidden @ self.w[f"{self.prefix}embed_tokens.weight"].T

    def sample(self, prompt, allowed, count, seed, settings, cancelled, *, stop=None, minimum=0, negative=None,
               guidance=1.0):
        """Yields up to `count` ids of the contiguous range `allowed`; a drawn `stop` (from step `minimum`) ends it."""
        import numpy as np
        from mlx_lm.models.cache import KVCache

        from ..whole_song import Interrupted

        generator = np.random.default_rng(seed)
        first, width = allowed.start, len(allowed)
        caches = [KVCache() for _ in range(self.depth)]
        negative_caches = [KVCache() for _ in range(self.depth)] if negative is not None else None
        temperature = float(settings.get("temperature", 1.0))
        top_k = settings.get("top_k")
        top_p = float(settings.get("top_p", 1.0))
        penalty = float(settings.get("repetition_penalty", 1.0))
        window = settings.get("penalty_window")
        drawn, new = [], list(prompt)
        for step in range(count):
            if cancelled():
                raise Interrupted()
            positive = self._head(self.forward(mx.array([new], mx.int32), caches)[:, -1])[0]
            with_stop = stop is not None and step >= minimum
            scores = self._columns(positive, first, width, stop if with_stop else None)
            if negative is not None:
                fed = negative if step == 0 else new
                unguided = self._head(self.forward(mx.array([fed], mx.int32), negative_caches)[:, -1])[0]
                rejected = self._columns(unguided, first, width, stop if with_stop else None)
                scores = rejected + guidance * (scores - rejected)
            if drawn and penalty != 1:
                recent = drawn if window is None else drawn[-int(window):] if int(window) else []
                scores = penalize_window(scores, [token - first for token in recent], penalty)
            index = self._draw(scores, top_k, top_p, temperature, generator)
            if with_stop and index == width:
                return
            token = index + first
            drawn.append(token)
            new = [token]
            yield token

    @staticmethod
    def _columns(logits, first, width, stop):
        scores = logits[first:first + width].astype(mx.float32)
        if stop is not None:
            scores = mx.concatenate([scores, logits[stop:stop + 1].astype(mx.float32)])
        return scores

    @staticmethod
    def _draw(scores, top_k, top_p, temperature, generator):
        size = scores.shape[0]
        if top_k and top_k < size:
            threshold = mx.sort(scores)[size - top_k]
            # ties at the threshold all stay
            scores = mx.where(scores >= threshold, scores, -math.inf)
        order = mx.argsort(-scores)
        probabilities = mx.softmax(scores[order] / temperature, precise=True)
        cumulative = mx.cumsum(probabilities)
        cutoff = min(int((cumulative <= top_p).sum().item()), size - 1)
        u = generator.random()
        position = min(int((cumulative <= u * cumulative[cutoff]).sum().item()), cutoff)
        return int(order[position].item())
