"""The looped model's configuration on vLLM: the logical layer list, the names the physical weights load
under, the loop's buffers and the checks before anything runs."""

import json
from types import SimpleNamespace

import pytest
import torch
from safetensors.torch import save_file

from tunewick.backend.pytorch.vllm_runtime import lm_loop
from tunewick.backend.pytorch.vllm_runtime.lm_loop import (attach_loop_buffers, canonical_names, check_one_gpu,
                                                           configure_loop, loop_override)
from tunewick.backend.pytorch.loop_boundary import logical_layers
from tunewick.lm import loop_config

TYPES = ["linear_attention", "linear_attention", "linear_attention", "full_attention"] * 6


def _config(types=TYPES, layers=24):
    return SimpleNamespace(architectures=["Qwen3_5ForConditionalGeneration"],
                           text_config=SimpleNamespace(layer_types=list(types), num_hidden_layers=layers))


@pytest.mark.parametrize("depth, count", [(1, 24), (2, 32), (3, 40)])
def test_every_visit_becomes_a_layer_of_its_own(depth, count):
    config = configure_loop(_config(), depth, "/lm/loop/weights.safetensors")
    text = config.text_config
    assert text.num_hidden_layers == len(text.layer_types) == count
    assert text.layer_types == [TYPES[layer] for layer in [*range(8), *list(range(8, 16)) * depth, *range(16, 24)]]
    assert config.architectures == ["TunewickLoopedQwen35ForConditionalGeneration"]
    assert config.tunewick_loop_injection_path == "/lm/loop/weights.safetensors"


def test_a_dummy_configuration_without_text_is_left_alone():
    dummy = SimpleNamespace(architectures=["X"])
    assert configure_loop(dummy, 2, "/p") is dummy and dummy.architectures == ["X"]
    assert loop_override(dummy, 2, "TunewickNativeBrevixLoop2", "/p") is dummy and not hasattr(dummy, "tunewick_loop_injection_path")


@pytest.mark.parametrize("config", [_config(TYPES[:12], 12), _config(TYPES, 12), _config(TYPES[:12], 24)],
                         ids=["12-layers", "count-and-list-differ", "short-list"])
def test_only_the_original_24_layers_can_loop(config):
    with pytest.raises(ValueError, match=f"^{lm_loop.NOT_ORIGINAL}$"):
        configure_loop(config, 2, "/p")


def test_the_override_names_the_runtimes_class_and_the_split_limit():
    config = loop_override(_config(), 3, "TunewickAmdBrevixLoop", "/p", split_limit=248044)
    assert config.architectures == ["TunewickAmdBrevixLoop"] and config.tunewick_vocab_split_limit == 248044
    assert config.text_config.num_hidden_layers == 40


@pytest.mark.parametrize("depth, physical, logical", [
    (2, 3, 3), (2, 8, 8), (2, 15, 15), (2, 16, 24), (2, 23, 31), (3, 16, 32), (1, 20, 20)])
def test_a_physical_layer_loads_under_its_first_visit(depth, physical, logical):
    tensor = torch.zeros(1)
    names = [f"model.language_model.layers.{physical}.mlp.gate_proj.weight_packed", "model.language_model.norm.weight",
             "model.visual.blocks.3.attn.qkv.weight"]
    renamed = [name for name, _ in canonical_names(((name, tensor) for name in names), logical_layers(depth))]
    assert renamed == [f"model.language_model.layers.{logical}.mlp.gate_proj.weight_packed", names[1], names[2]]


@pytest.mark.parametrize("start, end, count, message", [
    (0, 32, 32, None), (0, 16, 32, lm_loop.ONE_GPU), (8, 32, 32, lm_loop.ONE_GPU), (0, 33, 33, lm_loop.ONE_GPU)],
    ids=["whole", "first-half", "second-half", "not-a-loop"])
def test_every_logical_layer_runs_on_one_gpu(start, end, count, message):
    backbone = SimpleNamespace(start_layer=start, end_layer=end)
    if message is None:
        assert check_one_gpu(backbone, count) == 2
    else:
        with pytest.raises(ValueError, match=f"^{message}$"):
            check_one_gpu(backbone, count)


# the loop's buffers


def _injection(folder, **tensors):
    folder.mkdir(parents=True, exist_ok=True)
    values = {"projection.weight": torch.eye(8) * 2, "log_a": torch.zeros(8), "dt_bias": torch.zeros(8)}
    values.update(tensors)
    save_file({name: value for name, value in values.items() if value is not None}, str(folder / "weights.safetensors"))
    return folder / "weights.safetensors"


def test_until_loaded_the_boundary_is_an_identity_write_and_an_e_fold_decay():
    backbone = torch.nn.Module()
    attach_loop_buffers(backbone, 16, 8, torch.float32, "cpu")
    assert torch.equal(backbone.injection_projection, torch.eye(8))
    assert torch.equal(backbone.injection_scale, torch.ones(8))
    assert torch.allclose(backbone.injection_decay, torch.full((8,), 0.36787944))
    assert torch.equal(backbone.initial_state, loop_config.initial_state_table(16, 8))
    assert backbone.ortho_eps is None and not dict(backbone.state_dict())


def test_a_named_injection_file_is_loaded_and_announced(tmp_path, capsys):
    path = _injection(tmp_path / "loop", log_a=torch.full((8,), 0.5))
    (tmp_path / "loop" / "config.json").write_text(json.dumps({"injection": "orthoinj", "ortho_eps": 0.01}))
    backbone = torch.nn.Module()
    attach_loop_buffers(backbone, 16, 8, torch.bfloat16, "cpu", str(path))
    scale = torch.nn.functional.softplus(torch.zeros(8))
    assert torch.equal(backbone.injection_projection, (torch.eye(8) * 2).to(torch.bfloat16))
    assert torch.equal(backbone.injection_scale, scale.to(torch.bfloat16))
    assert torch.equal(backbone.injection_decay, torch.exp(-scale * torch.exp(torch.tensor(0.5))).to(torch.bfloat16))
    assert backbone.ortho_eps == 0.01
    assert capsys.readouterr().out == f"BREVIX_LEARNED_INJECTION_LOADED {path}\n"


@pytest.mark.parametrize("tensors, message", [
    ({"bias": torch.zeros(8)}, r"Unexpected Brevix injection parameter names in .*: \['bias', 'dt_bias', 'log_a', "),
    ({"log_a": torch.zeros(4)}, "Brevix injection parameter dimensions differ from the decoder"),
    ({"dt_bias": torch.full((8,), float("nan"))}, "The saved Brevix injection contains nonfinite weights"),
], ids=["names", "dimensions", "nonfinite"])
def test_an_injection_file_that_does_not_fit_is_refused(tmp_path, tensors, message):
    path = _injection(tmp_path / "loop", **tensors)
    with pytest.raises(ValueError, match=message):
        attach_loop_buffers(torch.nn.Module(), 16, 8, torch.float32, "cpu", str(path))
