"""The DiT network, its towers and the runner, on the generated tiny DiT folder."""

import json
import shutil

import pytest
import torch
from loguru import logger
from safetensors.torch import load_file, save_file

from tunewick.backend.pytorch import dit_runner
from tunewick.backend.pytorch.dit import time_marks
from tunewick.backend.pytorch.flow import seeded_noise
from tunewick.backend.pytorch.tower import Tower
from tunewick.dit_refiner import MISSING_REFINER

ONLY = "Expected refiner buffers only on DiT layers 18 through 23"
CONDITION = {"caption": "a small piano piece", "lyrics": "[verse]\nla la la", "duration_seconds": 12, "bpm": 90,
             "keyscale": "C major", "timesignature": "4", "vocal_language": "en"}


@pytest.fixture(scope="module")
def dit(tiny_models):
    return dit_runner.TunewickBrevixDiT(tiny_models / "dit", "cpu")


@pytest.fixture(scope="module")
def stored(tiny_models):
    config = json.loads((tiny_models / "dit" / "config.json").read_text())
    return config, load_file(str(tiny_models / "dit" / "weights.safetensors"))


def _backbone(stored, change=None, config_change=None):
    config, state = stored
    tower = dict(config["tower"])
    layers = {key[len("model.transformer."):]: value for key, value in state.items()
              if key.startswith("model.transformer.")}
    if change is not None:
        layers = change(layers)
    if config_change is not None:
        tower = config_change(tower, layers)
    return Tower(tower, layers, state["model.final_norm.weight"], "cpu", bidirectional=True)


def _without(layers, word):
    return {key: value for key, value in layers.items() if word not in key}


def _shallower(tower, layers):
    for key in [k for k in layers if k.startswith("layers.23.")]:
        del layers[key]
    tower = dict(tower, num_hidden_layers=23, layer_types=tower["layer_types"][:23])
    return tower


@pytest.mark.parametrize("change, config_change, message", [
    (lambda l: _without(l, "refiner"), None, MISSING_REFINER),
    (lambda l: {**l, "layers.17.refiner_key": l["layers.18.refiner_key"]}, None, ONLY),
    (lambda l: _without(l, "layers.20.refiner_value"), None, "Invalid refiner buffer layers.20.refiner_value"),
    (lambda l: {**l, "layers.18.refiner_key": l["layers.18.refiner_key"].float()}, None,
     "Invalid refiner buffer layers.18.refiner_key"),
    (lambda l: {**l, "layers.19.refiner_value": l["layers.19.refiner_value"][:8]}, None,
     "Invalid refiner buffer layers.19.refiner_value"),
    (lambda l: {**l, "layers.21.refiner_scale": torch.tensor(float("nan"))}, None,
     "Invalid refiner buffer layers.21.refiner_scale"),
    (None, _shallower, ONLY),
], ids=["none", "layer-17", "one-missing", "f32-key", "short-value", "nan-scale", "23-layers"])
def test_refiner_checks_of_the_backbone(stored, change, config_change, message):
    with pytest.raises(ValueError) as refused:
        _backbone(stored, change, config_change)
    assert str(refused.value) == message


def test_a_text_encoder_with_refiner_buffers_is_refused(stored):
    config, state = stored
    layers = {key[len("prompt_encoder.transformer."):]: value for key, value in state.items()
              if key.startswith("prompt_encoder.transformer.")}
    layers["layers.1.refiner_key"] = torch.zeros(16, 16, dtype=torch.bfloat16)
    with pytest.raises(ValueError, match=f"^{ONLY}$"):
        Tower(config["text_tower"], layers, state["prompt_encoder.norm.weight"], "cpu", bidirectional=False)


def test_the_refined_backbone_needs_the_audio_start(dit):
    with pytest.raises(ValueError, match="^Refiner DiT layers require the native audio start position$"):
        dit.model.transformer(torch.zeros(1, 10, 32))


def test_the_backbone_sees_both_ways_and_the_text_encoders_only_back(dit):
    generator = torch.Generator().manual_seed(3)
    backbone = dit.model.transformer
    rows = torch.randn(1, 40, 32, generator=generator)
    later = rows.clone()
    later[0, -1] += 1.0
    with torch.no_grad():
        assert not torch.allclose(backbone(rows, audio_start=5)[0, 0], backbone(later, audio_start=5)[0, 0])
        encoder = dit.encoders["prompt"].tower
        text = torch.randn(1, 12, 16, generator=generator)
        changed = text.clone()
        changed[0, -1] += 1.0
        before, after = encoder(text), encoder(changed)
    assert torch.allclose(before[0, :-1], after[0, :-1], atol=1e-6) and not torch.allclose(before[0, -1], after[0, -1])


