"""`Oobleck`: the stereo Oobleck VAE decoder on MLX, shared by YuE2 and the 1.5 generation.

Two layouts of the same network: the YuE2 release's own ("native",
recognised by `decoder.layers.0.weight_v`; strides 6, 5, 4, 4, 2, 2) and the
Diffusers layout of the 1.5 generation (strides 10, 6, 4, 4, 2). Either way
one latent frame becomes 1920 samples, except that the native layout's
odd stride leaves its output 64 samples short, which the YuE2 pipeline
expects.

At load, weight normalisation is folded (weight = v · g / ‖v‖, the norm of
each slice along the first axis) and each Snake's `alpha` and `beta` are
stored as exp(value). Convolution weights arrive in the released
channel-first order and are laid out channels-last once.
"""

import mlx.core as mx

# the tiles overlap by the halo the YuE2 family names; the 1.5 generation decodes the same way
from ..yue2 import HALO
from .weights import fold_weight_norm, tensors

NATIVE_STRIDES = (6, 5, 4, 4, 2, 2)
DIFFUSERS_STRIDES = (10, 6, 4, 4, 2)
DILATIONS = (1, 3, 9)
SAMPLES_PER_FRAME = 1920


def _fold(values):
    """Weight norms folded, and the snakes' log-scale alpha and beta as the scales themselves."""
    folded = fold_weight_norm(values)
    for name, value in folded.items():
        if name.endswith((".alpha", ".beta")):
            folded[name] = mx.exp(value).reshape(-1)
    return folded


class Oobleck:
    def __init__(self, root, *, prefix="decoder."):
        # the folder, for a source encoder loaded beside this decoder
        self.root = root
        values = {name: value.astype(mx.float32) for name, value in tensors(root).items() if name.startswith(prefix)}
        self.native = f"{prefix}layers.0.weight_v" in values
        self.prefix = prefix
        self.w = _fold(values)
        self.strides = NATIVE_STRIDES if self.native else DIFFUSERS_STRIDES
        self.transposed = set(self._names()[1])
        self._laid = {}
        mx.eval(self.w)

    def _names(self):
        """(input conv, [(block snake, strided conv, [residual units])], final snake, output conv)."""
        p = self.prefix
        blocks = []
        for index in range(len(self.strides)):
            if self.native:
                base = f"{p}layers.{index + 1}.layers."
                units = [f"{base}{unit}.layers." for unit in (2, 3, 4)]
                blocks.append((f"{base}0", f"{base}1", [(f"{u}0", f"{u}1", f"{u}2", f"{u}3") for u in units]))
            else:
                base = f"{p}block.{index}."
                units = [f"{base}res_unit{unit}." for unit in (1, 2, 3)]
                blocks.append((f"{base}snake1", f"{base}conv_t1",
                               [(f"{u}snake1", f"{u}conv1", f"{u}snake2", f"{u}conv2") for u in units]))
        if self.native:
            ends = (f"{p}layers.0", f"{p}layers.{len(self.strides) + 1}", f"{p}layers.{len(self.strides) + 2}")
        else:
            ends = (f"{p}conv1", f"{p}snake1", f"{p}conv2")
        return ends[0], [block[1] for block in blocks], blocks, ends[1], ends[2]

    def _weight(self, name):
        if name not in self._laid:
            stored = self.w[f"{name}.weight"]
            # released: [out, in, kernel] ([in, out, kernel] when transposed); MLX: [out, kernel, in]
            laid = stored.transpose(1, 2, 0) if name in self.transposed else stored.swapaxes(1, 2)
            self._laid[name] = laid
        return self._laid[name]

    def conv(self, name, x, stride=1, dilation=1):
        weight = self._weight(name)
        if name in self.transposed:
            y = mx.conv_transpose1d(x, weight, stride=stride, padding=(stride + 1) // 2)
        else:
            y = mx.conv1d(x, weight, padding=dilation * (weight.shape[1] // 2), dilation=dilation)
        bias = self.w.get(f"{name}.bias")
        return y if bias is None else y + bias

    def snake(self, name, x):
        alpha, beta = self.w[f"{name}.alpha"], self.w[f"{name}.beta"]
        s = mx.sin(alpha * x)
        return x + s * s / (beta + 1e-9)

    def forward(self, latent):
        """latent [frames, channels] -> [samples, 2]."""
        first, _, blocks, final_snake, final_conv = self._names()
        x = self.conv(first, latent[None])
        for index, (stride, (snake, strided, units)) in enumerate(zip(self.strides, blocks)):
            x = self.conv(strided, self.snake(snake, x), stride=stride)
            if index >= 3:
                mx.eval(x)
            for dilation, (s1, c1, s2, c2) in zip(DILATIONS, units):
                y = self.conv(c1, self.snake(s1, x), dilation=dilation)
                x = x + self.conv(c2, self.snake(s2, y))
        return self.conv(final_conv, self.snake(final_snake, x))[0]

    def decode(self, latent, *, core=64):
        """The whole latent in tiles of `core` rows, each decoded with 16 rows of context on either side."""
        latent = mx.array(latent).astype(mx.float32)
        frames = latent.shape[0]
        pieces = []
        for start in range(0, frames, core):
            low, high = max(0, start - HALO), min(frames, start + core + HALO)
            out = self.forward(latent[low:high])
            end = min(start + core, frames)
            piece = out[(start - low) * SAMPLES_PER_FRAME:(end - low) * SAMPLES_PER_FRAME]
            mx.eval(piece)
            pieces.append(piece)
        audio = mx.concatenate(pieces, axis=0)
        if not bool(mx.isfinite(audio).all()):
            raise ValueError("Invalid VAE output")
        return mx.clip(audio, -1.0, 1.0) if self.native else audio
