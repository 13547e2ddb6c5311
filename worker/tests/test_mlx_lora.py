"""A LoRA adapter applied on MLX: merged into weight maps, and beside quantised layers of a tower."""

import numpy as np
import pytest
import torch
from safetensors.torch import save_file

import mlx.core as mx
import mlx.nn as nn
from mlx_lm.models.qwen3_5 import DecoderLayer, TextModelArgs
from tunewick import lora
from tunewick.backend.mlx import lora as mlx_lora

Q = "model.layers.0.self_attn.q_proj.weight"
V = "model.layers.0.self_attn.v_proj.weight"


@pytest.fixture(autouse=True)
def no_adapter(monkeypatch):
    monkeypatch.setenv(lora.ENV, "")
    monkeypatch.delenv(lora.ENV)


def _adapter(folder, targets, model, rank=2, seed=0):
    """Configures an adapter with a pair for each (PEFT layer name, rows, columns); returns the matrices."""
    generator = torch.Generator().manual_seed(seed)
    tensors, pairs = {}, {}
    for layer, rows, columns in targets:
        a, b = torch.randn(rank, columns, generator=generator), torch.randn(rows, rank, generator=generator)
        tensors[f"base_model.model.{layer}.lora_A.weight"] = a
        tensors[f"base_model.model.{layer}.lora_B.weight"] = b
        pairs[layer] = (a.numpy(), b.numpy())
    folder.mkdir(parents=True, exist_ok=True)
    save_file(tensors, str(folder / "style.safetensors"), metadata={"lora_alpha": "4"})
    lora.configure(folder / "style.safetensors", 0.5, model, None)
    return pairs


def _weights(seed=1):
    rng = np.random.default_rng(seed)
    return {Q: mx.array(rng.normal(size=(6, 8)).astype(np.float32)).astype(mx.bfloat16),
            V: mx.array(rng.normal(size=(4, 8)).astype(np.float32))}


def test_merge_adds_the_scaled_product_in_the_weights_type(tmp_path):
    pairs = _adapter(tmp_path, [("model.layers.0.self_attn.q_proj", 6, 8)], "yue2")
    weights = _weights()
    original = np.array(weights[Q].astype(mx.float32))
    mlx_lora.merge("yue2", weights)
    a, b = pairs["model.layers.0.self_attn.q_proj"]
    # alpha 4 over rank 2, at half strength
    assert weights[Q].dtype == mx.bfloat16
    assert np.allclose(np.array(weights[Q].astype(mx.float32)), original + 1.0 * b @ a, atol=1e-4)


MISSES = [
    ("unknown-target", [("model.layers.0.self_attn.q_proj", 6, 8), ("model.layers.9.self_attn.q_proj", 6, 8)],
     "yue2 has no LoRA target model.layers.9.self_attn.q_proj.weight"),
    ("wrong-shape", [("model.layers.0.self_attn.q_proj", 6, 8), ("model.layers.0.self_attn.v_proj", 5, 8)],
     "LoRA model.layers.0.self_attn.v_proj.weight needs (5, 8), model has (4, 8)"),
]


@pytest.mark.parametrize("targets, message", [case[1:] for case in MISSES], ids=[case[0] for case in MISSES])
def test_a_refused_adapter_changes_no_weight(tmp_path, targets, message):
    _adapter(tmp_path, targets, "yue2")
    weights = _weights()
    before = {name: np.array(value.astype(mx.float32)) for name, value in weights.items()}
    with pytest.raises(ValueError) as refused:
        mlx_lora.merge("yue2", weights)
    assert str(refused.value) == message
    for name, value in weights.items():
        assert np.array_equal(np.array(value.astype(mx.float32)), before[name])


def test_without_an_adapter_nothing_changes():
    weights = _weights()
    assert mlx_lora.merge("yue2", weights) is weights


class Tower:
    def __init__(self):
        args = TextModelArgs.from_dict({"hidden_size": 64, "num_hidden_layers": 2, "num_attention_heads": 2,
                                        "num_key_value_heads": 1, "head_dim": 32, "intermediate_size": 128,
                                        "linear_num_key_heads": 2, "linear_key_head_dim": 32,
                                        "linear_num_value_heads": 2, "linear_value_head_dim": 32,
                                        "layer_types": ["linear_attention", "full_attention"]})
        self.layers = [DecoderLayer(args, index) for index in range(2)]
        nn.quantize(self.layers[1], 64, 4, class_predicate=lambda path, module: path.startswith("mlp"))


def test_the_product_models_tower_merges_plain_layers_and_adapts_quantised_ones(tmp_path):
    pairs = _adapter(tmp_path, [("model.layers.0.mlp.up_proj", 128, 64), ("model.layers.1.mlp.down_proj", 64, 128)],
                     "brevix")
    tower = Tower()
    plain = np.array(tower.layers[0].mlp.up_proj.weight)
    quantised = tower.layers[1].mlp.down_proj
    mlx_lora.brevix(tower)
    a, b = pairs["model.layers.0.mlp.up_proj"]
    assert np.allclose(np.array(tower.layers[0].mlp.up_proj.weight), plain + b @ a, atol=1e-4)
    adapted = tower.layers[1].mlp.down_proj
    assert isinstance(adapted, mlx_lora.AdaptedLinear) and adapted.base is quantised
    x = mx.array(np.random.default_rng(3).normal(size=(2, 128)).astype(np.float32))
    a, b = pairs["model.layers.1.mlp.down_proj"]
    expected = np.array(quantised(x)) + np.array(x) @ a.T @ b.T
    assert np.allclose(np.array(adapted(x)), expected, atol=1e-3)


def test_the_product_models_tower_is_left_alone_when_a_target_is_missing(tmp_path):
    _adapter(tmp_path, [("model.layers.0.mlp.up_proj", 128, 64), ("model.layers.1.mlp.up_proj", 128, 64),
                        ("model.layers.1.linear_attn.in_proj_a", 2, 64)], "brevix")
    tower = Tower()
    before = np.array(tower.layers[0].mlp.up_proj.weight)
    quantised = tower.layers[1].mlp.up_proj
    with pytest.raises(ValueError, match=r"^Brevix has no LoRA target layers\.1\.linear_attn\.in_proj_a\.weight$"):
        mlx_lora.brevix(tower)
    assert np.array_equal(np.array(tower.layers[0].mlp.up_proj.weight), before)
    assert tower.layers[1].mlp.up_proj is quantised
