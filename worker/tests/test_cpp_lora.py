"""A language-model LoRA adapter translated for the native program's converted model."""

import importlib.util

import numpy as np
import pytest
import torch
from safetensors.torch import save_file

from tunewick import lora
from tunewick.backend.cpp import lora as cpp_lora
from tunewick.lora import Pair

WIDTH = 4


@pytest.fixture(autouse=True)
def no_adapter(monkeypatch):
    monkeypatch.setenv(lora.ENV, "")
    monkeypatch.delenv(lora.ENV)


def pair(rows, rank=2, factor=0.5, seed=0, columns=WIDTH):
    generator = np.random.default_rng(seed)
    return Pair(generator.standard_normal((rank, columns)).astype(np.float32),
                generator.standard_normal((rows, rank)).astype(np.float32), factor)


TABLE = [
    ("mlp.up_proj", "ffn_up"), ("mlp.down_proj", "ffn_down"), ("mlp.gate_proj", "ffn_gate"),
    ("self_attn.q_proj", "attn_q"), ("self_attn.k_proj", "attn_k"), ("self_attn.v_proj", "attn_v"),
    ("self_attn.o_proj", "attn_output"), ("linear_attn.in_proj_qkv", "attn_qkv"),
    ("linear_attn.in_proj_z", "attn_gate"), ("linear_attn.in_proj_a", "ssm_alpha"),
    ("linear_attn.in_proj_b", "ssm_beta"), ("linear_attn.out_proj", "ssm_out"),
]


@pytest.mark.parametrize("projection, tensor", TABLE, ids=[case[1] for case in TABLE])
def test_each_projection_lands_on_its_tensor(projection, tensor):
    one = pair(6)
    [(target, a, b)] = cpp_lora.translate({f"layers.3.{projection}.weight": one},
                                          {f"blk.3.{tensor}.weight": (6, WIDTH)})
    assert target == f"blk.3.{tensor}.weight"
    assert a.dtype == b.dtype == np.float32
    assert np.array_equal(a, one.a) and np.allclose(b, one.b * 0.5)


@pytest.mark.parametrize("layer, block", [(0, 0), (15, 15), (16, 32), (23, 39)])
def test_layers_after_the_first_sixteen_move_past_the_unrolled_visits(layer, block):
    [(target, _, _)] = cpp_lora.translate({f"layers.{layer}.mlp.up_proj.weight": pair(6)},
                                          {f"blk.{block}.ffn_up.weight": (6, WIDTH)})
    assert target == f"blk.{block}.ffn_up.weight"


def test_a_gate_pair_fills_only_its_rows_of_the_joined_tensor():
    gate = pair(2048, rank=2, factor=0.25, seed=1)
    [(target, a, b)] = cpp_lora.translate({"layers.4.linear_attn.in_proj_z.weight": gate},
                                          {"blk.4.attn_qkv_gate.weight": (8192, WIDTH)})
    assert target == "blk.4.attn_qkv_gate.weight" and b.shape == (8192, 2)
    assert not b[:6144].any()
    assert np.allclose(b[6144:], gate.b * 0.25)


def test_two_parts_of_one_joined_tensor_keep_their_own_factors():
    qkv, gate = pair(6144, rank=3, factor=2.0, seed=2), pair(2048, rank=2, factor=0.25, seed=3)
    [(target, a, b)] = cpp_lora.translate(
        {"layers.20.linear_attn.in_proj_qkv.weight": qkv, "layers.20.linear_attn.in_proj_z.weight": gate},
        {"blk.36.attn_qkv_gate.weight": (8192, WIDTH)})
    assert target == "blk.36.attn_qkv_gate.weight"
    assert np.array_equal(a, np.concatenate([qkv.a, gate.a]))
    assert np.allclose(b[:6144, :3], qkv.b * 2.0) and not b[6144:, :3].any()
    assert np.allclose(b[6144:, 3:], gate.b * 0.25) and not b[:6144, 3:].any()
    # the merged update is the sum of the two parts' own updates, each in its rows
    delta = b @ a
    assert np.allclose(delta[:6144], 2.0 * qkv.b @ qkv.a, atol=1e-5)
    assert np.allclose(delta[6144:], 0.25 * gate.b @ gate.a, atol=1e-5)


