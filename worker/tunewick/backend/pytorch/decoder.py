"""`TunewickBrevixAudioDecoder`: latents (128 channels, 25 frames a second) to 48 kHz stereo PCM.

The network (`SpecDecoder`) predicts a complex spectrogram per channel, four
STFT frames per latent frame by 2048 frequency bins; an inverse STFT (FFT
4096, hop 480, Hann window) makes the waveform. Decoding runs in
overlapping chunks of latent frames and every PCM sample belongs to exactly
one chunk, so a window's audio is published piece by piece (`iter_pcm`)
while the rest still decodes, and a piece once yielded never changes.

Decoder assets folder: `config.json` (`width`, `fft_size`, `chunk_frames`,
`chunk_overlap`, `samples_per_latent`) and `weights.safetensors`, in which
every convolution weight is stored with its input-channel axis last (out,
kernel height, kernel width, in), 1x1 convolutions as plain matrices, and
each SnakeBeta activation as `alpha` and `inverse_beta`. The names are the
released folder's (`bottleneck_block`, `pre_split_block`,
`decoder_stream.N` with `act`, `conv1`, `transposed_conv` and `projection`,
`output_conv`), which the Apple-silicon decoder reads too.
"""

import json
import os
from pathlib import Path

import torch
import torch.nn.functional as F
from torch import nn

from . import devices, weights

LATENT_WIDTH = 128
BINS = 2048
START_BINS = 8
# (input, output) channels as multiples of the width, and (time, frequency) strides
BLOCKS = (((8, 8), (2, 2)), ((8, 4), (2, 2)), ((4, 4), (1, 2)), ((4, 4), (1, 2)), ((4, 2), (1, 4)),
          ((2, 2), (1, 2)), ((2, 1), (1, 2)))
TILE_ROWS = 32
TILE_MARGIN = 3


class SnakeBeta(nn.Module):
    """y = x + inverse_beta * sin²(alpha * x), with one parameter pair per channel or per frequency bin."""

    def __init__(self, size, axis):
        super().__init__()
        self.alpha = nn.Parameter(torch.ones(size))
        self.inverse_beta = nn.Parameter(torch.ones(size))
        self.axis = axis

    def forward(self, x):
        shape = [1] * x.dim()
        shape[self.axis] = -1
        alpha, inverse_beta = self.alpha.view(shape), self.inverse_beta.view(shape)
        # one full-size temporary, the rest in place
        y = torch.sin(x * alpha)
        return y.mul_(y).mul_(inverse_beta).add_(x)


class Bottleneck(nn.Module):
    def __init__(self, width):
        super().__init__()
        wide = 64 * width
        self.act = SnakeBeta(LATENT_WIDTH, 1)
        self.conv1 = nn.Conv1d(LATENT_WIDTH, wide, 1)
        self.act2 = SnakeBeta(wide, 1)
        self.conv2 = nn.Conv1d(wide, wide, 1)
        self.shortcut = nn.Conv1d(LATENT_WIDTH, wide, 1)

    def forward(self, x):
        return self.conv2(self.act2(self.conv1(self.act(x)))) + self.shortcut(x)


