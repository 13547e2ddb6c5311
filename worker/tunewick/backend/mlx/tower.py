"""`Tower`: a stack of Qwen3.5 hybrid decoder layers on MLX, shared by the DiT's backbone and its text encoders.

The layers are mlx-lm's, built from the configuration; the tower runs them
itself, so that it can reorder the sequence for the backbone's backward
scans and add the refiner. Its norms are zero-centred: input, post-attention
and final norms multiply by 1 + weight (float32, rounded back), and the
attention's query and key norms are replaced by `OffsetRMSNorm`, which does
the same. The gated delta net's own norm multiplies by its weight.

The backbone is bidirectional: full attention sees every valid position
(an additive mask of 0 before the end of the valid rows and -inf after), and
every odd-index delta-rule layer scans the valid part of the sequence
backwards. The encoders are causal and scan forwards. Rows after the valid
part never reach a valid row: attention masks them and both scans meet them
last.

Refiner (backbone layers 18-23): 16 learned key and value rows per layer
and a scale. The audio rows' queries (the attention's normed, rotated
query; the delta net's convolved query before its normalisation) attend to
them, and the scaled result is added to the mixer output of the valid audio
rows.
"""

import mlx.core as mx
import mlx.nn as nn
from mlx_lm.models import gated_delta
from mlx_lm.models.qwen3_5 import DecoderLayer, TextModelArgs

from ...dit_refiner import MISSING_REFINER
from ...timeline import WINDOW_FRAMES

GROUP = 64
REFINER_BLOCKS = range(18, 24)
REFINER_DEPTH = 24
REFINER_ROWS = 16
REFINER_NAMES = ("refiner_key", "refiner_value", "refiner_scale")
NOT_COVERED = "Refiner constants must cover exactly the six final Brevix DiT blocks"
NEEDS_AUDIO_START = "Refiner inference requires the native audio start position"
UNIT_EPS = 1e-6
# the device whose backbone takes the unpacked delta-rule kernel, where mlx-lm has it
UNPACKED_DEVICE = "Apple M5 Max"


class OffsetRMSNorm(nn.Module):
    """RMS norm with weight 1 + w, in float32, rounded back to the input's type."""

    def __init__(self, weight, eps):
        super().__init__()
        self.weight = weight
        self.eps = eps

    def __call__(self, x):
        return offset_norm(x, self.weight, self.eps)


def offset_norm(x, weight, eps):
    return mx.fast.rms_norm(x.astype(mx.float32), 1.0 + weight.astype(mx.float32), eps).astype(x.dtype)


def _stored(name, value):
    # MLX convolutions take their channels last: [channels, kernel, 1]
    if name.endswith("conv1d.weight") and value.ndim == 3:
        value = mx.swapaxes(value, 1, 2)
    return value.astype(mx.bfloat16)


def _quantisable(path, module):
    return isinstance(module, nn.Linear) and module.weight.shape[1] % GROUP == 0


