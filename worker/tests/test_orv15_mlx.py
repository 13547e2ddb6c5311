"""The 1.5 generation's audio models on MLX (the NumPy stand-in), against the PyTorch pipeline on the same
generated release: both DiT layouts, the silence latent read as data, the codes to and from latents, the
velocity and the conditions, window renders with their overlap, the whole song, covers, and songs through
the adapter."""

import os
import uuid

import numpy as np
import pytest
import torch

import mlx.core as mx
from conftest import shared_folder
from orv15_release import copied, make
from tunewick.backend.orv15 import audio, diffusion, lm, pipeline, streaming
from tunewick.backend.orv15 import mlx as orv_mlx
from tunewick.engine import parse_args
from tunewick.session import Session

pytestmark = pytest.mark.long


@pytest.fixture(scope="session")
def release(tmp_path_factory):
    return shared_folder(tmp_path_factory, "orv15-release", make)


@pytest.fixture(autouse=True)
def generated_catalogue(release, monkeypatch):
    monkeypatch.setenv("TUNEWICK_CATALOGUE_DIR", str(release / "catalogue"))


@pytest.fixture(scope="module", params=["turbo", "xl-sft"])
def pair(request, release):
    """(PyTorch pipeline, MLX audio models, DiT) of one release: a turbo original and a guided export."""
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("TUNEWICK_CATALOGUE_DIR", str(release / "catalogue"))
        pipe, _ = audio.load_audio(release / "orv15", request.param, "cpu")
        return pipe, orv_mlx.Audio(release / "orv15", request.param), request.param


DATA = {"metadata": {"caption": "a calm piano", "duration": 10, "language": "en", "bpm": 90, "keyscale": "C major",
                     "timesignature": 4}, "lyrics": "[Verse]\nhello there"}


def _data(seconds=10, seed=0):
    codes = [int(code) for code in np.random.default_rng(seed).integers(0, 64_000, seconds * 5)]
    return dict(DATA, format=lm.FORMAT, metadata=dict(DATA["metadata"], duration=seconds), codes=codes)


def _torch_conditions(pipe, data):
    c = diffusion.audio_conditions(data)
    return pipe._conditions(c["prompt"], c["lyrics"], c["vocal_language"], c["audio_duration"], c["bpm"],
                            c["keyscale"], c["timesignature"], diffusion.INSTRUCTION)


@torch.no_grad()
def test_the_conditions_codes_and_velocity_are_the_pytorch_pipelines(pair):
    pipe, mlx_audio, dit = pair
    data = _data()
    condition, mask = _torch_conditions(pipe, data)
    rows = mlx_audio.condition(data)
    # a guided DiT gets the null condition as its second row
    assert rows.shape[0] == (2 if dit == "xl-sft" else 1)
    assert np.allclose(np.array(rows[:1]), condition.numpy(), atol=1e-5)
    context = pipe.audio_token_detokenizer.detokenize(torch.tensor([data["codes"]]))
    unpacked = mlx_audio.unpack(data["codes"])
    assert unpacked.shape == (1, 250, 64) and np.allclose(np.array(unpacked), context.numpy(), atol=1e-5)
    x = np.random.default_rng(1).standard_normal((1, 250, 64)).astype(np.float32)
    expected = pipe.transformer(torch.from_numpy(x), torch.tensor([0.7]), condition, mask, context, return_dict=False)[0]
    velocity = mlx_audio.velocity(mx.array(x), unpacked, rows, 0.7)
    assert np.allclose(np.array(velocity[:1]), expected.numpy(), atol=1e-4)


@torch.no_grad()
def test_ten_codes_unpack_to_fifty_frames_and_fifty_frames_pool_back_to_ten_codes(pair):
    pipe, mlx_audio, _ = pair
    assert mlx_audio.unpack(list(range(0, 64_000, 6400))).shape == (1, 50, 64)
    latent = np.random.default_rng(2).standard_normal((50, 64)).astype(np.float32)
    codes = mlx_audio.source_tokens(latent)
    assert len(codes) == 10 and all(0 <= code < 64_000 for code in codes)
    assert codes == pipe.audio_tokenizer.tokenize(torch.from_numpy(latent)[None])[0].tolist()


def test_a_diffusers_export_and_the_original_release_of_one_dit_give_the_same_weights(release, tmp_path):
    from tinymodels import orv15 as tiny

    config = dict(tiny.DIT, is_turbo=True)
    parts, configs = tiny._components(config, 0, "orv15-layouts")
    tiny.write_original(tmp_path / "original", config, parts, 1)
    tiny.write_export(tmp_path / "export", configs, parts)
    original, _ = orv_mlx.load_weights(tmp_path / "original")
    export, config_path = orv_mlx.load_weights(tmp_path / "export")
    assert config_path == tmp_path / "export" / "transformer" / "config.json"
    assert sorted(original) == sorted(export)
    assert any(name.startswith("decoder.layers.0.attn.q_proj") for name in original)
    assert "null_condition_emb" in original and "silence_latent" in original
    def loaded(value):
        # the export keeps float32 and the original bfloat16: both are loaded as bfloat16
        return torch.from_numpy(np.array(value)).to(torch.bfloat16)

    for name in original:
        assert torch.equal(loaded(original[name]), loaded(export[name])), name


