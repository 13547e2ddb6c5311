"""Orvane 1.0 on MLX: `Pipeline` renders a song with the release's networks on the Apple GPU.

The networks are read as released, by name (`Layers` computes them from
weight maps): the UMT5 text encoder (`Text`), the DiT with its lyric
encoder (`Transformer`: `lyrics`, `condition`, `velocity`), the
autoencoder's decoder to mel spectrograms (`TonarchAE`) and the vocoder
(`Vocoder`, weight normalisation folded at load). The constants, the lyric
ids, which steps run guided and the resampling are the PyTorch adapter's.

Conditions have two rows, the second the same caption and lyrics with its
attention softened (`weaken`: the queries of text layers 8 and 9, lyric
layers 4 and 5 and DiT blocks 15-19 times 0.01). A song: NumPy noise from
its seed, the flow's steps (the middle half guided, both rows combined by
the momentum projection `apg`), the mel spectrograms, the vocoder in tiles
of 448 mel frames, and the resampling to 48 kHz.

Threading: all MLX work runs on the adapter's owner thread (`MetalOwner`).
"""

import math
from pathlib import Path

import mlx.core as mx
import mlx.nn as nn
import numpy as np

from ..mlx import device_name
from ..mlx.weights import Weights, fold_weight_norm, read_config, sinusoid, tensors
from ..whole_song import Interrupted, WholeSong
from . import GUIDANCE, MODEL, OMEGA, STEPS, VOCABULARY, frames, guidance_active, lyrics_ids, resample

TEXT_TOKENS = 256
SPEAKER_WIDTH = 512
WEAKENED = 0.01
TEXT_WEAKENED = (8, 9)
LYRIC_WEAKENED = (4, 5)
DIT_WEAKENED = range(15, 20)
TILE, CONTEXT, HOP = 448, 32, 512
SCALE, SHIFT = 0.1786, 1.9091
SHIFT_STEPS = 3.0
TRAIN_STEPS = 1000
CACHE_BYTES = 2 * 2 ** 30
HIDDEN = -1e30


def weaken(q):
    """Queries [rows, ...] with every row after the first times 0.01 (a single row is left as it is)."""
    if q.shape[0] < 2:
        return q
    return mx.concatenate([q[:1], q[1:] * WEAKENED], axis=0)


def rotate(x, base, offset=0):
    """Rotary positions over the last axis of x [batch, heads, length, dim] (halves, not interleaved), in float32."""
    return mx.fast.rope(x.astype(mx.float32), x.shape[-1], traditional=False, base=base, scale=1.0,
                        offset=offset).astype(x.dtype)


def linear_attention(q, k, v):
    """ReLU-kernel attention of [batch, heads, length, dim] rows; the value's column of ones gives the normaliser."""
    v = mx.concatenate([v.astype(mx.float32), mx.ones(v.shape[:-1] + (1,), mx.float32)], axis=-1)
    h = q.astype(mx.float32) @ (mx.swapaxes(k.astype(mx.float32), -1, -2) @ v)
    return h[..., :-1] / (h[..., -1:] + 1e-15)


def apg(positive, negative, momentum, scale):
    """(guided velocity, new momentum) by the momentum projection over (rows, frames) of each channel."""
    axes = (-2, -1)
    difference = (positive - negative).astype(mx.float32)
    if momentum is not None:
        difference = difference - 0.75 * momentum
    norm = mx.sqrt((difference * difference).sum(axis=axes, keepdims=True))
    delta = difference * (2.5 / mx.maximum(norm, 2.5))
    base = positive.astype(mx.float32)
    unit = base / mx.maximum(mx.sqrt((base * base).sum(axis=axes, keepdims=True)), 1e-12)
    delta = delta - (delta * unit).sum(axis=axes, keepdims=True) * unit
    return (base + (scale - 1) * delta).astype(positive.dtype), difference


def _gelu_tanh(x):
    return 0.5 * x * (1 + mx.tanh(math.sqrt(2 / math.pi) * (x + 0.044715 * x * x * x)))


