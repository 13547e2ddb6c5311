"""Orvane 1.0 on MLX (the NumPy stand-in) on the generated release: its networks against the PyTorch adapter's
on the same weights, the bucket and guidance rules, and whole songs with their sample count."""

import numpy as np
import pytest
import torch

import mlx.core as mx
from conftest import shared_folder
from orv10_release import make
from tunewick.backend import orv10
from tunewick.backend.orv10 import mlx as orv10_mlx
from tunewick.backend.whole_song import Interrupted
from tunewick.engine import parse_args
from tunewick.session import Session

pytestmark = pytest.mark.long


@pytest.fixture(scope="module")
def release(tmp_path_factory):
    return shared_folder(tmp_path_factory, "orv10-release", make)


@pytest.fixture(scope="module")
def pair(release, tmp_path_factory):
    from tunewick.backend.orv10.pipeline import Orv10Pipeline

    args = parse_args(["--out", str(tmp_path_factory.mktemp("orv10-mlx")), "--models", str(release), "--orv10",
                       "--backend", "mlx"])
    return Orv10Pipeline(args), orv10_mlx.Pipeline(args)


OPTIONS = {"caption": "a calm piano ballad with soft strings", "lyrics": "[verse]\nhello there\nsecond line",
           "seed": 3, "duration": 10}


@pytest.mark.parametrize("lyrics", ["[verse]\nhello there\nsecond line", "  \n "], ids=["lyrics", "blank-lyrics"])
@torch.no_grad()
def test_the_conditions_are_the_pytorch_adapters(pair, lyrics):
    torch_pipeline, mlx_pipeline = pair
    options = dict(OPTIONS, lyrics=lyrics)
    states, mask = torch_pipeline.conditions(options)
    mine, my_mask = mlx_pipeline.conditions(options)
    assert mine.shape == states.shape and np.array_equal(np.array(my_mask), mask.numpy())
    # the second row is the weakened branch, which differs from the first
    assert np.allclose(np.array(mine), states.numpy(), atol=1e-5)
    assert not np.allclose(np.array(mine[0]), np.array(mine[1]), atol=1e-6)
    if not lyrics.strip():
        assert not np.array(my_mask)[:, -1].any()


@pytest.mark.parametrize("rows", [1, 2], ids=["one-row", "guided-rows"])
@torch.no_grad()
def test_the_velocity_mel_and_waveform_are_the_pytorch_networks(pair, rows):
    from tunewick.backend.orv10.pipeline import DIT_WEAKENED, weakened

    torch_pipeline, mlx_pipeline = pair
    states, mask = torch_pipeline.conditions(OPTIONS)
    count = 20
    latent = np.random.default_rng(rows).standard_normal((rows, 8, 16, count)).astype(np.float32)
    with weakened(torch_pipeline.dit, DIT_WEAKENED if rows == 2 else ()):
        expected = torch_pipeline.dit.decode(torch.from_numpy(latent), torch.ones(rows, count), states[:rows],
                                             mask[:rows], torch.full((rows,), 700.0), count).sample
    mine_states, mine_mask = mlx_pipeline.conditions(OPTIONS)
    velocity = mlx_pipeline.dit.velocity(mx.array(latent), mx.ones((rows, count)), mine_states[:rows],
                                         mine_mask[:rows], mx.full((rows,), 700.0), count)
    assert np.allclose(np.array(velocity), expected.numpy(), atol=1e-5)
    mel = torch_pipeline.mel(torch.from_numpy(latent[:1]))
    assert mel.shape == (2, 128, 8 * count)
    assert np.allclose(np.array(mlx_pipeline.autoencoder(mx.array(latent[:1]))), mel.numpy(), atol=1e-4)
    waveform = torch_pipeline.vocoder.decode(mel[:, :, :40])[:, 0]
    mine = mlx_pipeline.vocoder(mx.array(mel[:, :, :40].numpy()).transpose(0, 2, 1))
    assert mine.shape == (2, 40 * 512) and np.allclose(np.array(mine), waveform.numpy(), atol=1e-5)


