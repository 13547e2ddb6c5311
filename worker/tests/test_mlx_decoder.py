"""The MLX audio decoder on the generated tiny decoder folder, beside the PyTorch decoder."""

import numpy as np
import pytest
import torch

import mlx.core as mx
from tunewick.backend.mlx import audio_decoder, istft, tensor_conv
from tunewick.backend.mlx.audio_decoder import TunewickBrevixAudioDecoder
from tunewick.backend.pytorch.decoder import TunewickBrevixAudioDecoder as TorchDecoder

PER = 1920


def _latent(frames, seed=0):
    return np.random.default_rng(seed).normal(size=(frames, 128)).astype(np.float32)


@pytest.fixture(scope="module")
def torch_decoder(tiny_models):
    return TorchDecoder(tiny_models / "decoder", "cpu")


@pytest.mark.parametrize("dtype, tolerance", [(mx.float32, 1e-5), (mx.float16, 4e-3)], ids=["float32", "float16"])
def test_two_chunks_decode_as_the_pytorch_decoder_does(tiny_models, torch_decoder, dtype, tolerance):
    # 200 frames: a chunk at 0 and one pulled back to end at 200
    latent = _latent(200)
    expected = torch_decoder.decode(torch.from_numpy(latent)).numpy()
    pcm = np.array(TunewickBrevixAudioDecoder(tiny_models / "decoder", dtype=dtype).decode(latent))
    assert pcm.shape == expected.shape == (200 * PER, 2) and pcm.dtype == np.float32
    assert np.abs(pcm - expected).max() < tolerance * max(1.0, np.abs(expected).max())


def test_the_tensor_layers_give_the_plain_decoders_pcm(tiny_models, monkeypatch):
    latent = _latent(128, seed=3)
    plain = TunewickBrevixAudioDecoder(tiny_models / "decoder")
    with monkeypatch.context() as patch:
        # the fused layers are built as on a tensor GPU; without Metal they run MLX's own convolutions
        patch.setattr(tensor_conv, "available", lambda: True)
        fused = TunewickBrevixAudioDecoder(tiny_models / "decoder")
    assert fused.use_tensor and not plain.use_tensor
    a, b = np.array(plain.decode(latent)), np.array(fused.decode(latent))
    assert np.abs(a - b).max() < 4e-3 * max(1.0, np.abs(a).max())


class Marked(TunewickBrevixAudioDecoder):
    """The real chunking over a stand-in network: sample s of a chunk starting at frame c reads (c, s)."""

    def __init__(self, folder, chunk_batch=1):
        super().__init__(folder, chunk_batch=chunk_batch, dtype=mx.float32)
        self.starts = []

    def _decode_chunks(self, chunks):
        count, frames, _ = chunks.shape
        starts = [int(chunk[0, 0]) for chunk in np.array(chunks)]
        self.starts += starts
        samples = np.arange(frames * PER, dtype=np.float32)
        rows = [np.stack([np.full_like(samples, start), samples]) for start in starts]
        return mx.array(np.stack(rows))


def _frame_latent(frames):
    latent = np.zeros((frames, 128), np.float32)
    latent[:, 0] = np.arange(frames)
    return latent


def _owners(pieces):
    """(chunk start, absolute sample) of every yielded sample, in order."""
    pcm = np.concatenate([np.array(piece) for piece in pieces]).astype(np.int64)
    return pcm[:, 0], pcm[:, 0] * PER + pcm[:, 1]


@pytest.mark.parametrize("chunk_batch", [1, 2], ids=["one-at-a-time", "two-together"])
def test_a_window_of_768_frames_has_every_sample_once(tiny_models, chunk_batch):
    decoder = Marked(tiny_models / "decoder", chunk_batch)
    assert decoder.chunk_starts(768) == [0, 96, 192, 288, 384, 480, 576, 640]
    start, absolute = _owners(decoder.iter_pcm(_frame_latent(768)))
    assert len(absolute) == 768 * PER
    assert np.array_equal(absolute, np.arange(768 * PER))
    assert sorted(set(decoder.starts)) == decoder.starts == [0, 96, 192, 288, 384, 480, 576, 640]
    # a regular chunk gives its samples away from its 16-frame margins; the end-aligned one the rest
    assert np.all(start[(576 + 112) * PER:] == 640) and np.all(start[(576 + 16) * PER:(576 + 112) * PER] == 576)