def _masked_softmax(scores, hidden):
    # hidden keys weigh nothing, and a row that sees nothing gets zero weights rather than a softmax over nothing
    weights = mx.softmax(mx.where(hidden, HIDDEN, scores.astype(mx.float32)), axis=-1)
    return mx.where(hidden, 0.0, weights)


class Layers(Weights):
    """`Weights` with layer norms and convolutions of released (channels-first) weights on channels-last inputs."""

    def layer_norm(self, p, x, eps=1e-6):
        return mx.fast.layer_norm(x, self.w[f"{p}.weight"], self.w[f"{p}.bias"], eps)

    def conv(self, p, x, dilation=1, stride=1, groups=1, padding=None):
        """A 1-D convolution of x [batch, length, channels] by the released weight [out, in / groups, kernel]."""
        weight = self.w[f"{p}.weight"].swapaxes(1, 2)
        if padding is None:
            padding = dilation * (weight.shape[1] - 1) // 2
        y = mx.conv1d(x, weight, stride=stride, padding=padding, dilation=dilation, groups=groups)
        bias = self.w.get(f"{p}.bias")
        return y if bias is None else y + bias

    def conv2d(self, p, x):
        """A 3x3 convolution of x [batch, height, width, channels] with padding 1."""
        y = mx.conv2d(x, self.w[f"{p}.weight"].transpose(0, 2, 3, 1), padding=1)
        bias = self.w.get(f"{p}.bias")
        return y if bias is None else y + bias


class Text(Layers):
    """The UMT5 encoder: per layer a relative-position bias of its own, scale-only RMS norms, gated GELU."""

    def __init__(self, folder):
        config = read_config(folder)
        super().__init__({name: value.astype(mx.bfloat16) for name, value in tensors(folder).items()})
        self.heads, self.depth = int(config["num_heads"]), int(config["num_layers"])
        self.buckets = int(config.get("relative_attention_num_buckets", 32))
        self.distance = int(config.get("relative_attention_max_distance", 128))
        self.eps = float(config.get("layer_norm_epsilon", 1e-6))

    def bucket(self, length):
        """[length, length] buckets of key position minus query position: exact near, logarithmic far."""
        relative = np.arange(length)[None, :] - np.arange(length)[:, None]
        half = self.buckets // 2
        exact = half // 2
        distance = np.abs(relative)
        with np.errstate(divide="ignore"):
            far = exact + (np.log(distance / exact + 1e-6) / math.log(self.distance / exact) * (half - exact))
        far = np.minimum(np.trunc(far).astype(np.int64), half - 1)
        return (relative > 0) * half + np.where(distance < exact, distance, far)

    def __call__(self, ids):
        # ids [rows, tokens] (every token real) -> [rows, tokens, d_model]
        x = self.w["shared.weight"][ids]
        rows, length, _ = x.shape
        buckets = mx.array(self.bucket(length), mx.int32)
        for index in range(self.depth):
            p = f"encoder.block.{index}.layer"
            h = self.norm(f"{p}.0.layer_norm", x, self.eps)
            q = self.linear(f"{p}.0.SelfAttention.q", h)
            if index in TEXT_WEAKENED:
                q = weaken(q)
            q, k, v = (t.reshape(rows, length, self.heads, -1).transpose(0, 2, 1, 3)
                       for t in (q, self.linear(f"{p}.0.SelfAttention.k", h), self.linear(f"{p}.0.SelfAttention.v", h)))
            bias = self.w[f"{p}.0.SelfAttention.relative_attention_bias.weight"][buckets].transpose(2, 0, 1)[None]
            scores = (q.astype(mx.float32) @ mx.swapaxes(k.astype(mx.float32), -1, -2)) + bias.astype(mx.float32)
            out = (mx.softmax(scores, axis=-1) @ v.astype(mx.float32)).transpose(0, 2, 1, 3).reshape(rows, length, -1)
            x = x + self.linear(f"{p}.0.SelfAttention.o", out.astype(x.dtype))
            h = self.norm(f"{p}.1.layer_norm", x, self.eps)
            gate = _gelu_tanh(self.linear(f"{p}.1.DenseReluDense.wi_0", h))
            x = x + self.linear(f"{p}.1.DenseReluDense.wo", gate * self.linear(f"{p}.1.DenseReluDense.wi_1", h))
        return self.norm("encoder.final_layer_norm", x, self.eps)


