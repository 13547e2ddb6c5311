"""The looped backbone and its loader: the visit layout and cache slots per depth, the loop injection,
and the checks a checkpoint folder must pass."""

import json

import pytest
import torch
from safetensors.torch import load_file, save_file

from lm_checkpoints import copy_checkpoint
from tunewick.backend.pytorch.loop_boundary import inject
from tunewick.backend.pytorch.nanovllm import model as looped
from tunewick.lm import loop_config


@pytest.mark.parametrize("depth, visits, entries", [(1, 24, [8]), (2, 32, [8, 16]), (3, 40, [8, 16, 24])])
def test_depth_sets_the_visits_core_entries_and_slots(random_models, depth, visits, entries):
    model, config, loaded = looped.load_looped(random_models / "lm", "cpu", torch.bfloat16, context=64, depth=depth)
    assert loaded == depth and model.depth == depth
    assert len(model.layout) == visits and model.boundary_visits == entries
    assert model.layout == [*range(8), *list(range(8, 16)) * depth, *range(16, 24)]
    # three delta-rule layers, then one attention layer, six times
    attention_visits = [visit for visit, layer in enumerate(model.layout) if (layer + 1) % 4 == 0]
    assert model.kv_count == len(attention_visits) == visits // 4
    assert model.gdn_count == visits - visits // 4
    assert [model.kv_slots[visit] for visit in attention_visits] == list(range(model.kv_count))
    assert all(model.gdn_slots[visit] == -1 for visit in attention_visits)
    assert sorted(slot for slot in model.gdn_slots if slot >= 0) == list(range(model.gdn_count))
    if depth == 2:
        # the two visits of core layer 11 must not share keys
        first, second = [visit for visit, layer in enumerate(model.layout) if layer == 11]
        assert (model.kv_slots[first], model.kv_slots[second]) == (2, 4)


def test_injection_is_additive_unless_orthogonal_injection_is_configured():
    generator = torch.Generator().manual_seed(0)
    state, write = torch.randn(3, 16, generator=generator), torch.randn(3, 16, generator=generator)
    decay = torch.rand(16, generator=generator)
    assert torch.equal(inject(state, decay, write, None), state * decay + write)
    orthogonal = inject(state, decay, write, 1e-6)
    retained = orthogonal - write
    assert torch.allclose((retained * write).sum(-1), torch.zeros(3), atol=1e-4)
    assert not torch.allclose(orthogonal, state * decay + write)


def test_the_position_table_is_the_same_for_every_load(random_models, tmp_path):
    folder = copy_checkpoint(random_models / "lm", tmp_path / "lm")
    first, _, _ = looped.load_looped(folder, "cpu", torch.bfloat16, context=32)
    second, _, _ = looped.load_looped(folder, "cpu", torch.bfloat16, context=32)
    assert torch.equal(first.injection.initial_state, second.injection.initial_state)
    generator = torch.Generator().manual_seed(42)
    expected = (torch.randn(32, 64, generator=generator) / 8).to(torch.bfloat16)
    assert torch.equal(first.injection.initial_state, expected)
    assert torch.equal(loop_config.initial_state_table(32, 64), torch.randn(
        32, 64, generator=torch.Generator().manual_seed(42)) / 8)


def test_a_stored_position_table_is_used_and_its_shape_checked(random_models, tmp_path):
    folder = copy_checkpoint(random_models / "lm", tmp_path / "lm")
    table = torch.full((16, 64), 0.25)
    save_file({"initial_state": table}, str(folder / "loop" / "initial_state.safetensors"))
    model, _, _ = looped.load_looped(folder, "cpu", torch.bfloat16, context=16)
    assert torch.equal(model.injection.initial_state, table.to(torch.bfloat16))
    with pytest.raises(ValueError, match=r"the initial loop state must be \(24, 64\), not \(16, 64\)"):
        looped.load_looped(folder, "cpu", torch.bfloat16, context=24)


def test_orthogonal_injection_comes_from_the_loop_configuration(random_models, tmp_path):
    folder = copy_checkpoint(random_models / "lm", tmp_path / "lm")
    (folder / "loop" / "config.json").write_text(json.dumps({"injection": "orthoinj", "ortho_eps": 0.001}))
    model, _, _ = looped.load_looped(folder, "cpu", torch.bfloat16, context=16)
    assert model.injection.ortho_eps == 0.001


def _rewrite(folder, change):
    path = folder / "model.safetensors"
    tensors = load_file(str(path))
    change(tensors)
    save_file(tensors, str(path))


def _rename_first(tensors):
    tensors["vision.weight"] = tensors.pop("model.language_model.norm.weight")


def _extra(tensors):
    tensors["model.language_model.layers.0.mlp.bonus.weight"] = torch.zeros(2)


def _missing(tensors):
    del tensors["model.language_model.norm.weight"]


def _packed_without_scheme(tensors):
    tensors["model.language_model.layers.0.mlp.gate_proj.weight_packed"] = torch.zeros(128, 8, dtype=torch.int32)


