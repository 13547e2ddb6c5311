"""`TunewickBrevixAudioDecoder` on MLX: latents [frames, 128] at 25 Hz to 48 kHz stereo PCM.

The MLX form of the product's spectral decoder (the PyTorch one is its
twin and reads the same folder): a one-dimensional bottleneck, one shared
two-dimensional block, then per stereo channel seven residual upsampling
blocks and a 7x7 output convolution predicting the real and imaginary parts
of a 2048-bin spectrum, 4 spectrum frames per latent frame; the inverse
transform (`istft`) makes the waveform. Tensors are [batch, time,
frequency, channels].

Transposed convolutions never convolve inserted zeros: each output phase is
an ordinary convolution over the input (`_phases`), phases of equal padding
share one convolution, and the phases are laid out where they belong. The
blocks whose stride is along frequency only write their output interleaved
in one pass. On GPUs with the Metal tensor primitive (and FP16) the
convolutions run on `tensor_conv`'s layers, which also fold the bias, the
shortcut and the Snake activations into their stores.

Decoding runs in chunks of `chunk_frames` latent frames overlapping by
`chunk_overlap`; every sample belongs to exactly one chunk, so `iter_pcm`
yields pieces that never change while later chunks still decode.
"""

from pathlib import Path

import mlx.core as mx

from . import istft, tensor_conv
from .weights import read_config

LATENT = 128
START_BINS = 8
STRIDES = ((2, 2), (2, 2), (1, 2), (1, 2), (1, 4), (1, 2), (1, 2))
BLOCKS = ["pre_split_block"] + [f"decoder_stream.{index}" for index in range(len(STRIDES))]
# the device whose blocks are compiled one by one on whole chunks
COMPILED_DEVICE = "Apple M5 Max"

SNAKE_SOURCE = """
    uint i = thread_position_in_grid.x;
    if (i >= size) return;
    uint bin = (i / channels) % bins;
    float value = float(x[i]);
    float s = metal::sin(value * float(alpha[bin]));
    y[i] = metal::fma(float(inverse_beta[bin]) * s, s, value);
"""

INTERLEAVE_SOURCE = """
    uint i = thread_position_in_grid.x;
    if (i >= size) return;
    uint channel = i % channels;
    uint column = (i / channels) % (bins * stride);
    uint row = i / (channels * bins * stride);
    uint cell = column / stride;
    uint phase = column % stride;
    uint half_stride = stride / 2;
    uint source = ((row * bins + cell) * half_stride + phase % half_stride) * channels + channel;
    float value = phase < half_stride ? float(low[source]) : float(high[source]);
    y[i] = value + float(shortcut[(row * bins + cell) * channels + channel]);
"""

_kernels = {}


def _kernel(name, inputs, source):
    if name not in _kernels:
        _kernels[name] = mx.fast.metal_kernel(name=name, input_names=inputs, output_names=["y"], source=source)
    return _kernels[name]


def _phases(kernel, stride):
    """[(low, high, [(phase, taps in correlation order)])] of a transposed convolution along one axis.

    Padding (kernel - stride) / 2; output phase r meets the taps stride·j + c,
    (shift, first) = divmod(r + padding, stride); phases with equal padding
    (count - 1 - shift, shift) form one group, in phase order.
    """
    padding = (kernel - stride) // 2
    count = kernel // stride
    groups = {}
    for phase in range(stride):
        shift, first = divmod(phase + padding, stride)
        taps = [stride * (count - 1 - i) + first for i in range(count)]
        groups.setdefault((count - 1 - shift, shift), []).append((phase, taps))
    return [(low, high, members) for (low, high), members in groups.items()]


def snake_1d(x, alpha, inverse_beta):
    s = mx.sin(alpha * x)
    return x + inverse_beta * s * s


def snake_2d(x, alpha, inverse_beta):
    """Snake with one factor pair per frequency bin (axis 2), computed in float32."""
    if mx.metal.is_available():
        size = x.size
        (y,) = _kernel("snake_per_frequency", ["x", "alpha", "inverse_beta", "size", "channels", "bins"],
                       SNAKE_SOURCE)(inputs=[x, alpha, inverse_beta, size, x.shape[3], x.shape[2]],
                                     grid=(size, 1, 1), threadgroup=(256, 1, 1), output_shapes=[x.shape],
                                     output_dtypes=[x.dtype])
        return y
    values = x.astype(mx.float32)
    s = mx.sin(values * alpha.astype(mx.float32)[None, None, :, None])
    return (values + inverse_beta.astype(mx.float32)[None, None, :, None] * s * s).astype(x.dtype)