class Transformer(Layers):
    """The linear-attention DiT with its relative-position lyric encoder."""

    def __init__(self, folder):
        from ..mlx import lora

        config = read_config(folder)
        super().__init__({name: value.astype(mx.bfloat16) for name, value in tensors(folder).items()})
        lora.merge(MODEL, self)
        self.heads = int(config["num_attention_heads"])
        self.head_dim = int(config["attention_head_dim"])
        self.base = float(config.get("rope_theta", 1e6))
        self.depth = int(config["num_layers"])
        self.lyric_heads = int(config.get("lyric_attention_heads", 16))
        self.lyric_depth = int(config.get("lyric_num_blocks", 6))
        self.patch = tuple(config.get("patch_size") or (16, 1))
        self.out_channels = int(config.get("out_channels", 8))
        mx.eval(self.w)

    # lyrics

    def _positions(self, length, width):
        """Sinusoids of the offsets length − 1 down to −(length − 1), (sin, cos) interleaved: [2 · length − 1, width]."""
        offsets = np.arange(length - 1, -length, -1, dtype=np.float32)[:, None]
        rates = np.exp(np.arange(0, width, 2, dtype=np.float32) * -(math.log(10000.0) / width))
        table = np.zeros((len(offsets), width), np.float32)
        table[:, 0::2], table[:, 1::2] = np.sin(offsets * rates), np.cos(offsets * rates)
        return mx.array(table)

    def _relative_attention(self, p, x, mask, positions, weakened):
        rows, length, width = x.shape
        heads = self.lyric_heads

        def split(t):
            return t.reshape(rows, length, heads, -1)

        q = self.linear(f"{p}.linear_q", x)
        q = split(weaken(q) if weakened else q)
        k, v = split(self.linear(f"{p}.linear_k", x)), split(self.linear(f"{p}.linear_v", x))
        pos = (positions @ self.w[f"{p}.linear_pos.weight"].T).reshape(-1, heads, width // heads).transpose(1, 0, 2)
        content = (q + self.w[f"{p}.pos_bias_u"]).transpose(0, 2, 1, 3) @ k.transpose(0, 2, 3, 1)
        by_offset = (q + self.w[f"{p}.pos_bias_v"]).transpose(0, 2, 1, 3) @ mx.swapaxes(pos, -1, -2)[None]
        # column length − 1 − i + j of query i holds the offset i − j
        index = length - 1 - np.arange(length)[:, None] + np.arange(length)[None, :]
        by_offset = mx.take_along_axis(by_offset, mx.broadcast_to(mx.array(index, mx.int32), by_offset.shape[:2] +
                                                                  (length, length)), axis=-1)
        scores = (content + by_offset) / math.sqrt(width // heads)
        weights = _masked_softmax(scores, (mask == 0)[:, None, None, :])
        h = (weights @ v.transpose(0, 2, 1, 3).astype(mx.float32)).transpose(0, 2, 1, 3).reshape(rows, length, -1)
        return self.linear(f"{p}.linear_out", h.astype(x.dtype))

    def lyrics(self, ids, mask):
        """The lyric encoder's states [rows, length, lyric width] of lyric ids [rows, length]."""
        x = self.w["lyric_embs.weight"][ids]
        x = self.layer_norm("lyric_encoder.embed.out.1", self.linear("lyric_encoder.embed.out.0", x), 1e-5)
        x = x * math.sqrt(x.shape[-1])
        positions = self._positions(x.shape[1], x.shape[-1])
        for index in range(self.lyric_depth):
            p = f"lyric_encoder.encoders.{index}"
            x = x + self._relative_attention(f"{p}.self_attn", self.layer_norm(f"{p}.norm_mha", x, 1e-5), mask,
                                             positions, index in LYRIC_WEAKENED)
            h = self.layer_norm(f"{p}.norm_ff", x, 1e-5)
            x = x + self.linear(f"{p}.feed_forward.w_2", nn.silu(self.linear(f"{p}.feed_forward.w_1", h)))
        return self.layer_norm("lyric_encoder.after_norm", x, 1e-5)

    def condition(self, text, text_mask, speaker, ids, lyric_mask):
        """(encoder sequence [rows, 1 + text + lyrics, inner], its mask) of the conditions."""
        token = self.linear("speaker_embedder", speaker)[:, None]
        genre = self.linear("genre_embedder", text)
        lyric = self.linear("lyric_proj", self.lyrics(ids, lyric_mask))
        ones = mx.ones((speaker.shape[0], 1), mx.int32)
        return (mx.concatenate([token, genre, lyric], axis=1),
                mx.concatenate([ones, text_mask.astype(mx.int32), lyric_mask.astype(mx.int32)], axis=1))

    # the flow

    def _patches(self, latent):
        """latent [rows, 8, 16, frames] -> one token a frame [rows, frames, inner]."""
        rows, channels, height, count = latent.shape
        weight = self.w["proj_in.early_conv_layers.0.weight"]
        x = latent.transpose(0, 3, 1, 2).reshape(rows, count, channels * height)
        x = x @ weight.reshape(weight.shape[0], -1).T + self.w["proj_in.early_conv_layers.0.bias"]
        groups = x.reshape(rows, count, 32, -1).astype(mx.float32)
        mean = groups.mean(axis=(1, 3), keepdims=True)
        variance = ((groups - mean) ** 2).mean(axis=(1, 3), keepdims=True)
        x = ((groups - mean) * mx.rsqrt(variance + 1e-6)).reshape(x.shape).astype(x.dtype)
        x = x * self.w["proj_in.early_conv_layers.1.weight"] + self.w["proj_in.early_conv_layers.1.bias"]
        out = self.w["proj_in.early_conv_layers.2.weight"]
        return x @ out.reshape(out.shape[0], -1).T + self.w["proj_in.early_conv_layers.2.bias"]

    def _heads(self, x):
        rows, length, _ = x.shape
        return x.reshape(rows, length, self.heads, -1).transpose(0, 2, 1, 3)

    def _merge(self, p, h, dtype):
        rows, _, length, _ = h.shape
        return self.linear(f"{p}.to_out.0", h.transpose(0, 2, 1, 3).reshape(rows, length, -1).astype(dtype))

    def _block(self, index, x, mask, encoder, cross_mask, modulation):
        p = f"transformer_blocks.{index}"
        weakened = index in DIT_WEAKENED
        rows = x.shape[0]
        parts = self.w[f"{p}.scale_shift_table"][None] + modulation.reshape(rows, 6, -1)
        shift_a, scale_a, gate_a, shift_f, scale_f, gate_f = (parts[:, k:k + 1] for k in range(6))
        h = _rms(x) * (1 + scale_a) + shift_a
        keep = mask[:, :, None].astype(x.dtype)
        q = self.linear(f"{p}.attn.to_q", h)
        q = (weaken(q) if weakened else q) * keep
        k, v = self.linear(f"{p}.attn.to_k", h) * keep, self.linear(f"{p}.attn.to_v", h) * keep
        q, k = rotate(nn.relu(self._heads(q)), self.base), rotate(nn.relu(self._heads(k)), self.base)
        x = x + gate_a * self._merge(f"{p}.attn", linear_attention(q, k, self._heads(v)), x.dtype)
        q = self.linear(f"{p}.cross_attn.to_q", x)
        q = rotate(self._heads(weaken(q) if weakened else q), self.base)
        k = rotate(self._heads(self.linear(f"{p}.cross_attn.to_k", encoder)), self.base)
        v = self._heads(self.linear(f"{p}.cross_attn.to_v", encoder))
        scores = (q.astype(mx.float32) @ mx.swapaxes(k.astype(mx.float32), -1, -2)) / math.sqrt(q.shape[-1])
        weights = _masked_softmax(scores, ~cross_mask[:, None])
        x = x + self._merge(f"{p}.cross_attn", weights @ v.astype(mx.float32), x.dtype)
        h = _rms(x) * (1 + scale_f) + shift_f
        h = nn.silu(self.conv(f"{p}.ff.inverted_conv", h))
        h = self.conv(f"{p}.ff.depth_conv", h, groups=h.shape[-1])
        value, gate = mx.split(h, 2, axis=-1)
        return x + gate_f * self.conv(f"{p}.ff.point_conv", value * nn.silu(gate))

    def velocity(self, latent, frame_mask, encoder, encoder_mask, timestep, length):
        """The velocity [rows, 8, 16, length] of latent [rows, 8, 16, frames] at `timestep` (0 to 1,000)."""
        x = self._patches(latent)
        rows, count, _ = x.shape
        mask = frame_mask[:, :count].astype(mx.bool_)
        temb = self.linear("timestep_embedder.linear_2", nn.silu(self.linear(
            "timestep_embedder.linear_1", sinusoid(timestep, 256).astype(x.dtype))))
        modulation = self.linear("t_block.1", nn.silu(temb))
        cross_mask = mask[:, :, None] & encoder_mask.astype(mx.bool_)[:, None, :]
        for index in range(self.depth):
            x = self._block(index, x, mask, encoder, cross_mask, modulation)
        parts = self.w["final_layer.scale_shift_table"][None] + temb[:, None]
        x = self.linear("final_layer.linear", _rms(x) * (1 + parts[:, 1:2]) + parts[:, 0:1])
        height, width = self.patch
        x = x.reshape(rows, count, height, width, self.out_channels).transpose(0, 4, 2, 1, 3)
        x = x.reshape(rows, self.out_channels, height, count * width)
        if x.shape[-1] < length:
            return mx.pad(x, [(0, 0), (0, 0), (0, 0), (0, length - x.shape[-1])])
        return x[..., :length]


def _rms(x, eps=1e-6):
    return x * mx.rsqrt((x.astype(mx.float32) ** 2).mean(-1, keepdims=True) + eps).astype(x.dtype)


class TonarchAE(Layers):
    """The autoencoder's decoder (float32): latent [1, 8, 16, frames] -> mel spectrograms [2, 128, 8 · frames]."""

    def __init__(self, folder):
        super().__init__({name: value.astype(mx.float32) for name, value in tensors(folder).items()
                          if name.startswith("decoder.")})
        self.blocks = len({name.split(".")[2] for name in self.w if name.startswith("decoder.up_blocks.")})
        mx.eval(self.w)

    def _channel_norm(self, p, x):
        return x * mx.rsqrt((x * x).mean(-1, keepdims=True) + 1e-6) * self.w[f"{p}.weight"]

    def __call__(self, latent):
        x = (latent.astype(mx.float32) / SCALE - SHIFT).transpose(0, 2, 3, 1)
        x = self.conv2d("decoder.conv_in", x)
        for index in range(self.blocks):
            p = f"decoder.up_blocks.{index}"
            x = x + self.conv2d(f"{p}.conv2", nn.silu(self.conv2d(f"{p}.conv1", self._channel_norm(f"{p}.norm", x))))
            x = _pixel_shuffle(self.conv2d(f"{p}.upsample", x))
            mx.eval(x)
        x = self.conv2d("decoder.conv_out", nn.silu(self._channel_norm("decoder.norm_out", x)))
        decoded = x.transpose(0, 3, 1, 2)
        return ((decoded * 0.5 + 0.5) * 14 - 11)[0]


def _pixel_shuffle(x):
    """[batch, height, width, 4 · channels] -> [batch, 2 · height, 2 · width, channels] (channel c · 4 + i · 2 + j)."""
    batch, height, width, channels = x.shape
    x = x.reshape(batch, height, width, channels // 4, 2, 2).transpose(0, 1, 4, 2, 5, 3)
    return x.reshape(batch, 2 * height, 2 * width, channels // 4)


class Vocoder(Layers):
    """ConvNeXt encoder and HiFi-GAN generator: mel [rows, frames, 128] -> waveform [rows, frames · 512]."""

    def __init__(self, folder):
        self.config = read_config(folder)
        super().__init__(fold_weight_norm({name: value.astype(mx.float32) for name, value in tensors(folder).items()}))
        mx.eval(self.w)

    def _stem(self, x):
        kernel = self.w["backbone.stem.0.weight"].shape[-1]
        # replicate padding: the edge frames repeated
        edge = kernel // 2
        x = mx.concatenate([mx.repeat(x[:, :1], edge, axis=1), x, mx.repeat(x[:, -1:], edge, axis=1)], axis=1)
        return self.layer_norm("backbone.stem.1", self.conv("backbone.stem.0", x, padding=0))

    def _block(self, p, x):
        h = self.layer_norm(f"{p}.norm", self.conv(f"{p}.dwconv", x, groups=x.shape[-1]))
        h = self.linear(f"{p}.pwconv2", nn.gelu(self.linear(f"{p}.pwconv1", h)))
        return x + self.w[f"{p}.gamma"] * h

    def backbone(self, mel):
        config = self.config
        x = self._stem(mel)
        for stage, depth in enumerate(config["depths"]):
            if stage:
                x = self.conv(f"backbone.downsample_layers.{stage - 1}.1",
                              self.layer_norm(f"backbone.downsample_layers.{stage - 1}.0", x))
            for index in range(depth):
                x = self._block(f"backbone.stages.{stage}.{index}", x)
        return self.layer_norm("backbone.norm", x)

    def _up(self, p, x, rate):
        weight = self.w[f"{p}.weight"]
        kernel = weight.shape[-1]
        y = mx.conv_transpose1d(x, weight.transpose(1, 2, 0), stride=rate, padding=(kernel - rate) // 2)
        return y + self.w[f"{p}.bias"]

    def head(self, x):
        config = self.config
        x = self.conv("head.conv_pre", x)
        kernels = len(config["resblock_kernel_sizes"])
        for stage, rate in enumerate(config["upsample_rates"]):
            x = self._up(f"head.ups.{stage}", nn.silu(x), rate)
            total = None
            for block, dilations in enumerate(config["resblock_dilation_sizes"]):
                p = f"head.resblocks.{stage * kernels + block}"
                y = x
                for step, dilation in enumerate(dilations):
                    y = y + self.conv(f"{p}.convs2.{step}", nn.silu(self.conv(f"{p}.convs1.{step}", nn.silu(y),
                                                                             dilation=dilation)))
                total = y if total is None else total + y
            x = total / kernels
            mx.eval(x)
        return mx.tanh(self.conv("head.conv_post", nn.silu(x)))[..., 0]

    def __call__(self, mel):
        return self.head(self.backbone(mel))


class Pipeline(WholeSong):
    backend = "mlx"

    def __init__(self, args):
        self.device = device_name()
        from tokenizers import Tokenizer
        from transformers import AutoTokenizer

        mx.set_cache_limit(CACHE_BYTES)
        root = Path(args.models) / "orv10"
        self.tokenizer = AutoTokenizer.from_pretrained(str(root / "umt5-base"), local_files_only=True)
        self.text = Text(root / "umt5-base")
        self.lyric_tokenizer = Tokenizer.from_file(str(VOCABULARY))
        self.dit = Transformer(root / "orvane_transformer")
        if self.lyric_tokenizer.get_vocab_size(with_added_tokens=True) != self.dit.w["lyric_embs.weight"].shape[0]:
            raise ValueError("Orvane 1.0 lyrics vocabulary does not match the DiT checkpoint")
        self.autoencoder = TonarchAE(root / "tonarch_ae_f8c8")
        self.vocoder = Vocoder(root / "music_vocoder")
        mx.clear_cache()

    def close(self):
        self.text = self.dit = self.autoencoder = self.vocoder = None
        mx.clear_cache()

    def conditions(self, options):
        """(encoder states, encoder mask) of two identical rows, the second weakened."""
        caption = self.tokenizer.encode(options.get("caption") or "")[:TEXT_TOKENS]
        ids = mx.array([caption] * 2, mx.int32)
        text = self.text(ids)
        lyrics = options.get("lyrics") or ""
        lyric = mx.array([lyrics_ids(self.lyric_tokenizer, lyrics)] * 2, mx.int32)
        lyric_mask = mx.full(lyric.shape, 1 if lyrics.strip() else 0, mx.int32)
        speaker = mx.zeros((2, SPEAKER_WIDTH), mx.bfloat16)
        states, mask = self.dit.condition(text, mx.ones(ids.shape, mx.int32), speaker, lyric, lyric_mask)
        mx.eval(states, mask)
        return states, mask

    def sigmas(self, steps):
        """The flow's grid from 1 down to 1 / steps, shifted by 3, then 0."""
        grid = np.linspace(1.0, 1.0 / steps, steps, dtype=np.float32)
        shifted = SHIFT_STEPS * grid / (1 + (SHIFT_STEPS - 1) * grid)
        return np.concatenate([shifted, [0.0]]).astype(np.float32)

    def generate(self, session):
        """The denoised latent [1, 8, 16, frames] of the song."""
        options = session.options
        count = frames(options["duration"])
        drawn = np.random.default_rng(int(options["seed"])).standard_normal((1, count, 16, 8)).astype(np.float32)
        latent = mx.array(drawn.transpose(0, 3, 2, 1)).astype(mx.bfloat16)
        frame_mask = mx.ones((2, count))
        encoder, encoder_mask = self.conditions(options)
        steps = int(options.get("steps") or STEPS)
        sigmas = self.sigmas(steps)
        momentum = None
        for i in range(steps):
            if session.cancelled.is_set():
                raise Interrupted()
            rows = 2 if guidance_active(i, steps) else 1
            timestep = mx.full((rows,), float(sigmas[i]) * TRAIN_STEPS)
            velocity = self.dit.velocity(mx.broadcast_to(latent, (rows,) + latent.shape[1:]), frame_mask[:rows],
                                         encoder[:rows], encoder_mask[:rows], timestep, count)
            if rows == 2:
                velocity, momentum = apg(velocity[:1], velocity[1:], momentum, float(options.get("cfg_scale") or
                                                                                    GUIDANCE))
            delta = velocity.astype(mx.float32) * float(sigmas[i + 1] - sigmas[i])
            latent = (latent.astype(mx.float32) + delta + (delta - delta.mean()) * (OMEGA - 1)).astype(mx.bfloat16)
            mx.eval(latent)
            session.dit_progress(i + 1, steps)
        return latent

    def vocode(self, mel, session):
        """The 44.1 kHz stereo [samples, 2] of mel [2, 128, frames], 448 frames a tile with 32 of context."""
        total = mel.shape[-1]
        bins = mel.transpose(0, 2, 1)
        pieces = []
        for start in range(0, total, TILE):
            if session.cancelled.is_set():
                raise Interrupted()
            left, right = max(0, start - CONTEXT), min(total, start + TILE + CONTEXT)
            waveform = self.vocoder(bins[:, left:right])
            keep = min(TILE, total - start) * HOP
            piece = waveform[:, (start - left) * HOP:(start - left) * HOP + keep]
            mx.eval(piece)
            pieces.append(piece)
        return np.array(mx.concatenate(pieces, axis=-1).T)

    def render(self, session):
        options = session.options
        session.emit("metadata", caption=options.get("caption") or "", duration=options["duration"])
        stereo = self.vocode(self.autoencoder(self.generate(session)), session)
        return resample(stereo, int(options["duration"]))
