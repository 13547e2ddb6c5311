"""The MLX DiT on the generated tiny DiT folder, beside the PyTorch DiT on the same weights.

MLX runs on the project's NumPy stand-in (worker/standins/mlx), whose
bfloat16 keeps float32 values, so both back ends agree to float32 rounding.
"""

import json
import shutil

import numpy as np
import pytest
import torch
from safetensors.torch import load_file, save_file

from tunewick.backend.mlx import dit as mlx_dit
from tunewick.backend.pytorch import dit_runner
from tunewick.dit_refiner import MISSING_REFINER

CONDITION = {"caption": "a small piano piece", "lyrics": "[verse]\nla la la", "duration_seconds": 12, "bpm": 90,
             "keyscale": "C major", "timesignature": "4", "vocal_language": "en"}
COVER = "Refiner constants must cover exactly the six final Brevix DiT blocks"


@pytest.fixture(autouse=True)
def full_width_encoders(monkeypatch):
    monkeypatch.setenv("TUNEWICK_WEIGHT_BITS", "16")


@pytest.fixture(scope="module")
def mlx_model(tiny_models):
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("TUNEWICK_WEIGHT_BITS", "16")
        return mlx_dit.TunewickBrevixDiT(tiny_models / "dit")


@pytest.fixture(scope="module")
def torch_model(tiny_models):
    return dit_runner.TunewickBrevixDiT(tiny_models / "dit", "cpu")


def _tokens(count, seed=1):
    return [int(token) for token in np.random.default_rng(seed).integers(0, 32768, count)]


def _reference(rows, seed=2):
    return np.random.default_rng(seed).normal(size=(rows, 128)).astype(np.float32)


WINDOWS = [
    ("streaming-with-redo", 100, 40, 8, "midpoint", 2, False),
    ("whole-song-odd-length", 61, 0, 0, "ab3", 3, True),
    ("streaming-euler", 90, 30, 0, "euler16", 3, False),
]


@pytest.mark.parametrize("frames, fixed, redo, sampler, steps, full", [case[1:] for case in WINDOWS],
                         ids=[case[0] for case in WINDOWS])
def test_a_window_matches_the_pytorch_dit(mlx_model, torch_model, frames, fixed, redo, sampler, steps, full):
    tokens, reference = _tokens(frames), _reference(fixed)
    latent, metrics = mlx_model.generate(tokens, CONDITION, reference, seed=11, redo=redo, steps=steps, scale=1.0,
                                         sampler=sampler, full_context=full)
    with torch.no_grad():
        expected, reported = torch_model.generate(tokens, CONDITION, torch.from_numpy(reference), seed=11, redo=redo,
                                                  steps=steps, scale=1.0, sampler=sampler, full_context=full)
    latent, expected = np.array(latent), expected.numpy()
    assert latent.shape == expected.shape == (frames, 128)
    assert np.abs(latent - expected).max() < 1e-4 * max(1.0, np.abs(expected).max())
    assert metrics["nfe"] == reported["nfe"] and metrics["frames"] == frames
    assert metrics["model_frames"] == (frames + frames % 2 if full else 768)


def test_resident_encoders_give_the_on_demand_conditions(tiny_models, mlx_model, monkeypatch):
    monkeypatch.setenv("TUNEWICK_MLX_ON_DEMAND_ENCODERS", "0")
    resident = mlx_dit.TunewickBrevixDiT(tiny_models / "dit")
    assert resident.encoders["prompt"].resident is not None
    (prompt, lyric), _ = resident.conditions(CONDITION)
    (expected_prompt, expected_lyric), _ = mlx_model.conditions(CONDITION)
    assert np.allclose(np.array(prompt), np.array(expected_prompt), atol=1e-5)
    assert np.allclose(np.array(lyric), np.array(expected_lyric), atol=1e-5)


def test_a_full_window_is_accepted_and_a_longer_one_refused(mlx_model):
    latent, metrics = mlx_model.generate(_tokens(768), CONDITION, _reference(0), seed=1, redo=0, steps=1, scale=1.0,
                                         sampler="euler")
    assert np.array(latent).shape == (768, 128) and metrics["model_frames"] == 768
    for tokens, reference in ((_tokens(769), _reference(0)), (_tokens(100), _reference(100))):
        with pytest.raises(ValueError, match="^invalid DiT window$"):
            mlx_model.generate(tokens, CONDITION, reference, seed=1, redo=0, steps=1, scale=1.0)
    with pytest.raises(ValueError, match="^invalid DiT window$"):
        mlx_model.generate(_tokens(50), CONDITION, _reference(10), seed=1, redo=11, steps=1, scale=1.0)


@pytest.mark.parametrize("token", [32768, -1, 3.0, True], ids=["codebook-size", "negative", "float", "boolean"])
def test_a_token_outside_the_codebook_is_refused(mlx_model, token):
    with pytest.raises(ValueError, match="^invalid music token$"):
        mlx_model.generate(_tokens(20) + [token], CONDITION, _reference(0), seed=1, redo=0, steps=1, scale=1.0)