def take_refiner(weights, config, bidirectional):
    """The refiner constants by layer, taken out of `weights` ("layers.N.*" names) and checked."""
    found = {}
    for name in [name for name in weights if name.rsplit(".", 1)[-1] in REFINER_NAMES]:
        parts = name.split(".")
        index = int(parts[1]) if len(parts) == 3 and parts[0] == "layers" and parts[1].isdigit() else -1
        found.setdefault(index, {})[parts[-1]] = weights.pop(name)
    if not found:
        if bidirectional:
            raise ValueError(MISSING_REFINER)
        return {}
    if not bidirectional or config.num_hidden_layers != REFINER_DEPTH or set(found) != set(REFINER_BLOCKS):
        raise ValueError(NOT_COVERED)
    width = config.hidden_size
    shaped = {}
    for index in REFINER_BLOCKS:
        constants = found[index]
        full = config.layer_types[index] == "full_attention"
        heads = config.num_attention_heads if full else config.linear_num_key_heads
        key, value, scale = (constants.get(name) for name in REFINER_NAMES)
        good = (key is not None and value is not None and scale is not None and width % heads == 0
                and all(t.dtype == mx.bfloat16 and t.shape == (REFINER_ROWS, width) for t in (key, value))
                and scale.dtype == mx.float32 and scale.shape == ())
        if not good:
            raise ValueError(f"Invalid shape or dtype of the refiner constants for layer {index}")

        def per_head(rows):
            # [16, width] -> [1, heads, 16, width / heads], once, whatever the song's length
            return rows.reshape(REFINER_ROWS, heads, width // heads).transpose(1, 0, 2)[None]

        shaped[index] = (per_head(key), per_head(value), scale)
    return shaped


def delta_kernel(backbone):
    """The delta-rule kernel of a tower: the unpacked one for the backbone on the device that has it."""
    unpacked = getattr(gated_delta, "gated_delta_kernel_unpacked", None)
    if backbone and unpacked is not None and mx.metal.is_available():
        if mx.metal.device_info().get("device_name") == UNPACKED_DEVICE:
            return unpacked, True
    return gated_delta.gated_delta_kernel, False


class Tower:
    """Layers from `config` with their weights ("layers.N.*"), the final norm's weight, the scan kind."""

    def __init__(self, config, weights, norm_weight, *, bidirectional, bits=16, compiled=True):
        self.config = TextModelArgs.from_dict(dict(config, model_type="qwen3_5"))
        self.bidirectional = bool(bidirectional)
        weights = dict(weights)
        self.refiner = take_refiner(weights, self.config, self.bidirectional)
        self.layers = []
        for index in range(self.config.num_hidden_layers):
            prefix = f"layers.{index}."
            layer = DecoderLayer(self.config, index)
            layer.load_weights([(name[len(prefix):], _stored(name, weights.pop(name)))
                                for name in [n for n in weights if n.startswith(prefix)]], strict=True)
            if not layer.is_linear:
                attention = layer.self_attn
                attention.q_norm = OffsetRMSNorm(attention.q_norm.weight, self.config.rms_norm_eps)
                attention.k_norm = OffsetRMSNorm(attention.k_norm.weight, self.config.rms_norm_eps)
            if bits < 16:
                nn.quantize(layer, GROUP, bits, class_predicate=_quantisable)
            self.layers.append(layer)
        if weights:
            raise ValueError(f"The DiT tower weights do not match the network: unexpected {sorted(weights)[:4]}")
        self.norm = norm_weight.astype(mx.bfloat16)
        self.eps = self.config.rms_norm_eps
        self.kernel, self.unpacked = delta_kernel(self.bidirectional)
        # every weight once, before compiling, so that a compiled forward never holds a copy per shape
        mx.eval([layer.parameters() for layer in self.layers], self.norm,
                [constant for constants in self.refiner.values() for constant in constants])
        self.forward = mx.compile(self._forward) if compiled else self._forward

    def _kernel_for(self, length):
        # the special kernel pays only on a whole window
        if self.unpacked and length < WINDOW_FRAMES:
            return gated_delta.gated_delta_kernel
        return self.kernel

    def _forward(self, x, attention, reverse=None, audio_start=None):
        """x [1, length, width]; `attention` the additive mask or "causal"; the output after the final norm."""
        if self.refiner and audio_start is None:
            raise ValueError(NEEDS_AUDIO_START)
        kernel = self._kernel_for(x.shape[1])
        for index, layer in enumerate(self.layers):
            h = offset_norm(x, layer.input_layernorm.weight, self.eps)
            constants = self.refiner.get(index)
            if not layer.is_linear:
                update = layer.self_attn(h, mask=attention)
                query = self._attention_query(layer.self_attn, h) if constants else None
            else:
                backwards = self.bidirectional and index % 2 == 1
                source = h[:, reverse] if backwards else h
                update, query = self._gdn(layer.linear_attn, source, kernel)
                if backwards:
                    # the reordering is its own inverse
                    update, query = update[:, reverse], query[:, :, reverse]
            if constants:
                update = self._refine(update, query, constants, attention, audio_start)
            x = x + update
            x = x + layer.mlp(offset_norm(x, layer.post_attention_layernorm.weight, self.eps))
        return offset_norm(x, self.norm, self.eps)

    @staticmethod
    def _attention_query(attention, h):
        batch, length, _ = h.shape
        both = attention.q_proj(h).reshape(batch, length, attention.num_attention_heads, 2 * attention.head_dim)
        query = attention.q_norm(both[..., :attention.head_dim]).transpose(0, 2, 1, 3)
        return attention.rope(query)

    def _gdn(self, mixer, h, kernel):
        """(output, refiner query [batch, key heads, length, key dim]) of one gated delta net."""
        batch, length, _ = h.shape
        taps = mixer.conv_kernel_size
        mixed = mx.pad(mixer.in_proj_qkv(h), [(0, 0), (taps - 1, 0), (0, 0)])
        mixed = nn.silu(mx.conv1d(mixed, mixer.conv1d.weight, groups=mixer.conv_dim))
        query = mixed[..., :mixer.key_dim]
        key = mixed[..., mixer.key_dim:2 * mixer.key_dim]
        value = mixed[..., 2 * mixer.key_dim:]
        q = query.reshape(batch, length, mixer.num_k_heads, mixer.head_k_dim)
        k = key.reshape(batch, length, mixer.num_k_heads, mixer.head_k_dim)
        v = value.reshape(batch, length, mixer.num_v_heads, mixer.head_v_dim)
        q = q.astype(mx.float32) * mx.rsqrt((q.astype(mx.float32) ** 2).sum(-1, keepdims=True) + UNIT_EPS)
        k = k.astype(mx.float32) * mx.rsqrt((k.astype(mx.float32) ** 2).sum(-1, keepdims=True) + UNIT_EPS)
        a = mixer.in_proj_a(h).astype(mx.float32)
        beta = mx.sigmoid(mixer.in_proj_b(h).astype(mx.float32))
        decay = mx.exp(-mx.exp(mixer.A_log.astype(mx.float32))
                       * nn.softplus(a + mixer.dt_bias.astype(mx.float32)))
        state = mx.zeros((batch, mixer.num_v_heads, mixer.head_v_dim, mixer.head_k_dim), mx.float32)
        out, _ = kernel(q * mixer.head_k_dim ** -0.5, k, v.astype(mx.float32), decay, beta, state)
        out = mx.fast.rms_norm(out.astype(h.dtype), None, self.eps) * mixer.norm.weight
        gate = mixer.in_proj_z(h).reshape(batch, length, mixer.num_v_heads, mixer.head_v_dim)
        out = (out * nn.silu(gate)).reshape(batch, length, mixer.value_dim)
        heads = query.reshape(batch, length, mixer.num_k_heads, mixer.head_k_dim).transpose(0, 2, 1, 3)
        return mixer.out_proj(out), heads

    @staticmethod
    def _refine(update, query, constants, attention, audio_start):
        keys, values, scale = constants
        audio = query[:, :, audio_start:]
        refined = mx.fast.scaled_dot_product_attention(audio, keys.astype(audio.dtype), values.astype(audio.dtype),
                                                       scale=audio.shape[-1] ** -0.5)
        batch, heads, rows, width = refined.shape
        refined = refined.transpose(0, 2, 1, 3).reshape(batch, rows, heads * width).astype(mx.float32) * scale
        if not isinstance(attention, str):
            # padding rows (mask -inf) keep the mixer output as it was
            refined = refined * mx.isfinite(attention.reshape(-1)[audio_start:])[None, :, None]
        tail = (update[:, audio_start:].astype(mx.float32) + refined).astype(update.dtype)
        return mx.concatenate([update[:, :audio_start], tail], axis=1)