def _injection_names(folder):
    save_file({"projection.weight": torch.eye(64), "log_a": torch.zeros(64), "bias": torch.zeros(64)},
              str(folder / "loop" / "weights.safetensors"))


def _injection_shape(folder):
    save_file({"projection.weight": torch.eye(32), "log_a": torch.zeros(64), "dt_bias": torch.zeros(64)},
              str(folder / "loop" / "weights.safetensors"))


def _injection_nonfinite(folder):
    save_file({"projection.weight": torch.eye(64), "log_a": torch.full((64,), float("inf")),
               "dt_bias": torch.zeros(64)}, str(folder / "loop" / "weights.safetensors"))


def _layer_count(folder):
    config = json.loads((folder / "config.json").read_text())
    config["text_config"]["layer_types"] = config["text_config"]["layer_types"][:12]
    (folder / "config.json").write_text(json.dumps(config))


@pytest.mark.parametrize("damage, message", [
    (lambda folder: _rewrite(folder, _rename_first), "the checkpoint holds weights this runtime does not use: vision"),
    (lambda folder: _rewrite(folder, _extra), r"the checkpoint keys do not match Qwen3.5: \['blocks.0.mlp.bonus"),
    (lambda folder: _rewrite(folder, _missing), r"the checkpoint does not cover these parameters: \['norm.weight'\]"),
    (lambda folder: _rewrite(folder, _packed_without_scheme),
     "the checkpoint holds packed weights but its config.json does not declare a compressed-tensors scheme"),
    (lambda folder: (folder / "loop" / "weights.safetensors").unlink(), "the loop's injection weights are missing"),
    (_injection_names, r"unexpected Brevix injection names in .*: \['bias', 'log_a', 'projection.weight'\]"),
    (_injection_shape, "the Brevix injection dimensions differ from the decoder"),
    (_injection_nonfinite, "the saved Brevix injection contains nonfinite weights"),
    (_layer_count, "the Brevix loop needs the original 24-layer Qwen3.5-2B checkpoint"),
], ids=["outside-prefix", "unexpected", "uncovered", "packed-no-scheme", "no-injection", "injection-names",
        "injection-shape", "injection-nonfinite", "layers"])
def test_checkpoints_that_fail_to_load(random_models, tmp_path, damage, message):
    folder = copy_checkpoint(random_models / "lm", tmp_path / "lm")
    damage(folder)
    with pytest.raises(ValueError, match=message):
        looped.load_looped(folder, "cpu", torch.bfloat16, context=16)


def test_packed_checkpoint_groups_must_be_complete(random_models, tmp_path):
    folder = copy_checkpoint(random_models / "lm-int4", tmp_path / "lm")
    _rewrite(folder, lambda tensors: tensors.pop("model.language_model.layers.2.mlp.up_proj.weight_scale"))
    with pytest.raises(ValueError, match=r"blocks.2.mlp.up_proj: the checkpoint stores \['weight_packed', "
                                         r"'weight_shape'\]; a quantized projection needs weight_scale"):
        looped.load_looped(folder, "cpu", torch.bfloat16, context=16)


def test_a_backbone_of_another_layer_count_is_refused():
    config = looped.TextConfig.read({**json.loads(json.dumps(_TEXT)), "layer_types": ["full_attention"] * 12},
                                    torch.bfloat16)
    with pytest.raises(ValueError, match="the Brevix loop needs the 24-layer Qwen3.5 checkpoint, not 12 layers"):
        looped.LoopedQwen35(config, 2, 16, torch.bfloat16, "cpu")


_TEXT = {"hidden_size": 64, "num_attention_heads": 4, "num_key_value_heads": 2, "head_dim": 32,
         "intermediate_size": 128, "rms_norm_eps": 1e-6, "vocab_size": 100, "linear_num_value_heads": 16,
         "linear_num_key_heads": 16, "linear_key_head_dim": 8, "linear_value_head_dim": 8,
         "linear_conv_kernel_dim": 4}


def test_depth_outside_one_to_three_is_refused(random_models, monkeypatch):
    monkeypatch.setenv("TUNEWICK_LOOP_DEPTH", "4")
    with pytest.raises(ValueError, match="TUNEWICK_LOOP_DEPTH must be 1, 2 or 3"):
        looped.load_looped(random_models / "lm", "cpu", torch.bfloat16, context=16)


def test_every_released_tensor_is_the_loaded_one(random_models):
    model, _, _ = looped.load_looped(random_models / "lm", "cpu", torch.bfloat16, context=16)
    stored = load_file(str(random_models / "lm" / "model.safetensors"))
    assert torch.equal(model.blocks[3].self_attn.q_proj.weight,
                       stored["model.language_model.layers.3.self_attn.q_proj.weight"])
    assert torch.equal(model.embed.weight, stored["model.language_model.embed_tokens.weight"])
    assert not any(tensor.is_meta or tensor.requires_grad for tensor in model.parameters())