def test_a_whole_song_of_odd_length_runs_on_one_more_row(mlx_model):
    latent, metrics = mlx_model.generate(_tokens(301), CONDITION, _reference(0), seed=4, redo=0, steps=1, scale=1.0,
                                         sampler="euler", full_context=True)
    assert np.array(latent).shape == (301, 128) and metrics["model_frames"] == 302


def test_without_redo_the_reference_comes_back_unchanged(mlx_model):
    reference = _reference(256)
    latent, _ = mlx_model.generate(_tokens(400), CONDITION, reference, seed=4, redo=0, steps=1, scale=1.0,
                                   sampler="euler")
    assert np.array_equal(np.array(latent)[:256], reference)


def test_the_condition_cache_keeps_the_eight_latest_texts(mlx_model):
    first = dict(CONDITION, caption="the first caption of this test")
    mlx_model.prepare_condition(first)
    assert mlx_model.prepare_condition(first)["cache_hits"]["prompt"] is True
    for index in range(8):
        mlx_model.prepare_condition(dict(CONDITION, caption=f"another caption number {index}"))
    again = mlx_model.prepare_condition(first)
    assert again["cache_hits"]["prompt"] is False and again["cache_hits"]["lyric"] is True
    assert set(again) == {"seconds", "finished_at", "cache_hits"}


@pytest.fixture(scope="module")
def guided_folder(tiny_models, tmp_path_factory):
    """The tiny DiT with its guidance interval over the first half of the steps."""
    folder = tmp_path_factory.mktemp("guided") / "dit"
    shutil.copytree(tiny_models / "dit", folder)
    config = json.loads((folder / "config.json").read_text())
    config["sampler"].update(cfg_interval_start=0.0, cfg_interval_end=0.5)
    (folder / "config.json").write_text(json.dumps(config))
    return folder


@pytest.mark.parametrize("scale, mode, expected", [(1.0, "apg", 8), (2.0, "apg", 12), (2.0, "cfg", 12)],
                         ids=["scale-one", "adaptive-projected", "classifier-free"])
def test_guidance_runs_the_unconditional_pass_only_inside_its_interval(guided_folder, scale, mode, expected):
    config = json.loads((guided_folder / "config.json").read_text())
    config["sampler"]["guidance_mode"] = mode
    (guided_folder / "config.json").write_text(json.dumps(config))
    model = mlx_dit.TunewickBrevixDiT(guided_folder)
    calls = []
    network = model.forward
    model.forward = lambda *args: calls.append(args[2]) or network(*args)
    latent, metrics = model.generate(_tokens(40), CONDITION, _reference(0), seed=3, redo=0, steps=4, scale=scale,
                                     sampler="midpoint")
    # four midpoint intervals, two velocities each; intervals 0 and 1 lie inside [0, 0.5)
    assert len(calls) == expected
    assert metrics["guidance"] == mode and metrics["cfg_scale"] == scale
    assert np.isfinite(np.array(latent)).all()


@pytest.mark.parametrize("value", ["5", "", "4 ", "bf16"])
def test_an_encoder_width_other_than_4_8_or_16_is_refused(tiny_models, monkeypatch, value):
    monkeypatch.setenv("TUNEWICK_WEIGHT_BITS", value)
    with pytest.raises(ValueError, match=f"^TUNEWICK_WEIGHT_BITS must be 4, 8, or 16 \\(got {value!r}\\)$"):
        mlx_dit.TunewickBrevixDiT(tiny_models / "dit")


def _drop(state, word):
    return {key: value for key, value in state.items() if word not in key}


REFINERS = [
    ("none", lambda s: _drop(s, "refiner"), MISSING_REFINER),
    ("one-block-short", lambda s: _drop(s, "layers.23.refiner"), COVER),
    ("on-block-17", lambda s: {**s, "model.transformer.layers.17.refiner_key": s[
        "model.transformer.layers.18.refiner_key"]}, COVER),
    ("in-an-encoder", lambda s: {**s, "prompt_encoder.transformer.layers.0.refiner_key": s[
        "model.transformer.layers.18.refiner_key"]}, COVER),
    ("float-keys", lambda s: {**s, "model.transformer.layers.19.refiner_key": s[
        "model.transformer.layers.19.refiner_key"].float()},
     "Invalid shape or dtype of the refiner constants for layer 19"),
    ("short-values", lambda s: {**s, "model.transformer.layers.20.refiner_value": s[
        "model.transformer.layers.20.refiner_value"][:8].contiguous()},
     "Invalid shape or dtype of the refiner constants for layer 20"),
]


@pytest.mark.parametrize("change, message", [case[1:] for case in REFINERS], ids=[case[0] for case in REFINERS])
def test_refiner_constants_are_checked_when_loading(tiny_models, tmp_path, change, message):
    folder = tmp_path / "dit"
    shutil.copytree(tiny_models / "dit", folder)
    state = change(load_file(str(folder / "weights.safetensors")))
    save_file(state, str(folder / "weights.safetensors"))
    with pytest.raises(ValueError) as refused:
        mlx_dit.TunewickBrevixDiT(folder)
    assert str(refused.value) == message