@pytest.mark.parametrize("offset, bucket", [(8, 24), (-8, 8), (3, 19), (-20, 10), (128, 31), (-500, 15)],
                         ids=["eight-after", "eight-before", "near-after", "far-before", "at-the-limit", "past-it"])
def test_relative_buckets(pair, offset, bucket):
    text = pair[1].text
    length = abs(offset) + 1
    buckets = text.bucket(length)
    query, key = (0, offset) if offset > 0 else (-offset, 0)
    assert buckets[query, key] == bucket


def test_the_buckets_are_the_text_encoders_own(pair):
    from transformers.models.umt5 import relative_buckets

    positions = torch.arange(300)
    expected = relative_buckets(positions[None, :] - positions[:, None], 32, 128).numpy()
    assert np.array_equal(pair[1].text.bucket(300), expected)


def test_the_latent_of_a_song_is_the_pytorch_adapters_from_the_same_noise(pair, tmp_path, monkeypatch):
    torch_pipeline, mlx_pipeline = pair
    options = dict(OPTIONS, steps=8)
    session = Session(tmp_path, dict(options))
    mine = np.array(mlx_pipeline.generate(session))
    count = orv10.frames(10)
    drawn = np.random.default_rng(3).standard_normal((1, count, 16, 8)).astype(np.float32).transpose(0, 3, 2, 1)
    monkeypatch.setattr(torch, "randn", lambda *args, **kwargs: torch.from_numpy(drawn.copy()))
    with torch.no_grad():
        expected = torch_pipeline.generate(Session(tmp_path, dict(options))).numpy()
    assert mine.shape == (1, 8, 16, 108)
    # the guidance scale of 15 multiplies float32 rounding; a wrong rule moves the latent by far more
    assert np.abs(mine - expected).max() < 1e-3 * np.abs(expected).max()


def test_the_middle_half_of_sixty_steps_is_guided(pair, tmp_path, monkeypatch):
    _, mlx_pipeline = pair
    rows = []
    real = mlx_pipeline.dit.velocity
    monkeypatch.setattr(mlx_pipeline.dit, "velocity", lambda latent, *args: rows.append(latent.shape[0]) or real(
        latent, *args))
    mlx_pipeline.generate(Session(tmp_path, dict(OPTIONS, steps=60)))
    assert [step for step, count in enumerate(rows) if count == 2] == list(range(15, 45)) and len(rows) == 60


def test_ten_seconds_are_480000_samples_from_two_vocoder_tiles(pair, tmp_path, monkeypatch):
    _, mlx_pipeline = pair
    tiles = []
    real = mlx_pipeline.vocoder.__call__
    monkeypatch.setattr(type(mlx_pipeline.vocoder), "__call__",
                        lambda vocoder, mel: tiles.append(mel.shape[1]) or real(mel))
    session = Session(tmp_path, dict(OPTIONS, steps=4))
    mlx_pipeline.run(session)
    assert session.status == "complete", session.events[-3:]
    pcm = np.fromfile(session.pcm, dtype="<f4").reshape(-1, 2)
    assert pcm.shape == (480_000, 2) and 0 < np.abs(pcm).max() <= 1.0
    # 108 latent frames, 864 mel frames: tiles of 448 and 416 kept frames, each with its context
    assert tiles == [448 + 32, 416 + 32]


def test_a_song_cancelled_during_the_vocoder_ends_without_audio(pair, tmp_path, monkeypatch):
    _, mlx_pipeline = pair
    session = Session(tmp_path, dict(OPTIONS, steps=2))
    real = mlx_pipeline.vocoder.__call__

    def cancel_after_first(vocoder, mel):
        session.cancelled.set()
        return real(mel)

    monkeypatch.setattr(type(mlx_pipeline.vocoder), "__call__", cancel_after_first)
    with pytest.raises(Interrupted):
        mlx_pipeline.render(session)