def interleave(low, high, shortcut):
    """[.., F, stride/2 · C] halves to [.., F · stride, C]: phases below stride/2 from `low`, plus the shortcut."""
    batch, time, bins, channels = shortcut.shape
    half = low.shape[-1] // channels
    if mx.metal.is_available():
        size = batch * time * bins * 2 * half * channels
        (y,) = _kernel("interleave_frequency_phases", ["low", "high", "shortcut", "size", "channels", "bins",
                                                       "stride"], INTERLEAVE_SOURCE)(
            inputs=[low, high, shortcut, size, channels, bins, 2 * half], grid=(size, 1, 1),
            threadgroup=(256, 1, 1), output_shapes=[(batch, time, bins * 2 * half, channels)],
            output_dtypes=[low.dtype])
        return y
    both = mx.concatenate([low.reshape(batch, time, bins, half, channels),
                           high.reshape(batch, time, bins, half, channels)], axis=3)
    return (both + shortcut[:, :, :, None]).reshape(batch, time, bins * 2 * half, channels)


class Block:
    """One residual upsampling block's weights, its phase convolutions and (optionally) its tensor layers."""

    def __init__(self, name, w, stride, dtype):
        self.name, self.stride = name, stride
        self.alpha, self.inverse_beta = w[f"{name}.act.alpha"], w[f"{name}.act.inverse_beta"]
        self.projection = w[f"{name}.projection.weight"]
        # a 1x1 map commutes with nearest upsampling: the shortcut and both biases at the input resolution
        self.shortcut_bias = w[f"{name}.projection.bias"] + w[f"{name}.transposed_conv.bias"]
        self.conv1, self.conv1_bias = w[f"{name}.conv1.weight"], w[f"{name}.conv1.bias"]
        transposed = w[f"{name}.transposed_conv.weight"]
        _, time_kernel, frequency_kernel, _ = transposed.shape
        st, sf = stride
        if st == 1 and sf > 1 and frequency_kernel != 2 * sf:
            raise ValueError(f"{name} needs a frequency kernel of {2 * sf}, not {frequency_kernel}")
        self.out = transposed.shape[0]
        self.groups = []  # (weight, (low time, low frequency), (high time, high frequency), [(a, b)])
        for low_t, high_t, time_members in _phases(time_kernel, st):
            for low_f, high_f, frequency_members in _phases(frequency_kernel, sf):
                parts, phases = [], []
                for a, time_taps in time_members:
                    for b, frequency_taps in frequency_members:
                        parts.append(transposed[:, time_taps][:, :, frequency_taps])
                        phases.append((a, b))
                self.groups.append((mx.concatenate(parts, axis=0).astype(dtype), (low_t, low_f), (high_t, high_f),
                                    phases))
        self.interleaved = st == 1 and sf > 1
        self.merged = st == 1
        self.tensor = None
        self.following = None

    def arrays(self):
        found = [self.alpha, self.inverse_beta, self.projection, self.shortcut_bias, self.conv1, self.conv1_bias]
        found += [group[0] for group in self.groups]
        for layer in (self.tensor or {}).values():
            for one in layer if isinstance(layer, list) else [layer]:
                found += one.arrays()
        return found

    def build_tensor_layers(self, following):
        """The fused tensor layers; `following` is the next block (its Snake is folded into this one's store)."""
        layers = {"projection": tensor_conv.TensorConv([(self.projection.reshape(self.out, 1, 1, -1), (0, 0))],
                                                       self.shortcut_bias),
                  "conv1": tensor_conv.TensorConv([(self.conv1, (1, 1))], self.conv1_bias, snake=True)}
        if self.merged:
            layers["merged"] = tensor_conv.TensorConv([(weight, low) for weight, low, _, _ in self.groups],
                                                      shortcut=True, snake_next=following is not None)
        else:
            layers["phases"] = [tensor_conv.TensorConv([(weight, low)]) for weight, low, _, _ in self.groups]
        self.tensor = layers
        self.following = following