class _Planted:
    def __reduce__(self):
        return (open, (os.environ["PLANTED_MARKER"], "w"))


def test_the_silence_latent_is_read_as_data_and_its_size_checked(release, tmp_path, monkeypatch):
    folder = copied(release, tmp_path / "models") / "orv15" / "orvane-v15-turbo"
    assert orv_mlx.silence_latent(folder, 50).shape == (1, 50, 64)
    torch.save(torch.zeros(1, 64, 49), folder / "silence_latent.pt")
    with pytest.raises(ValueError, match="Unexpected silence latent storage size"):
        orv_mlx.load_weights(folder)
    # a file whose pickle would run code: only its data member is read, so nothing runs
    marker = tmp_path / "ran"
    monkeypatch.setenv("PLANTED_MARKER", str(marker))
    torch.save({"latent": torch.full((1, 64, 50), 0.5), "code": _Planted()}, folder / "silence_latent.pt")
    weights, _ = orv_mlx.load_weights(folder)
    assert np.all(np.array(weights["silence_latent"]) == 0.5) and not marker.exists()


@pytest.mark.parametrize("frames", [6, 7], ids=["even", "odd-last-frame"])
def test_the_turbo_correction_is_the_pytorch_adapters(frames):
    generator = np.random.default_rng(frames)
    latents, residual = (generator.standard_normal((1, frames, 3)).astype(np.float32) for _ in range(2))
    expected = pipeline.turbo_correction(torch.from_numpy(latents), torch.from_numpy(residual), 0.3).numpy()
    assert np.allclose(np.array(orv_mlx.turbo_correction(mx.array(latents), mx.array(residual), 0.3)), expected,
                       atol=1e-6)


# window renders


class _Noise:
    """The PyTorch renderer's noise replaced by the MLX renderer's draw, so that both start alike."""

    def __init__(self, seed):
        self.seed = seed

    def __call__(self, batch, frames, dtype=torch.float32, device="cpu", generator=None):
        noise = np.random.default_rng(self.seed).standard_normal((batch, frames, 64)).astype(np.float32)
        return torch.from_numpy(noise).to(device, dtype)


def _renderers(pair, data, seed, monkeypatch):
    pipe, mlx_audio, _ = pair
    monkeypatch.setattr(pipe, "prepare_latents", _Noise(seed))
    return (streaming.Decoder(pipe, mlx_audio.params, data, seed, None, None),
            orv_mlx.Decoder(mlx_audio, mlx_audio.params, data, seed, None))


