"""A language-model LoRA adapter translated for the native program's converted model."""

import struct
import sys
from pathlib import Path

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


def test_an_adapter_without_the_gguf_package(tmp_path, monkeypatch):
    # a None entry makes the import fail as it does where the package is not installed
    monkeypatch.setitem(sys.modules, "gguf", None)
    name = "base_model.model.model.layers.3.mlp.up_proj"
    save_file({f"{name}.lora_A.weight": torch.ones(2, 4), f"{name}.lora_B.weight": torch.ones(6, 2)},
              str(tmp_path / "adapter_model.safetensors"))
    lora.configure(tmp_path / "adapter_model.safetensors", 1.0, "brevix", None)
    Started.commands = []
    with pytest.raises(ValueError, match="^Brevix C\\+\\+ LoRA needs the gguf Python package used by convert_lm$"):
        cpp_lora.start(Started, ["tunewick-lm", "--model", "m.gguf"], "m.gguf")
    assert Started.commands == []


# GGUF version 3, written and read here by the published layout, independently of the gguf package
ALIGNMENT = 32
F32, F16, Q8_0 = 0, 1, 8
STRING, FLOAT32 = 8, 6


def _text(text):
    raw = text.encode()
    return struct.pack("<Q", len(raw)) + raw


def write_model(path, tensors):
    """A GGUF model file of `tensors` {name: (type, rows, columns)}, data zero."""
    sizes = {F32: lambda n: 4 * n, F16: lambda n: 2 * n, Q8_0: lambda n: n // 32 * 34}
    metadata = _text("general.architecture") + struct.pack("<I", STRING) + _text("qwen35")
    infos, offset, lengths = b"", 0, []
    for name, (kind, rows, columns) in tensors.items():
        infos += _text(name) + struct.pack("<IQQIQ", 2, columns, rows, kind, offset)
        length = sizes[kind](rows * columns)
        lengths.append(length)
        offset += length + -length % ALIGNMENT
    head = struct.pack("<4sIQQ", b"GGUF", 3, len(tensors), 1) + metadata + infos
    body = b"".join(bytes(length + -length % ALIGNMENT) for length in lengths)
    path.write_bytes(head + bytes(-len(head) % ALIGNMENT) + body)


def read_adapter(path):
    """(metadata, {tensor: float32 array}) of a GGUF adapter, checking the layout on the way."""
    data = path.read_bytes()
    magic, version, tensor_count, kv_count = struct.unpack_from("<4sIQQ", data)
    assert (magic, version) == (b"GGUF", 3)
    offset = 24

    def text():
        nonlocal offset
        (length,) = struct.unpack_from("<Q", data, offset)
        offset += 8 + length
        return data[offset - length:offset].decode()

    metadata = {}
    for _ in range(kv_count):
        key = text()
        (kind,) = struct.unpack_from("<I", data, offset)
        offset += 4
        if kind == STRING:
            metadata[key] = text()
        else:
            assert kind == FLOAT32
            metadata[key] = struct.unpack_from("<f", data, offset)[0]
            offset += 4
    infos = []
    for _ in range(tensor_count):
        name = text()
        (dimensions,) = struct.unpack_from("<I", data, offset)
        shape = struct.unpack_from("<" + "Q" * dimensions, data, offset + 4)
        kind, start = struct.unpack_from("<IQ", data, offset + 4 + 8 * dimensions)
        offset += 4 + 8 * dimensions + 12
        assert kind == F32 and start % ALIGNMENT == 0
        infos.append((name, shape, start))
    base = offset + -offset % ALIGNMENT
    tensors = {}
    for name, (columns, rows), start in infos:
        tensors[name] = np.frombuffer(data, np.float32, rows * columns, base + start).reshape(rows, columns)
    return metadata, tensors


class Reading:
    """A program class that reads the adapter it is given while it exists, as the program does before its ready line."""

    ready_words = ["ready", "cpu", cpp_lora.LOADED]
    seen = []

    def __init__(self, command):
        self.command = list(command)
        self.adapter = Path(command[command.index("--lora") + 1])
        Reading.seen.append(read_adapter(self.adapter))
        self.ready = list(Reading.ready_words)
        self.closed = False

    def close(self):
        self.closed = True


def _configure(tmp_path):
    up, gate = "base_model.model.model.layers.3.mlp.up_proj", "base_model.model.model.layers.20.linear_attn.in_proj_z"
    generator = torch.Generator().manual_seed(0)
    tensors = {f"{up}.lora_A.weight": torch.randn(2, WIDTH, generator=generator),
               f"{up}.lora_B.weight": torch.randn(6, 2, generator=generator),
               # the joined tensor is 32 columns wide
               f"{gate}.lora_A.weight": torch.randn(2, 32, generator=generator),
               f"{gate}.lora_B.weight": torch.randn(2048, 2, generator=generator)}
    save_file(tensors, str(tmp_path / "adapter_model.safetensors"))
    lora.configure(tmp_path / "adapter_model.safetensors", 0.5, "brevix", None)
    write_model(tmp_path / "lm.gguf", {"blk.3.ffn_up.weight": (F16, 6, WIDTH),
                                       "blk.36.attn_qkv_gate.weight": (Q8_0, 8192, 32),
                                       "blk.3.ffn_down.weight": (F32, WIDTH, 6)})
    return tensors, up, gate


def test_an_adapter_is_written_as_a_gguf_adapter_of_the_models_tensors(tmp_path):
    # the joined tensor is quantized: its shape alone is read
    tensors, up, gate = _configure(tmp_path)
    Reading.seen, Reading.ready_words = [], ["ready", "cpu", cpp_lora.LOADED]
    program = cpp_lora.start(Reading, ["tunewick-lm", "--model", str(tmp_path / "lm.gguf")], tmp_path / "lm.gguf")
    assert program.command[:3] == ["tunewick-lm", "--model", str(tmp_path / "lm.gguf")]
    assert program.ready == ["ready", "cpu"] and not program.adapter.parent.exists()
    [(metadata, written)] = Reading.seen
    assert metadata == {"general.architecture": "qwen35", "general.type": "adapter", "adapter.type": "lora",
                        "adapter.lora.alpha": 0.0}
    assert sorted(written) == ["blk.3.ffn_up.weight.lora_a", "blk.3.ffn_up.weight.lora_b",
                               "blk.36.attn_qkv_gate.weight.lora_a", "blk.36.attn_qkv_gate.weight.lora_b"]
    assert np.array_equal(written["blk.3.ffn_up.weight.lora_a"], tensors[f"{up}.lora_A.weight"].numpy())
    # the strength folded into B; float32 products of float32 inputs
    assert np.allclose(written["blk.3.ffn_up.weight.lora_b"], tensors[f"{up}.lora_B.weight"].numpy() * 0.5,
                       rtol=1e-6, atol=0)
    joined = written["blk.36.attn_qkv_gate.weight.lora_b"]
    assert joined.shape == (8192, 2) and not joined[:6144].any()
    assert np.allclose(joined[6144:], tensors[f"{gate}.lora_B.weight"].numpy() * 0.5, rtol=1e-6, atol=0)


def test_a_program_that_did_not_load_the_adapter_is_closed_and_refused(tmp_path):
    _configure(tmp_path)
    Reading.seen, Reading.ready_words = [], ["ready", "cpu"]
    started = []

    class Old(Reading):
        def __init__(self, command):
            super().__init__(command)
            started.append(self)

    with pytest.raises(ValueError, match=f"^{cpp_lora.OLD_PROGRAM}$"):
        cpp_lora.start(Old, ["tunewick-lm"], tmp_path / "lm.gguf")
    assert [program.closed for program in started] == [True]