class TunewickBrevixAudioDecoder:
    def __init__(self, assets, *, chunk_batch=1, dtype=mx.float16):
        folder = Path(assets)
        config = read_config(folder)
        self.width = int(config["width"])
        self.samples_per_latent = int(config.get("samples_per_latent", 1920))
        self.chunk_frames = int(config.get("chunk_frames", 128))
        self.chunk_overlap = int(config.get("chunk_overlap", 32))
        self.chunk_batch = int(chunk_batch)
        self.dtype = dtype
        w = {name: value.astype(dtype) for name, value in mx.load(str(folder / "weights.safetensors")).items()}
        self.w = w
        self.blocks = [Block(name, w, stride, dtype) for name, stride in zip(BLOCKS, ((1, 1),) + STRIDES)]
        self.use_tensor = dtype == mx.float16 and tensor_conv.available()
        if self.use_tensor:
            for block, following in zip(self.blocks, self.blocks[1:] + [None]):
                block.build_tensor_layers(following if block.merged else None)
            self.output_layer = tensor_conv.NarrowTensorConv(w["output_conv.weight"], w["output_conv.bias"], (3, 3))
        mx.eval([block.arrays() for block in self.blocks], list(w.values()),
                self.output_layer.arrays() if self.use_tensor else [])
        self.compiled = {}
        if (dtype == mx.float16 and self.chunk_batch == 1 and mx.metal.is_available()
                and mx.metal.device_info().get("device_name") == COMPILED_DEVICE):
            self.compiled = {block.name: mx.compile(self._plain_block) for block in self.blocks}

    # ---- the network

    def _bottleneck(self, latent):
        w, prefix = self.w, "bottleneck_block"
        h = snake_1d(latent, w[f"{prefix}.act.alpha"], w[f"{prefix}.act.inverse_beta"])
        h = h @ w[f"{prefix}.conv1.weight"].T + w[f"{prefix}.conv1.bias"]
        h = snake_1d(h, w[f"{prefix}.act2.alpha"], w[f"{prefix}.act2.inverse_beta"])
        h = h @ w[f"{prefix}.conv2.weight"].T + w[f"{prefix}.conv2.bias"]
        return h + latent @ w[f"{prefix}.shortcut.weight"].T + w[f"{prefix}.shortcut.bias"]

    @staticmethod
    def _arrange(outputs, shortcut, stride):
        """Phase outputs {(a, b): [B, T, F, C]} to [B, T·st, F·sf, C], output [t·st + a, f·sf + b] = phase (a, b) at (t, f)."""
        st, sf = stride
        rows = [mx.stack([outputs[(a, b)] for b in range(sf)], axis=3) for a in range(st)]
        batch, time, bins, _, channels = rows[0].shape
        full = mx.stack(rows, axis=2) + shortcut[:, :, None, :, None]
        return full.reshape(batch, time * st, bins * sf, channels)

    def _plain_block(self, block, x, staged=True):
        def done(value):
            if staged and not self.compiled:
                mx.eval(value)
            return value

        shortcut = done(x @ block.projection.T + block.shortcut_bias)
        h = done(snake_2d(x, block.alpha, block.inverse_beta))
        h = done(mx.conv2d(h, block.conv1, padding=1) + block.conv1_bias)
        h = done(snake_2d(h, block.alpha, block.inverse_beta))
        convolved = []
        for weight, low, high, phases in block.groups:
            convolved.append(done(mx.conv_general(h, weight, padding=(list(low), list(high)))))
        if block.interleaved:
            return done(interleave(convolved[0], convolved[1], shortcut))
        outputs = {}
        for (weight, _, _, phases), result in zip(block.groups, convolved):
            for index, phase in enumerate(phases):
                outputs[phase] = result[..., index * block.out:(index + 1) * block.out]
        return done(self._arrange(outputs, shortcut, block.stride))

    def _tensor_block(self, block, x, activated):
        layers = block.tensor
        shortcut = layers["projection"](x)
        if activated is None:
            activated = snake_2d(x, block.alpha, block.inverse_beta)
        h = layers["conv1"](activated, alpha=block.alpha, inverse_beta=block.inverse_beta)
        if block.merged:
            following = block.following
            result = layers["merged"](h, shortcut, next_alpha=following.alpha if following else None,
                                      next_inverse_beta=following.inverse_beta if following else None)
            y, z = result if following else (result, None)
            batch, time, bins, _ = y.shape
            y = y.reshape(batch, time, bins * block.stride[1], block.out)
            z = None if z is None else z.reshape(batch, time, bins * block.stride[1], block.out)
            mx.eval([value for value in (y, z) if value is not None])
            return y, z
        outputs = {}
        for layer, (_, _, _, phases) in zip(layers["phases"], block.groups):
            result = layer(h)
            for index, phase in enumerate(phases):
                outputs[phase] = result[..., index * block.out:(index + 1) * block.out]
        y = self._arrange(outputs, shortcut, block.stride)
        mx.eval(y)
        return y, None

    def _spectrum(self, latent):
        """latent [n, frames, 128] -> [2n, 4·frames, 2048, 2] (real, imaginary), all left channels first."""
        batch, frames, _ = latent.shape
        h = self._bottleneck(latent.astype(self.dtype))
        h = h.reshape(batch, frames, 8 * self.width, START_BINS).swapaxes(2, 3)
        activated = None
        for index, block in enumerate(self.blocks):
            if self.use_tensor:
                h, activated = self._tensor_block(block, h, activated)
            elif block.name in self.compiled and frames == self.chunk_frames:
                h = self.compiled[block.name](block, h, False)
                mx.eval(h)
            else:
                h = self._plain_block(block, h)
            if index == 0:
                # the left half of the channels is the left channel; both share every later weight
                half = h.shape[-1] // 2
                h = mx.concatenate([h[..., :half], h[..., half:]], axis=0)
                if activated is not None:
                    activated = mx.concatenate([activated[..., :half], activated[..., half:]], axis=0)
        if self.use_tensor:
            return self.output_layer(h)
        return mx.conv2d(h, self.w["output_conv.weight"], padding=3) + self.w["output_conv.bias"]

    def _decode_chunks(self, chunks):
        """chunks [n, frames, 128] -> PCM [n, 2, frames · samples per latent] (left, right), float32."""
        count, frames, _ = chunks.shape
        spectrum = self._spectrum(chunks).astype(mx.float32)
        bins = spectrum[..., 0] + 1j * spectrum[..., 1]
        # the Nyquist bin, which the model does not predict
        bins = mx.pad(bins, [(0, 0), (0, 0), (0, 1)])
        frames_out = mx.fft.irfft(bins, n=istft.FFT, axis=-1)
        pcm = istft.overlap_add(frames_out)
        return pcm.reshape(2, count, -1).transpose(1, 0, 2)

    # ---- chunks

    def chunk_starts(self, total):
        hop = self.chunk_frames - self.chunk_overlap
        starts = list(range(0, total - self.chunk_frames + 1, hop)) if total >= self.chunk_frames else []
        if not starts or starts[-1] + self.chunk_frames != total:
            starts.append(max(0, total - self.chunk_frames))
        return starts

    def iter_pcm(self, latent, *, start_sample=0):
        latent = mx.array(latent).astype(mx.float32)
        total = latent.shape[0]
        per = self.samples_per_latent
        if not 0 <= start_sample <= total * per:
            raise ValueError("start_sample outside latent window")
        starts = self.chunk_starts(total)
        margin = (self.chunk_overlap // 2) * per
        position = int(start_sample)
        for first in range(0, len(starts), self.chunk_batch):
            group = starts[first:first + self.chunk_batch]
            last_group = first + self.chunk_batch >= len(starts)
            group_end = min(total, group[-1] + self.chunk_frames) * per - (0 if last_group else margin)
            if group_end <= position:
                continue
            chunks = mx.stack([latent[start:min(total, start + self.chunk_frames)] for start in group])
            pcm = self._decode_chunks(chunks.astype(self.dtype))
            for index, start in enumerate(group):
                last = first + index == len(starts) - 1
                end = min(total, start + self.chunk_frames) * per - (0 if last else margin)
                if end <= position:
                    continue
                piece = pcm[index, :, position - start * per:end - start * per].T
                mx.eval(piece)
                yield piece
                position = end

    def decode(self, latent, *, start_sample=0):
        pieces = list(self.iter_pcm(latent, start_sample=start_sample))
        if not pieces:
            return mx.zeros((0, 2), mx.float32)
        return mx.concatenate(pieces, axis=0)
