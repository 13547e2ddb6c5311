"""The decoder's inverse short-time Fourier transform on MLX: overlap-add of 4096-point frames, hop 480.

`overlap_add(frames)` takes the inverse real transforms of each spectrum
frame, [channels, F, 4096] float32, and returns [channels, F · 480] samples
exactly as the centred inverse STFT with a periodic Hann window gives them:
output sample j sits at q = j + 2048 of the frame grid, and is the sum of
frame_f[q - 480 f] · w[q - 480 f] over the frames covering q, divided by the
sum of w[q - 480 f]² over the same frames.

On a Metal device one kernel ("decoder_istft_overlap_add", a thread per
output sample) does it in one pass; elsewhere the same sums are built from
the frames cut into 480-sample slices.
"""

import math

import mlx.core as mx

FFT = 4096
HOP = 480
CENTRE = FFT // 2
# slices of one frame: 4096 = 8 · 480 + 256, padded to 9 slices
SLICES = -(-FFT // HOP)

SOURCE = """
    uint j = thread_position_in_grid.x;
    uint channel = thread_position_in_grid.y;
    if (j >= samples) return;
    int q = int(j) + 2048;
    int first = max(0, (q - 4096 + 480) / 480);
    int last = min(int(frame_count) - 1, q / 480);
    float total = 0.0f;
    float energy = 0.0f;
    for (int f = first; f <= last; ++f) {
        int n = q - 480 * f;
        float w = 0.5f - 0.5f * metal::cos(2.0f * M_PI_F * float(n) / 4096.0f);
        total += frames[(channel * frame_count + f) * 4096 + n] * w;
        energy += w * w;
    }
    out[channel * samples + j] = total / energy;
"""

_kernel = None


def window():
    n = mx.arange(FFT, dtype=mx.float32)
    return 0.5 - 0.5 * mx.cos(2 * math.pi * n / FFT)


def _metal(frames):
    global _kernel
    if _kernel is None:
        _kernel = mx.fast.metal_kernel(name="decoder_istft_overlap_add", input_names=["frames", "frame_count",
                                                                                     "samples"],
                                       output_names=["out"], source=SOURCE)
    channels, count, _ = frames.shape
    samples = count * HOP
    (out,) = _kernel(inputs=[frames, count, samples], grid=(samples, channels, 1), threadgroup=(256, 1, 1),
                     output_shapes=[(channels, samples)], output_dtypes=[mx.float32])
    return out


def _sliced(frames):
    """frames [channels, F, 4096] -> their overlap-added sum [channels, (F + 8) · 480]."""
    channels, count, _ = frames.shape
    padded = mx.pad(frames, [(0, 0), (0, 0), (0, SLICES * HOP - FFT)]).reshape(channels, count, SLICES, HOP)
    total = mx.zeros((channels, count + SLICES - 1, HOP), mx.float32)
    for part in range(SLICES):
        # slice `part` of frame f lands on output block f + part
        total = total + mx.pad(padded[:, :, part], [(0, 0), (part, SLICES - 1 - part), (0, 0)])
    return total.reshape(channels, -1)


def reference(frames):
    """The overlap-add built from MLX operations (no custom kernel)."""
    channels, count, _ = frames.shape
    w = window()
    summed = _sliced(frames * w)
    energy = _sliced(mx.broadcast_to((w * w)[None, None], (1, count, FFT)))
    samples = count * HOP
    return summed[:, CENTRE:CENTRE + samples] / energy[:, CENTRE:CENTRE + samples]


def overlap_add(frames):
    frames = frames.astype(mx.float32)
    if mx.metal.is_available():
        return _metal(frames)
    return reference(frames)
