"""The spectral audio decoder, loaded from the generated tiny decoder folder."""

import pytest
import torch
from torch import nn

from tunewick.backend.pytorch import decoder as spectral
from tunewick.timeline import SAMPLES_PER_FRAME

F = SAMPLES_PER_FRAME


@pytest.fixture(scope="module")
def decoder(tiny_models):
    return spectral.TunewickBrevixAudioDecoder(tiny_models / "decoder", "cpu")


def _latent(frames, seed=0):
    return torch.randn(frames, 128, generator=torch.Generator().manual_seed(seed))


class Recording:
    """Records the chunks the decoder decodes."""

    def __init__(self, monkeypatch, decoder):
        self.chunks = []
        original = decoder._chunk

        def chunk(latent):
            self.chunks.append(latent.shape[0])
            return original(latent)

        monkeypatch.setattr(decoder, "_chunk", chunk)


@pytest.mark.parametrize("frames, spans", [
    (1, [(0, 1, 1)]),
    (128, [(0, 128, 128)]),
    (129, [(0, 128, 112), (1, 129, 129)]),
    (200, [(0, 128, 112), (72, 200, 200)]),
    (300, [(0, 128, 112), (96, 224, 208), (172, 300, 300)]),
], ids=["one-frame", "one-chunk", "one-more", "two-chunks", "three-chunks"])
def test_chunks_and_what_they_own(decoder, frames, spans):
    assert decoder.chunks(frames) == spans


@pytest.mark.parametrize("frames", [60, 200])
def test_the_pieces_make_the_whole_latent(decoder, monkeypatch, frames):
    latent = _latent(frames)
    whole = decoder.decode(latent)
    assert whole.shape == (frames * F, 2) and whole.dtype == torch.float32
    assert bool(torch.isfinite(whole).all()) and float(whole.abs().max()) > 0
    pieces = list(decoder.iter_pcm(latent))
    stable = [stable for _, _, stable in decoder.chunks(frames)]
    assert [len(piece) for piece in pieces] == [(b - a) * F for a, b in zip([0] + stable, stable)]
    assert torch.equal(torch.cat(pieces), whole)


def test_a_start_inside_the_second_chunk_decodes_only_what_still_owns_samples(decoder, monkeypatch):
    latent = _latent(300, 1)
    whole = decoder.decode(latent)
    recording = Recording(monkeypatch, decoder)
    start = 150 * F
    rest = decoder.decode(latent, start)
    assert recording.chunks == [128, 128]
    assert torch.equal(rest, whole[start:])


@pytest.mark.parametrize("start", [-1, 60 * F + 1])
def test_a_start_outside_the_latent_is_refused(decoder, start):
    with pytest.raises(ValueError, match="^start_sample outside latent window$"):
        list(decoder.iter_pcm(_latent(60), start))


def test_a_start_at_the_end_yields_nothing(decoder):
    assert list(decoder.iter_pcm(_latent(60), 60 * F)) == []
    assert decoder.decode(_latent(60), 60 * F).shape == (0, 2)


def test_the_tiled_output_convolution_equals_the_plain_one():
    torch.manual_seed(0)
    conv = nn.Conv2d(3, 2, 7, padding=3)
    for length in (20, 32, 33, 100):
        x = torch.randn(1, 3, length, 16)
        assert torch.allclose(spectral.tiled_convolution(conv, x), conv(x), atol=1e-5)


@pytest.mark.parametrize("stride", [(1, 1), (2, 2), (1, 2), (1, 4)], ids=lambda stride: f"{stride[0]}x{stride[1]}")
def test_the_cpu_transposed_convolution_is_the_library_one(stride):
    # the blocks' own kernels and paddings, odd input sizes included
    kernel = tuple(max(3, 2 * s) for s in stride)
    conv = nn.ConvTranspose2d(5, 3, kernel, stride=stride, padding=tuple((k - s) // 2 for k, s in zip(kernel, stride)))
    x = torch.randn(2, 5, 7, 9, generator=torch.Generator().manual_seed(sum(stride)))
    with torch.no_grad():
        expected = conv(x)
        assert spectral.transposed(conv, x).shape == expected.shape
        assert torch.allclose(spectral.transposed(conv, x), expected, atol=1e-5)


@pytest.mark.parametrize("stride", [(2, 2), (1, 2), (1, 4)], ids=lambda stride: f"{stride[0]}x{stride[1]}")
def test_the_cpu_transposed_convolution_of_a_channels_last_plane_is_the_library_one(stride):
    kernel = tuple(max(3, 2 * s) for s in stride)
    conv = nn.ConvTranspose2d(4, 2, kernel, stride=stride, padding=tuple((k - s) // 2 for k, s in zip(kernel, stride)))
    x = torch.randn(1, 4, 6, 11, generator=torch.Generator().manual_seed(7))
    with torch.no_grad():
        found = spectral.transposed(conv, spectral.planes_last(x))
        assert torch.allclose(found, conv(x), atol=1e-5)


def test_a_chunk_decoded_from_channels_last_planes_is_the_plain_layout_one(decoder, monkeypatch):
    latent = _latent(128, seed=5)
    fast = decoder.decode(latent)
    monkeypatch.setattr(spectral, "planes_last", lambda x: x)
    plain = decoder.decode(latent)
    assert fast.shape == plain.shape
    assert torch.allclose(fast, plain, atol=1e-5)


def test_stored_weights_are_read_with_the_input_axis_last():
    torch.manual_seed(0)
    block = spectral.DecoderBlock(3, 2, (2, 2), 4)
    stored = {}
    for name, value in block.state_dict().items():
        if name == "transposed_conv.weight":  # transposed: (in, out, kh, kw) stored as (out, kh, kw, in)
            value = value.permute(1, 2, 3, 0)
        elif name in ("conv1.weight", "projection.weight"):  # (out, in, kh, kw) stored as (out, kh, kw, in)
            value = value.permute(0, 2, 3, 1)
        stored[name] = value.contiguous()
    loaded = spectral.load_decoder_state(spectral.DecoderBlock(3, 2, (2, 2), 4), stored)
    x = torch.randn(1, 3, 5, 4)
    assert torch.equal(loaded(x), block(x))
    assert loaded(x).shape == (1, 2, 10, 8)
