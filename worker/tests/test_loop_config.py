import json
import os

import pytest

from tunewick.lm.loop_config import DraftCheckpoint, loop_depth, ortho_epsilon


@pytest.mark.parametrize("value, expected", [(None, 2), ("1", 1), ("3", 3)], ids=["default", "1", "3"])
def test_loop_depth(monkeypatch, value, expected):
    if value is None:
        monkeypatch.delenv("TUNEWICK_LOOP_DEPTH", raising=False)
    else:
        monkeypatch.setenv("TUNEWICK_LOOP_DEPTH", value)
    assert loop_depth() == expected


@pytest.mark.parametrize("value", ["4", "0", " 2", "+2", "two", ""], ids=repr)
def test_loop_depth_refusals(monkeypatch, value):
    monkeypatch.setenv("TUNEWICK_LOOP_DEPTH", value)
    with pytest.raises(ValueError, match="^TUNEWICK_LOOP_DEPTH must be 1, 2 or 3$"):
        loop_depth()


def write_config(folder, config):
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "config.json").write_text(json.dumps(config))
    return folder


@pytest.mark.parametrize("config, expected", [
    (None, None),
    ({"injection": "additive", "ortho_eps": -1}, None),
    ({"injection": "orthoinj", "ortho_eps": 0.25}, 0.25),
], ids=["no-config", "additive", "orthogonal"])
def test_ortho_epsilon(tmp_path, config, expected):
    if config is not None:
        write_config(tmp_path, config)
    assert ortho_epsilon(tmp_path) == expected


@pytest.mark.parametrize("eps", [0, -1, "0.1", True, float("inf")], ids=repr)
def test_ortho_epsilon_refusals(tmp_path, eps):
    write_config(tmp_path, {"injection": "orthoinj", "ortho_eps": eps})
    with pytest.raises(ValueError, match="^Expected a positive finite ortho_eps in .*config.json$"):
        ortho_epsilon(tmp_path)


@pytest.fixture
def release(tmp_path):
    """A target with orthogonal injection and a drafter made for depth 2."""
    target = tmp_path / "target"
    write_config(target / "loop", {"injection": "orthoinj", "ortho_eps": 0.5})
    drafter = write_config(tmp_path / "drafter", {
        "target_layer_ids": [1, 15, 31], "num_target_layers": 32, "hidden_size": 64,
        "target_layer_ids_by_depth": {"1": [1, 11, 23], "2": [1, 15, 31], "3": [2, 20, 39]},
    })
    (drafter / "model.safetensors").write_bytes(b"weights")
    (drafter / ".cache").mkdir()
    return target, drafter


def test_drafter_used_as_it_is_at_its_own_depth(release):
    target, drafter = release
    with DraftCheckpoint(target, drafter, 2) as draft:
        assert draft.path == drafter


def test_drafter_view_for_another_depth(release):
    target, drafter = release
    draft = DraftCheckpoint(target, drafter, 3)
    view = draft.path
    assert view != drafter and view.name.startswith("tunewick-draft-")
    assert sorted(os.listdir(view)) == ["config.json", "model.safetensors"]
    assert (view / "model.safetensors").read_bytes() == b"weights"
    config = json.loads((view / "config.json").read_text())
    assert config["target_layer_ids"] == [2, 20, 39] and config["num_target_layers"] == 40
    assert config["hidden_size"] == 64
    draft.close()
    assert not view.exists() and (drafter / "model.safetensors").exists()


@pytest.mark.parametrize("taps", [[1, 2], [0, 1, 40], [], [1, 2, "3"]], ids=repr)
def test_drafter_taps_refused(release, taps):
    target, drafter = release
    config = json.loads((drafter / "config.json").read_text())
    config["target_layer_ids_by_depth"]["3"] = taps
    write_config(drafter, config)
    with pytest.raises(ValueError, match="^Invalid RIduve taps for depth 3 in "):
        DraftCheckpoint(target, drafter, 3)


def test_no_draft_model_cases(release, tmp_path):
    target, drafter = release
    assert DraftCheckpoint(target, None, 2).path is None
    assert DraftCheckpoint(target, tmp_path / "missing", 2).path is None
    config = json.loads((drafter / "config.json").read_text())
    del config["target_layer_ids_by_depth"]["1"]
    write_config(drafter, config)
    assert DraftCheckpoint(target, drafter, 1).path is None
    additive = write_config(tmp_path / "plain" / "loop", {"injection": "additive"}).parent
    # additive injection: only depth 2 and only without per-depth taps
    assert DraftCheckpoint(additive, drafter, 2).path is None
    del config["target_layer_ids_by_depth"]
    write_config(drafter, config)
    assert DraftCheckpoint(additive, drafter, 2).path == drafter
    assert DraftCheckpoint(additive, drafter, 3).path is None


@pytest.mark.parametrize("count", [16, 37, 1000, 24576 * 4], ids=["one-block", "tail-redrawn", "many-blocks", "table"])
def test_the_replayed_draws_are_pytorchs_generator(count):
    import numpy as np
    import torch

    from tunewick.lm.loop_config import replayed_normal

    drawn = torch.randn(count, generator=torch.Generator().manual_seed(42)).numpy()
    # PyTorch's vectorised float32 functions round differently from float64 rounded once
    assert np.abs(replayed_normal(count, 42) - drawn).max() < 4e-6


def test_without_pytorch_the_table_values_are_the_replayed_draws(monkeypatch):
    import sys

    import numpy as np

    from tunewick.lm.loop_config import initial_state_table, initial_state_values

    expected = initial_state_table(24, 64).numpy()
    monkeypatch.setitem(sys.modules, "torch", None)
    replayed = initial_state_values(24, 64)
    assert replayed.dtype == np.float32 and replayed.shape == (24, 64)
    assert np.abs(replayed - expected).max() < 1e-6