def test_the_beta_and_alpha_halves():
    beta, alpha = pair(16, seed=4), pair(16, seed=5)
    [(target, _, b)] = cpp_lora.translate(
        {"layers.1.linear_attn.in_proj_b.weight": beta, "layers.1.linear_attn.in_proj_a.weight": alpha},
        {"blk.1.ssm_beta_alpha.weight": (32, WIDTH)})
    assert target == "blk.1.ssm_beta_alpha.weight"
    assert np.allclose(b[:16, :2], beta.b * 0.5) and np.allclose(b[16:, 2:], alpha.b * 0.5)


REFUSED = [
    ("no-tensor", "layers.0.mlp.up_proj.weight", pair(6), {}, "GGUF has no LoRA target blk.0.ffn_up.weight"),
    ("joined-of-the-wrong-size", "layers.2.linear_attn.in_proj_z.weight", pair(2048),
     {"blk.2.attn_qkv_gate.weight": (4096, WIDTH)}, "Incompatible GGUF target blk.2.attn_qkv_gate.weight"),
    ("joined-missing", "layers.2.linear_attn.in_proj_z.weight", pair(2048), {},
     "Incompatible GGUF target blk.2.attn_qkv_gate.weight"),
    ("wrong-shape", "layers.0.mlp.up_proj.weight", pair(6), {"blk.0.ffn_up.weight": (6, 8)},
     "LoRA blk.0.ffn_up.weight needs (6, 4), model has (6, 8)"),
    ("part-of-the-wrong-rows", "layers.2.linear_attn.in_proj_z.weight", pair(2000),
     {"blk.2.attn_qkv_gate.weight": (8192, WIDTH)}, "LoRA blk.2.attn_qkv_gate.weight needs (2000, 4), model has "
                                                    "(2048, 4)"),
    ("projection-outside-the-table", "layers.0.mlp.extra_proj.weight", pair(6), {"blk.0.ffn_up.weight": (6, 4)},
     "Unsupported Brevix LM LoRA layer layers.0.mlp.extra_proj.weight"),
]


@pytest.mark.parametrize("name, one, shapes, message", [case[1:] for case in REFUSED],
                         ids=[case[0] for case in REFUSED])
def test_refusals(name, one, shapes, message):
    with pytest.raises(ValueError) as refused:
        cpp_lora.translate({name: one}, shapes)
    assert str(refused.value) == message


class Started:
    """A program class that records the commands it was started with."""

    commands = []

    def __init__(self, command):
        Started.commands.append(list(command))
        self.ready = ["ready", "x"]


def test_without_an_adapter_the_program_starts_as_asked():
    Started.commands = []
    cpp_lora.start(Started, ["tunewick-lm", "--model", "m.gguf"], "m.gguf")
    assert Started.commands == [["tunewick-lm", "--model", "m.gguf"]]


@pytest.mark.skipif(importlib.util.find_spec("gguf") is not None, reason="the gguf package is installed here")
def test_an_adapter_without_the_gguf_package(tmp_path):
    name = "base_model.model.model.layers.3.mlp.up_proj"
    save_file({f"{name}.lora_A.weight": torch.ones(2, 4), f"{name}.lora_B.weight": torch.ones(6, 2)},
              str(tmp_path / "adapter_model.safetensors"))
    lora.configure(tmp_path / "adapter_model.safetensors", 1.0, "brevix", None)
    Started.commands = []
    with pytest.raises(ValueError, match="^Brevix C\\+\\+ LoRA needs the gguf Python package used by convert_lm$"):
        cpp_lora.start(Started, ["tunewick-lm", "--model", "m.gguf"], "m.gguf")
    assert Started.commands == []