def test_the_refiner_reaches_only_the_audio_rows(dit):
    backbone = dit.model.transformer
    rows = torch.randn(1, 30, 32, generator=torch.Generator().manual_seed(4))
    with torch.no_grad():
        plain = backbone(rows, audio_start=10)
        scales = {index: backbone.layers[index].refiner_scale.clone() for index in backbone.refined}
        try:
            for index in backbone.refined:
                backbone.layers[index].refiner_scale.mul_(3.0)
            stronger = backbone(rows, audio_start=10)
        finally:
            for index, scale in scales.items():
                backbone.layers[index].refiner_scale.copy_(scale)
    # the refiner layers come last, full attention apart: the prefix rows keep their value
    assert not torch.allclose(plain[0, 10:], stronger[0, 10:])


@pytest.mark.parametrize("frames, marked", [(12, [0, 5, 10]), (16, [0, 5, 10, 15])])
def test_every_fifth_frame_gets_a_time_mark(frames, marked):
    marks = time_marks(frames, 256)
    assert [p for p in range(frames) if marks[p] != 0] == marked
    assert marks[marked].tolist() == [p // 5 + 1 for p in marked]
    assert time_marks(30, 4)[25].item() == 3  # capped at the table's last row


def _generate(dit, frames, **kwargs):
    reference = kwargs.pop("reference", torch.zeros(0, 128))
    values = dict(seed=5, redo=0, steps=1, scale=1.0, sampler="euler")
    values.update(kwargs)
    return dit.generate(list(range(100, 100 + frames)), CONDITION, reference, **values)


def test_a_full_window_is_accepted_and_one_more_frame_is_refused(dit):
    latent, metrics = _generate(dit, 768)
    assert latent.shape == (768, 128) and bool(torch.isfinite(latent).all())
    assert (metrics["frames"], metrics["model_frames"], metrics["nfe"], metrics["guidance"]) == (768, 768, 1, "none")
    assert metrics["gdn_backend"].endswith(".torch_chunk_gated_delta_rule") and metrics["conv_backend"] is None
    with pytest.raises(ValueError, match="^music-token input exceeds one streaming window$"):
        _generate(dit, 769)


def test_a_whole_song_of_an_odd_length_gets_one_more_silence_row(dit):
    latent, metrics = _generate(dit, 801, full_context=True)
    assert latent.shape == (801, 128) and (metrics["frames"], metrics["model_frames"]) == (801, 802)


@pytest.mark.parametrize("sampler, steps, nfe", [("midpoint", 2, 4), ("ab3", 2, 3), ("euler16", 3, 3)])
def test_solver_steps_become_network_calls(dit, sampler, steps, nfe):
    _, metrics = _generate(dit, 20, sampler=sampler, steps=steps)
    assert (metrics["steps"], metrics["nfe"], metrics["sampler"]) == (steps, nfe, sampler)


def test_locked_and_blended_rows(dit):
    reference = torch.randn(40, 128, generator=torch.Generator().manual_seed(6))
    locked, _ = _generate(dit, 100, reference=reference, redo=0, steps=2)
    assert torch.equal(locked[:40], reference)
    # with redo as long as the reference nothing is locked: the network renders what it renders
    # without one, and the overlap blends from the reference into that
    blended, _ = _generate(dit, 100, reference=reference, redo=40, steps=2)
    free, _ = _generate(dit, 100, steps=2)
    weight = torch.linspace(0, 1, 40)[:, None]
    assert torch.allclose(blended[:40], (1 - weight) * reference + weight * free[:40], atol=1e-6)
    assert torch.equal(blended[0], reference[0]) and torch.equal(blended[40:], free[40:])
    assert not torch.allclose(locked[40:], free[40:])


@pytest.mark.parametrize("kwargs, message", [
    ({"reference": torch.zeros(10, 64)}, "Invalid reference or overlap for DiT generation"),
    ({"reference": torch.zeros(20, 128)}, "Invalid reference or overlap for DiT generation"),
    ({"reference": torch.zeros(5, 128), "redo": 6}, "Invalid reference or overlap for DiT generation"),
    ({"scale": 2.0}, "The evaluated Brevix DiT recipe uses guidance scale one"),
    ({"noise": torch.zeros(19, 128)}, "Expected one row of noise per music-token frame"),
], ids=["narrow-reference", "reference-as-long", "redo-over-reference", "guidance", "short-noise"])
def test_refusals(dit, kwargs, message):
    with pytest.raises(ValueError) as refused:
        _generate(dit, 20, **kwargs)
    assert str(refused.value) == message


def test_the_window_noise_of_a_seed_does_not_depend_on_the_window_length():
    full = seeded_noise(768, 11)
    for frames in (1, 100, 768):
        assert torch.equal(dit_runner.window_noise(frames, 11), full[:frames])
    assert torch.equal(dit_runner.window_noise(801, 11, full_context=True), seeded_noise(801, 11))


def test_the_same_seed_gives_the_same_window(dit):
    first, _ = _generate(dit, 50, steps=2)
    again, _ = _generate(dit, 50, steps=2)
    other, _ = _generate(dit, 50, steps=2, seed=6)
    assert torch.equal(first, again) and not torch.equal(first, other)


def test_the_condition_cache_keeps_the_last_eight_prompts(dit):
    prompts = dit.encoders["prompt"].cache
    first = dict(CONDITION, caption="caption number 0")
    assert dit.prepare_condition(first)["cache_hits"] == 1  # the lyrics were encoded before
    for number in range(1, 8):
        dit.prepare_condition(dict(CONDITION, caption=f"caption number {number}"))
    assert dit.prepare_condition(first)["cache_hits"] == 2  # the first is now the most recent
    dit.prepare_condition(dict(CONDITION, caption="caption number 8"))
    assert len(prompts) == 8 and sum("caption number 1\n" in text for text in prompts) == 0
    assert sum("caption number 0\n" in text for text in prompts) == 1


def test_without_parked_encoders_there_is_nothing_to_prefetch(dit):
    assert dit.prefetch_condition() == {"prefetch": False}


@pytest.mark.parametrize("value, bits, warning", [
    (None, 4, None), ("", 4, None), ("0", 0, None), ("8", 8, None),
    ("abc", 4, "TUNEWICK_ENCODER_BITS=abc is not a number; the encoders stay at 4 bits"),
    ("3", 4, "TUNEWICK_ENCODER_BITS=3 is not one of (0, 4, 8); the encoders stay at 4 bits"),
], ids=["unset", "blank", "zero", "eight", "not-a-number", "not-a-width"])
def test_encoder_bits(monkeypatch, value, bits, warning):
    if value is None:
        monkeypatch.delenv("TUNEWICK_ENCODER_BITS", raising=False)
    else:
        monkeypatch.setenv("TUNEWICK_ENCODER_BITS", value)
    said = []
    sink = logger.add(lambda message: said.append(message.record["message"]), level="WARNING")
    try:
        assert dit_runner.requested_encoder_bits() == bits
    finally:
        logger.remove(sink)
    assert said == ([warning] if warning else [])


def test_only_wide_linear_layers_are_quantised():
    layers = torch.nn.ModuleDict({"wide": torch.nn.Linear(64, 128), "narrow": torch.nn.Linear(64, 32),
                                  "down_proj": torch.nn.Linear(128, 64)})
    assert dit_runner.quantisable(layers, 4) == ["wide", "down_proj"]
    assert dit_runner.quantisable(layers, 8) == ["wide"]


def test_a_dit_that_is_not_patch_one_is_refused(tiny_models, tmp_path):
    folder = tmp_path / "dit"
    shutil.copytree(tiny_models / "dit", folder)
    config = json.loads((folder / "config.json").read_text())
    (folder / "config.json").write_text(json.dumps(dict(config, patch_size=2)))
    with pytest.raises(ValueError, match="^Brevix requires a Patch1 DiT checkpoint$"):
        dit_runner.TunewickBrevixDiT(folder, "cpu")


def test_a_weight_the_network_lacks_is_refused(tiny_models, tmp_path):
    folder = tmp_path / "dit"
    shutil.copytree(tiny_models / "dit", folder)
    state = load_file(str(folder / "weights.safetensors"))
    del state["model.flow_head.weight"]
    save_file(state, str(folder / "weights.safetensors"))
    with pytest.raises(ValueError, match="missing \\['flow_head.weight'\\]"):
        dit_runner.TunewickBrevixDiT(folder, "cpu")