class DecoderBlock(nn.Module):
    """Two convolutions of the activated input, the second transposed with the stride, plus a shortcut."""

    def __init__(self, channels_in, channels_out, stride, bins):
        super().__init__()
        kernel = tuple(max(3, 2 * s) for s in stride)
        padding = tuple((k - s) // 2 for k, s in zip(kernel, stride))
        self.stride = tuple(stride)
        self.act = SnakeBeta(bins, 3)
        self.conv1 = nn.Conv2d(channels_in, channels_out, 3, padding=1)
        self.transposed_conv = nn.ConvTranspose2d(channels_out, channels_out, kernel, stride=stride, padding=padding)
        changes = channels_in != channels_out or self.stride != (1, 1)
        self.projection = nn.Conv2d(channels_in, channels_out, 1) if changes else None

    def forward(self, x):
        x = planes_last(x)
        y = transposed(self.transposed_conv, self.act(self.conv1(self.act(x))))
        short = x if self.projection is None else self.projection(x)
        if self.stride != (1, 1):
            short = upsampled(short, self.stride)
        if y.shape[2:] != short.shape[2:]:
            top = (y.shape[2] - short.shape[2]) // 2
            left = (y.shape[3] - short.shape[3]) // 2
            y = y[:, :, top:top + short.shape[2], left:left + short.shape[3]]
        return y + short


def planes_last(x):
    """x (batch, channels, time, bins) stored with the channels innermost, on the CPU.

    The networks' planes have two to sixteen channels. Given such a plane in
    the default layout, the CPU convolution routine converts it to its own
    blocked layout and back on every call, which took most of a chunk's
    convolution time; with the channels innermost it reads the plane as it
    is, and a chunk took about half as long. Element-wise steps keep the layout,
    so a block converts at most its input, once. The sums are the same, in
    another order.
    """
    if x.device.type != "cpu":
        return x
    return x.contiguous(memory_format=torch.channels_last)


def _layout(x):
    return torch.channels_last if x.is_contiguous(memory_format=torch.channels_last) else torch.contiguous_format


def transposed(conv, x):
    """A ConvTranspose2d layer applied to (batch, channels, time, bins).

    On the CPU it runs as the ordinary convolution of the input with zeros
    put between its rows and columns, by the flipped and transposed kernel:
    the same sums in another order. The library's CPU transposed
    convolution goes through an unfold buffer of up to 50 MB a call and
    took a third of a chunk; the ordinary one takes the fast convolution
    routine, which made a chunk a quarter faster even with the zeros.
    """
    if (x.device.type != "cpu" or conv.groups != 1 or tuple(conv.dilation) != (1, 1)
            or tuple(conv.output_padding) != (0, 0)):
        return conv(x)
    (rows, columns), (kernel_rows, kernel_columns) = conv.stride, conv.kernel_size
    batch, channels, height, width = x.shape
    if (rows, columns) != (1, 1):
        # in the input's layout: a channels-last input stays on the convolution's fast path
        stuffed = torch.empty(batch, channels, (height - 1) * rows + 1, (width - 1) * columns + 1, dtype=x.dtype,
                              device=x.device, memory_format=_layout(x)).zero_()
        stuffed[:, :, ::rows, ::columns] = x
        x = stuffed
    weight = conv.weight.flip(2, 3).transpose(0, 1)
    return F.conv2d(x, weight, conv.bias, padding=(kernel_rows - 1 - conv.padding[0],
                                                   kernel_columns - 1 - conv.padding[1]))


def upsampled(x, stride):
    """Each (time, bin) cell of (batch, channels, time, bins) repeated stride times along both axes.

    One broadcast copy: two repeats by index read the large tensor twice and
    cost more than the block's convolutions on the CPU.
    """
    batch, channels, rows, bins = x.shape
    grown = x[:, :, :, None, :, None].expand(batch, channels, rows, stride[0], bins, stride[1])
    return grown.reshape(batch, channels, rows * stride[0], bins * stride[1])


def tiled_convolution(conv, x, rows=TILE_ROWS, margin=TILE_MARGIN):
    """A 7x7 convolution (padding 3) over (batch, channels, time, bins) in tiles of `rows` time rows.

    Each tile is computed with `margin` real rows on both sides, so only the
    true edges see zero padding: the result equals the untiled convolution.
    """
    length = x.shape[2]
    if length <= rows:
        return conv(x)
    pieces = []
    for start in range(0, length, rows):
        end = min(length, start + rows)
        low, high = max(0, start - margin), min(length, end + margin)
        out = conv(x[:, :, low:high])
        pieces.append(out[:, :, start - low:start - low + end - start])
    return torch.cat(pieces, dim=2)


class SpecDecoder(nn.Module):
    def __init__(self, width):
        super().__init__()
        self.width = width
        self.bottleneck_block = Bottleneck(width)
        self.pre_split_block = DecoderBlock(8 * width, 16 * width, (1, 1), START_BINS)
        blocks, bins = [], START_BINS
        for (into, out), stride in BLOCKS:
            blocks.append(DecoderBlock(into * width, out * width, stride, bins))
            bins *= stride[1]
        self.decoder_stream = nn.ModuleList(blocks)
        self.output_conv = nn.Conv2d(width, 2, 7, padding=3)
        self.tiled = False

    def forward(self, latent):
        """(1, 128, L) latents to (left, right) spectra, each (1, 2, 4L, 2048): real and imaginary planes."""
        x = self.bottleneck_block(latent)
        batch, _, frames = x.shape
        # the channels are read as 8·width channels times 8 frequency bins
        x = x.view(batch, 8 * self.width, START_BINS, frames).permute(0, 1, 3, 2)
        x = self.pre_split_block(x)
        halves = []
        # one channel after the other: together they would double the peak memory
        for half in x.chunk(2, dim=1):
            for block in self.decoder_stream:
                half = block(half)
            half = planes_last(half)
            halves.append(tiled_convolution(self.output_conv, half) if self.tiled else self.output_conv(half))
        return halves


def _stored_weight(stored, slot, transposed):
    """A stored convolution weight in the framework's axis order."""
    if stored.dim() == 2:
        return stored.reshape(slot.shape)
    if stored.dim() == 4:
        # stored (out, kh, kw, in): ordinary weights are (out, in, kh, kw), transposed ones (in, out, kh, kw)
        return stored.permute(3, 0, 1, 2) if transposed else stored.permute(0, 3, 1, 2)
    return stored


def load_decoder_state(network, stored):
    """Turn the stored bundle into the network's state (axis order back to the framework's)."""
    slots = network.state_dict(keep_vars=True)
    kinds = {f"{name}.weight": isinstance(module, (nn.ConvTranspose1d, nn.ConvTranspose2d))
             for name, module in network.named_modules() if isinstance(module, nn.modules.conv._ConvNd)}
    state = {}
    for name, tensor in stored.items():
        if name in kinds and name in slots:
            tensor = _stored_weight(tensor, slots[name], kinds[name])
        state[name] = tensor.contiguous()
    return weights.assign(network, state, "audio decoder")


class TunewickBrevixAudioDecoder:
    def __init__(self, folder, device):
        from safetensors.torch import load_file

        folder = Path(folder)
        self.device = torch.device(device)
        with open(folder / "config.json", encoding="utf-8") as handle:
            config = json.load(handle)
        self.width = int(config["width"])
        self.fft_size = int(config.get("fft_size", 4096))
        self.chunk_frames = int(config.get("chunk_frames", 128))
        self.chunk_overlap = int(config.get("chunk_overlap", 32))
        self.samples_per_latent = int(config.get("samples_per_latent", 1920))
        self.hop = self.samples_per_latent // 4
        with weights.building():
            network = SpecDecoder(self.width)
        load_decoder_state(network, load_file(str(folder / "weights.safetensors")))
        self.half = devices.is_gpu(self.device) and os.environ.get("TUNEWICK_DECODER_HALF", "1") == "1"
        if self.half:
            # converted before the upload: the 32-bit weights never reach the card
            network = network.half()
        network.tiled = devices.is_rocm(self.device)
        self.network = network.to(self.device).eval().requires_grad_(False)
        self.window = torch.hann_window(self.fft_size, device=self.device)
        self.compiled = devices.Compiled(self.network, "audio decoder", self.device, default=True)

    def parameters(self):
        return self.network.parameters()

    def _chunk(self, latent):
        """(L, 128) latents to (L·1920, 2) samples."""
        frames = latent.shape[0]
        x = latent.t()[None].to(self.device, torch.float16 if self.half else torch.float32)
        run = self.compiled if frames == self.chunk_frames else self.network
        with torch.no_grad():
            halves = run(x)
        length = frames * self.samples_per_latent
        channels = []
        for spectrum in halves:
            planes = spectrum[0].float()
            # (bins, STFT frames), with a zero Nyquist bin on top
            real = F.pad(planes[0].t(), (0, 0, 0, 1))
            imaginary = F.pad(planes[1].t(), (0, 0, 0, 1))
            complex_spectrum = torch.complex(real, imaginary)
            audio = torch.istft(complex_spectrum, self.fft_size, hop_length=self.hop, win_length=self.fft_size,
                                window=self.window, center=True, length=length + self.hop // 2)
            channels.append(audio[:length])
        return torch.stack(channels, dim=1)

    def chunks(self, frames):
        """(start, end, stable end) of each chunk of a latent of `frames` frames, in latent frames."""
        step = self.chunk_frames - self.chunk_overlap
        last = max(0, frames - self.chunk_frames)
        starts = list(range(0, last, step)) + [last]
        spans = []
        for start in starts:
            end = min(frames, start + self.chunk_frames)
            stable = end if start == last else end - self.chunk_overlap // 2
            spans.append((start, end, stable))
        return spans

    def iter_pcm(self, latent, start_sample=0):
        latent = torch.as_tensor(latent)
        frames = latent.shape[0]
        per = self.samples_per_latent
        if not 0 <= start_sample <= frames * per:
            raise ValueError("start_sample outside latent window")
        position = int(start_sample)
        for start, end, stable in self.chunks(frames):
            if stable * per <= position:
                continue
            pcm = self._chunk(latent[start:end])
            yield pcm[position - start * per:stable * per - start * per]
            position = stable * per

    def decode(self, latent, start_sample=0):
        pieces = list(self.iter_pcm(latent, start_sample))
        if not pieces:
            return torch.zeros((0, 2), dtype=torch.float32, device=self.device)
        return torch.cat(pieces, dim=0)