def test_a_short_window_is_one_shorter_chunk(tiny_models):
    decoder = Marked(tiny_models / "decoder")
    assert decoder.chunk_starts(100) == [0]
    assert np.array(decoder.decode(_frame_latent(100))).shape == (192000, 2)


def test_a_start_inside_the_window_yields_from_there(tiny_models):
    decoder = Marked(tiny_models / "decoder")
    _, absolute = _owners(decoder.iter_pcm(_frame_latent(128), start_sample=1000))
    assert len(absolute) == 244760 and absolute[0] == 1000 and absolute[-1] == 128 * PER - 1


def test_a_start_at_the_end_yields_nothing_and_one_beyond_is_refused(tiny_models):
    decoder = Marked(tiny_models / "decoder")
    assert list(decoder.iter_pcm(_frame_latent(64), start_sample=64 * PER)) == []
    empty = decoder.decode(_frame_latent(64), start_sample=64 * PER)
    assert empty.shape == (0, 2) and empty.dtype == mx.float32 and decoder.starts == []
    for start in (-1, 64 * PER + 1):
        with pytest.raises(ValueError, match="^start_sample outside latent window$"):
            list(decoder.iter_pcm(_frame_latent(64), start_sample=start))


def test_the_overlap_add_is_the_centred_inverse_transform():
    spectrum = torch.randn(2, 2049, 24, dtype=torch.complex64, generator=torch.Generator().manual_seed(0))
    spectrum[:, -1] = 0
    expected = torch.istft(spectrum, 4096, hop_length=480, win_length=4096, window=torch.hann_window(4096),
                           center=True, length=24 * 480 + 240)[:, :24 * 480]
    frames = np.fft.irfft(spectrum.numpy().transpose(0, 2, 1), n=4096, axis=-1).astype(np.float32)
    out = np.array(istft.overlap_add(mx.array(frames)))
    assert out.shape == (2, 24 * 480)
    assert np.abs(out - expected.numpy()).max() < 1e-6 * max(1.0, float(expected.abs().max()))


@pytest.mark.parametrize("kernel, stride", [(3, 1), (4, 2), (8, 4)], ids=["stride-1", "stride-2", "stride-4"])
def test_phase_convolutions_are_the_transposed_convolution(kernel, stride):
    weight = torch.randn(3, 2, kernel, generator=torch.Generator().manual_seed(kernel))  # (in, out, taps)
    x = torch.randn(1, 3, 9, generator=torch.Generator().manual_seed(1))
    expected = torch.nn.functional.conv_transpose1d(x, weight, stride=stride, padding=(kernel - stride) // 2)[0]
    stored = mx.array(weight.permute(1, 2, 0).numpy())  # (out, taps, in)
    signal = mx.array(x[0].t().numpy())[None]
    out = np.zeros((2, 9 * stride), np.float32)
    for low, high, members in audio_decoder._phases(kernel, stride):
        for phase, taps in members:
            y = mx.conv_general(signal, stored[:, taps], padding=([low], [high]))
            out[:, phase::stride] = np.array(y)[0].T
    assert np.allclose(out, expected.numpy(), atol=1e-5)


@pytest.mark.skipif(not mx.metal.is_available(), reason="this machine has no Metal device to run the kernels on")
def test_the_metal_kernels_match_their_reference_paths(tiny_models):
    x = mx.random.normal((1, 4, 64, 8), key=mx.random.key(0)).astype(mx.float16)
    alpha, inverse_beta = mx.ones((64,)) * 0.7, mx.ones((64,)) * 0.3
    s = mx.sin(x.astype(mx.float32) * 0.7)
    assert mx.allclose(audio_decoder.snake_2d(x, alpha, inverse_beta).astype(mx.float32),
                       x.astype(mx.float32) + 0.3 * s * s, atol=1e-2)
    frames = mx.random.normal((2, 12, 4096), key=mx.random.key(1))
    assert mx.allclose(istft.overlap_add(frames), istft.reference(frames), atol=1e-4)