def test_the_windows_of_a_streamed_song_are_the_pytorch_renderers(pair, monkeypatch):
    seconds = 34
    data = _data(seconds)
    torch_decoder, mlx_decoder = _renderers(pair, data, 5, monkeypatch)
    timeline = streaming.OrvTimeline()
    windows, accepted = [], 0
    while True:
        window = timeline.next_window(seconds * 5, True)
        if window is None:
            break
        windows.append(window)
        codes = data["codes"][window.start // 5:window.end // 5]
        expected_latent, expected_pcm = torch_decoder.render(window, codes)
        latent, pcm = mlx_decoder(window, codes)
        assert latent.shape == expected_latent.shape == (window.end - window.start, 64)
        assert np.allclose(latent, expected_latent, atol=2e-4)
        assert pcm.shape == expected_pcm.shape
        assert np.abs(pcm - expected_pcm).max() < 2e-3 * max(1.0, np.abs(expected_pcm).max())
        timeline.accept(window, expected_latent, expected_pcm, window.skip * 1920, 0)
        accepted += 1
    # a first window and a later one that overlaps it
    assert accepted == 2 and windows[1].overlap and not windows[0].final and windows[1].final


def test_an_odd_window_of_frames_renders_as_the_pytorch_renderer(pair, monkeypatch):
    data = _data(10)
    torch_decoder, mlx_decoder = _renderers(pair, data, 3, monkeypatch)
    window = streaming.OrvWindow(0, 75, 0, 0, False)
    codes = data["codes"][:15]
    expected, _ = torch_decoder.render(window, codes)
    latent, _ = mlx_decoder(window, codes)
    assert latent.shape == (75, 64) and np.allclose(latent, expected, atol=2e-4)


def test_a_window_its_codes_do_not_cover_is_refused_before_any_model_call(pair, monkeypatch):
    _, mlx_audio, _ = pair
    data = _data(10)
    decoder = orv_mlx.Decoder(mlx_audio, audio.sampling_params(True), data, 1, None)
    monkeypatch.setattr(mlx_audio, "velocity", lambda *args: pytest.fail("the DiT ran"))
    with pytest.raises(ValueError, match="Music codes do not cover the window"):
        decoder(streaming.OrvWindow(0, 75, 0, 0, False), data["codes"][:14])


def test_a_turbo_dit_corrects_every_step_but_the_last_and_a_guided_one_none(pair, monkeypatch):
    _, mlx_audio, dit = pair
    corrected = []
    real = orv_mlx.turbo_correction
    monkeypatch.setattr(orv_mlx, "turbo_correction", lambda *args: corrected.append(args[2]) or real(*args))
    steps = []
    data = _data(10)
    decoder = orv_mlx.Decoder(mlx_audio, mlx_audio.params, data, 1, None,
                              lambda step, total: steps.append((step, total)))
    decoder(None, data["codes"])
    total = mlx_audio.params["steps"]
    assert steps == [(step, total) for step in range(1, total + 1)]
    assert len(corrected) == (7 if dit == "turbo" else 0)


@torch.no_grad()
def test_the_whole_song_is_the_pytorch_render_at_minus_one_dbfs(pair, monkeypatch):
    pipe, mlx_audio, dit = pair
    data = _data(10)
    params = audio.sampling_params(dit.endswith("turbo"))
    monkeypatch.setattr(pipe, "prepare_latents", _Noise(9))
    latents = pipe.prepare_latents(1, 250)
    expected = diffusion.run_diffusion(pipe, params, diffusion.audio_conditions(data), None, latents, None, None,
                                       None)[0].T
    pcm = mlx_audio.offline(data, 9, None)
    assert pcm.shape == (480_000, 2) and np.isclose(np.abs(pcm).max(), 10 ** (-1 / 20))
    scaled = expected * (10 ** (-1 / 20) / np.abs(expected).max())
    assert np.abs(pcm - scaled).max() < 2e-3


@torch.no_grad()
def test_the_source_encoder_gives_the_vaes_posterior_moments(pair):
    pipe, mlx_audio, _ = pair
    encoder = orv_mlx.SourceEncoder(mlx_audio.vae.root)
    pcm = np.random.default_rng(4).uniform(-0.5, 0.5, (1920 * 30, 2)).astype(np.float32)
    expected = pipe.vae.encode(torch.from_numpy(pcm.T.copy())[None]).latent_dist.parameters[0].T.numpy()
    moments = encoder(pcm)
    assert moments.shape == (30, 128) and np.allclose(moments, expected, atol=1e-4)


# songs through the adapter


@pytest.fixture(scope="module")
def adapter(release, tmp_path_factory):
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("TUNEWICK_CATALOGUE_DIR", str(release / "catalogue"))
        out = tmp_path_factory.mktemp("mlx-out")
        args = parse_args(["--out", str(out), "--models", str(release), "--orv-dit", "turbo", "--backend", "mlx",
                           "--bits", "16"])
        return pipeline.OrvPipeline(args, lambda event: None)


def _song(root, values):
    assignment = pipeline.normalize(dict({"caption": "a calm piano ballad with soft strings", "seed": 11}, **values),
                                    "4B", "turbo", root)
    return Session(root, assignment["options"])


@pytest.mark.parametrize("streamed", [False, True], ids=["offline", "streamed"])
def test_a_song_is_made_on_mlx(adapter, tmp_path, streamed):
    assert adapter.backend == "mlx" and isinstance(adapter.pipe, orv_mlx.Audio)
    session = _song(tmp_path, {"duration": 10, "streaming": streamed})
    adapter.run(session)
    assert session.status == "complete", session.events[-3:]
    pcm = np.fromfile(session.pcm, dtype="<f4").reshape(-1, 2)
    assert pcm.shape == (480_000, 2) and 0 < np.abs(pcm).max() <= 1.0
    assert len(session.state["codes"]) == 50


def test_a_cover_is_made_on_mlx_from_its_source(adapter, tmp_path):
    song = uuid.uuid4().hex
    (tmp_path / song).mkdir()
    np.random.default_rng(3).uniform(-0.5, 0.5, (10 * 48_000, 2)).astype("<f4").tofile(tmp_path / song / "audio.f32")
    session = _song(tmp_path, {"reference_id": song, "streaming": False})
    adapter.run(session)
    assert session.status == "complete", session.events[-3:]
    assert session.cover_latent.shape == (250, 64) and len(session.state["codes"]) == 50
    assert [event["reason"] for event in session.events if event["event"] == "stage_end"] == ["cover"]


def test_a_song_without_a_duration_plans_one_with_the_mlx_language_model(adapter, tmp_path):
    session = _song(tmp_path, {"streaming": False})
    adapter.run(session)
    assert session.status == "complete", session.events[-3:]
    seconds = session.state["metadata"]["duration"]
    assert isinstance(seconds, int) and 10 <= seconds <= 600
    assert np.fromfile(session.pcm, dtype="<f4").size == seconds * 48_000 * 2
