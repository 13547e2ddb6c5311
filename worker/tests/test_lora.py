import json
import math
import os

import numpy as np
import pytest
import torch
from safetensors.torch import save_file

from tunewick import lora
from tunewick.backend.orv15 import weights as orv15_weights

Q = "base_model.model.model.layers.3.self_attn.q_proj"


@pytest.fixture(autouse=True)
def no_adapter(monkeypatch):
    # set first, so that the adapter `configure` publishes is taken away again after the test
    monkeypatch.setenv(lora.ENV, "")
    monkeypatch.delenv(lora.ENV)


def matrices(rank=4, rows=6, columns=5, seed=0, dtype=torch.float32):
    generator = torch.Generator().manual_seed(seed)
    a = torch.randn(rank, columns, generator=generator).to(dtype)
    b = torch.randn(rows, rank, generator=generator).to(dtype)
    return a, b


def adapter(folder, tensors=None, config=None, metadata=None, name="adapter_model.safetensors"):
    folder.mkdir(parents=True, exist_ok=True)
    if tensors is None:
        a, b = matrices()
        tensors = {f"{Q}.lora_A.weight": a, f"{Q}.lora_B.weight": b}
    save_file(tensors, str(folder / name), metadata=metadata)
    if config is not None:
        (folder / "adapter_config.json").write_text(json.dumps(config))
    return folder / name


# finding the file

RESOLVE = [
    ("standard-name-beside-another", ["adapter_model.safetensors", "extra.safetensors"], "adapter_model.safetensors"),
    ("diffusers-name", ["pytorch_lora_weights.safetensors", "notes.txt"], "pytorch_lora_weights.safetensors"),
    ("one-file-of-its-own-name", ["my-style.safetensors", "readme.md"], "my-style.safetensors"),
    ("two-other-files", ["a.safetensors", "b.safetensors"], "Choose a single LoRA .safetensors file in this folder"),
    ("both-standard-names", ["adapter_model.safetensors", "pytorch_lora_weights.safetensors"],
     "Choose a single LoRA .safetensors file in this folder"),
    ("none", ["weights.bin"], "Choose a single LoRA .safetensors file in this folder"),
]


@pytest.mark.parametrize("files, expected", [case[1:] for case in RESOLVE], ids=[case[0] for case in RESOLVE])
def test_resolve_a_folder(tmp_path, files, expected):
    for name in files:
        (tmp_path / name).write_bytes(b"x")
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "adapter_model.safetensors").write_bytes(b"x")
    if expected.endswith(".safetensors"):
        assert lora.resolve(tmp_path) == tmp_path / expected
    else:
        with pytest.raises(ValueError, match=f"^{expected}$"):
            lora.resolve(tmp_path)


def test_resolve_a_path(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    (tmp_path / "style.safetensors").write_bytes(b"x")
    (tmp_path / "style.bin").write_bytes(b"x")
    (tmp_path / "link.safetensors").symlink_to(tmp_path / "style.safetensors")
    assert lora.resolve("~/style.safetensors") == tmp_path / "style.safetensors"
    assert lora.resolve(tmp_path / "link.safetensors") == tmp_path / "style.safetensors"
    with pytest.raises(ValueError, match="^LoRA requires a local .safetensors file or adapter folder$"):
        lora.resolve(tmp_path / "style.bin")
    with pytest.raises(FileNotFoundError):
        lora.resolve(tmp_path / "gone.safetensors")


# digest


def test_digest_covers_the_adapter_configuration(tmp_path):
    file = adapter(tmp_path / "peft", config={"lora_alpha": 16, "r": 4})
    first, configuration = lora.identity(file)
    assert configuration == {"lora_alpha": 16, "r": 4}
    (tmp_path / "peft" / "adapter_config.json").write_text(json.dumps({"lora_alpha": 32, "r": 4}))
    assert lora.identity(file)[0] != first
    # only PEFT's own file name takes the sibling configuration
    other = adapter(tmp_path / "other", config={"lora_alpha": 16}, name="pytorch_lora_weights.safetensors")
    digest, configuration = lora.identity(other)
    assert configuration == {}
    (tmp_path / "other" / "adapter_config.json").write_text("{}")
    assert lora.identity(other)[0] == digest


def test_a_changed_adapter_is_refused_at_the_next_load(tmp_path):
    file = adapter(tmp_path / "a", config={"lora_alpha": 8})
    lora.configure(file, 1.0, "brevix", None)
    assert len(lora.read("brevix", "pt")) == 1
    # a new modification time with the same bytes is the same adapter
    os.utime(file, (1, 1))
    assert len(lora.read("brevix", "np")) == 1
    a, b = matrices(seed=1)
    save_file({f"{Q}.lora_A.weight": a, f"{Q}.lora_B.weight": b}, str(file))
    with pytest.raises(ValueError, match=r"^LoRA changed on disk\. Reload the adapter before generating\.$"):
        lora.read("brevix", "pt")
    lora.configure(file, 1.0, "brevix", None)
    (tmp_path / "a" / "adapter_config.json").write_text(json.dumps({"lora_alpha": 9}))
    with pytest.raises(ValueError, match="^LoRA changed on disk"):
        lora.read("brevix", "np")


# configure


def test_configure_publishes_the_record(tmp_path):
    file = adapter(tmp_path / "Warm Tape")
    information = lora.configure(str(tmp_path / "Warm Tape"), 0.75, "brevix", None)
    digest = lora.identity(file)[0]
    assert information == {"name": "Warm Tape", "scale": 0.75, "sha256": digest}
    record = json.loads(os.environ[lora.ENV])
    assert list(record) == ["path", "model", "name", "scale", "sha256"]
    assert record == {"path": str(file), "model": "brevix", "name": "Warm Tape", "scale": 0.75, "sha256": digest}
    plain = adapter(tmp_path / "x", name="sunny.safetensors")
    assert lora.configure(plain, 1, "brevix", None)["name"] == "sunny"
    assert lora.configure(None, 1.0, "brevix", None) is None
    assert lora.ENV not in os.environ


@pytest.mark.parametrize("scale, accepted", [(2, True), (0.01, True), (0, False), (2.5, False), (-1, False),
                                             (math.nan, False)],
                         ids=["two", "small", "zero", "above-two", "negative", "nan"])
def test_strength(tmp_path, scale, accepted):
    file = adapter(tmp_path)
    if accepted:
        assert lora.configure(file, scale, "brevix", None)["scale"] == scale
    else:
        with pytest.raises(ValueError, match="^LoRA strength must be above 0 and at most 2$"):
            lora.configure(file, scale, "brevix", None)


def one(name="layers.0.self_attn.q_proj", dtype=torch.float32):
    a, b = matrices(dtype=dtype)
    return {f"{name}.lora_A.weight": a, f"{name}.lora_B.weight": b}


REFUSALS = [
    # (id, tensors, config, metadata, model, dit, message)
    ("dit-variant-mismatch", None, {"base_model_name_or_path": "Tunewick/Orvane-v15-XL-SFT"}, None,
     "orvane-1.5", "turbo", "LoRA is for xl-sft, selected DiT is turbo"),
    ("dit-variant-from-metadata", None, None, {"base_model": "orvane-v15-sft-2"}, "orvane-1.5", "xl-sft",
     "LoRA is for sft, selected DiT is xl-sft"),
    ("dit-adapter-for-brevix", None, None, {"target": "DiT"}, "brevix", None, "Brevix requires an LM LoRA"),
    ("yue2-adapter-for-brevix", None, {"base_model_name_or_path": "m-a-p/YuE2-7B"}, None, "brevix", None,
     "LoRA requires yue2, selected brevix"),
    ("orvane-adapter-for-yue2", None, None, {"base_model": "orvane-v15-turbo"}, "yue2", None,
     "LoRA requires orvane-1.5, selected yue2"),
    ("brevix-adapter-for-orvane-1.0", None, {"base_model_name_or_path": "tunewick/v1-brevix-lm"}, None,
     "orvane-1.0", None, "LoRA requires brevix, selected orvane-1.0"),
    ("dora", None, {"use_dora": True}, None, "brevix", None, "Only standard linear LoRA adapters are supported"),
    ("other-peft-type", None, {"peft_type": "LOHA"}, None, "brevix", None,
     "Only standard linear LoRA adapters are supported"),
    ("modules-to-save", None, {"modules_to_save": ["lm_head"]}, None, "brevix", None,
     "Only standard linear LoRA adapters are supported"),
    ("empty-file", {}, None, None, "brevix", None, "Empty LoRA file"),
    ("integer-matrix", {"layers.0.self_attn.q_proj.lora_A.weight": torch.ones(2, 3, dtype=torch.int8)}, None, None,
     "brevix", None, "Expected a nonempty floating-point LoRA matrix for layers.0.self_attn.q_proj.lora_A.weight"),
    ("empty-matrix", {"layers.0.self_attn.q_proj.lora_B.weight": torch.ones(4, 0)}, None, None,
     "brevix", None, "Expected a nonempty floating-point LoRA matrix for layers.0.self_attn.q_proj.lora_B.weight"),
]


@pytest.mark.parametrize("tensors, config, metadata, model, dit, message", [case[1:] for case in REFUSALS],
                         ids=[case[0] for case in REFUSALS])
def test_configure_refuses(tmp_path, monkeypatch, tensors, config, metadata, model, dit, message):
    file = adapter(tmp_path, tensors=tensors, config=config, metadata=metadata)
    monkeypatch.setenv(lora.ENV, '{"stale": true}')
    with pytest.raises(ValueError) as error:
        lora.configure(file, 1.0, model, dit)
    assert str(error.value) == message
    # nothing is published unless every check passed
    assert lora.ENV not in os.environ


@pytest.mark.parametrize("dit", ["xl-turbo", None], ids=["named-dit", "no-dit"])
def test_matching_markers_pass(tmp_path, dit):
    file = adapter(tmp_path, tensors=one("transformer.layers.0.attn.to_q"),
                   config={"base_model_name_or_path": "Tunewick/Orvane-v15-XL-Turbo"})
    digest = lora.identity(file)[0]
    # passing every check is publishing the adapter, for the model named, under its folder's name
    assert lora.configure(file, 1.0, "orvane-1.5", dit) == {"name": tmp_path.name, "scale": 1.0, "sha256": digest}
    assert json.loads(os.environ[lora.ENV]) == {"path": str(file), "model": "orvane-1.5", "name": tmp_path.name,
                                                "scale": 1.0, "sha256": digest}


# weight names

NAMES = [
    ("peft-brevix", "brevix", f"{Q}.lora_A.weight", ("layers.3.self_attn.q_proj.weight", "A")),
    ("peft-default-adapter", "brevix", "model.language_model.layers.0.mlp.down_proj.lora_B.default.weight",
     ("layers.0.mlp.down_proj.weight", "B")),
    ("peft-without-weight-suffix", "brevix", "language_model.model.layers.12.linear_attn.in_proj_qkvz.lora_A",
     ("layers.12.linear_attn.in_proj_qkvz.weight", "A")),
    ("mlx-mlp", "brevix", "3/gate_proj/B", ("layers.3.mlp.gate_proj.weight", "B")),
    ("mlx-linear-attention", "brevix", "layers/7/out_proj/A", ("layers.7.linear_attn.out_proj.weight", "A")),
    ("mlx-attention", "brevix", "0/k_proj/A", ("layers.0.self_attn.k_proj.weight", "A")),
    ("mlx-module-path", "brevix", "2/self_attn/o_proj/B", ("layers.2.self_attn.o_proj.weight", "B")),
    ("yue2", "yue2", "base_model.model.layers.1.self_attn.v_proj.lora_A.weight",
     ("model.layers.1.self_attn.v_proj.weight", "A")),
    ("orvane-1.5-published-name", "orvane-1.5", "transformer.layers.0.attn.to_out.0.lora_B.weight",
     ("decoder.layers.0.attn.o_proj.weight", "B")),
    ("orvane-1.5-diffusion-prefix", "orvane-1.5", "diffusion_model.decoder.layers.4.cross.norm_k.lora_A.weight",
     ("decoder.layers.4.cross.k_norm.weight", "A")),
    ("orvane-1.0", "orvane-1.0", "transformer.orvane_transformer.blocks.2.ff.lora_B.weight",
     ("blocks.2.ff.weight", "B")),
]


@pytest.mark.parametrize("model, tensor, expected", [case[1:] for case in NAMES], ids=[case[0] for case in NAMES])
def test_weight_names(model, tensor, expected):
    assert lora._key(tensor, model) == expected


@pytest.mark.parametrize(
    "model, tensor, message",
    [
        ("brevix", "layers.0.self_attn.q_proj.weight", "Unsupported LoRA tensor layers.0.self_attn.q_proj.weight"),
        ("yue2", "3/gate_proj/B", "Unsupported LoRA tensor 3/gate_proj/B"),
        ("brevix", "base_model.model.model.embed_tokens.lora_A.weight",
         "Unsupported Brevix LM LoRA layer base_model.model.model.embed_tokens"),
        ("brevix", "model.layers.0.self_attn.q_proj.inner.lora_A.weight",
         "Unsupported Brevix LM LoRA layer model.layers.0.self_attn.q_proj.inner"),
    ],
    ids=["not-a-lora-tensor", "mlx-layout-is-brevix-only", "brevix-embedding", "brevix-nested-module"],
)
def test_unsupported_names(model, tensor, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        lora._key(tensor, model)


def test_orvane_checkpoint_names_become_component_parameters():
    assert orv15_weights.parameter("decoder.layers.0.attn.q_proj.weight") == ("decoder", "layers.0.attn.to_q.weight")
    assert orv15_weights.parameter("decoder.proj_in.1.weight") == ("decoder", "proj_in_conv.weight")
    assert orv15_weights.parameter("encoder.proj_out.1.weight") == ("encoder", "proj_out.1.weight")
    assert orv15_weights.parameter("null_condition_emb") == ("encoder", "null_condition_emb")


# reading the pairs

FACTORS = [
    # (id, config, metadata, rank, strength, factor)
    ("alpha-16-rank-8", {"lora_alpha": 16}, None, 8, 0.5, 1.0),
    ("rslora-rank-16", {"lora_alpha": 16, "use_rslora": True}, None, 16, 0.5, 2.0),
    ("metadata-alpha", None, {"alpha": "4"}, 2, 1.0, 2.0),
    ("metadata-lora-alpha", None, {"lora_alpha": "6"}, 3, 2.0, 4.0),
    ("config-alpha-wins", {"lora_alpha": 8}, {"alpha": "99"}, 4, 1.0, 2.0),
    ("lora-scale-without-alpha", None, {"lora_scale": "0.25"}, 4, 2.0, 0.5),
    ("neither", None, None, 4, 1.5, 1.5),
]


@pytest.mark.parametrize("config, metadata, rank, strength, factor", [case[1:] for case in FACTORS],
                         ids=[case[0] for case in FACTORS])
def test_pair_factor(tmp_path, config, metadata, rank, strength, factor):
    a, b = matrices(rank=rank)
    file = adapter(tmp_path, tensors={f"{Q}.lora_A.weight": a, f"{Q}.lora_B.weight": b}, config=config,
                   metadata=metadata)
    lora.configure(file, strength, "brevix", None)
    (pair,) = lora.read("brevix", "pt").values()
    assert pair.factor == pytest.approx(factor)


@pytest.mark.parametrize(
    "tensors, config, message",
    [
        ({f"{Q}.lora_A.weight": torch.tensor([[1.0, float("nan")]]), f"{Q}.lora_B.weight": torch.ones(2, 1)}, None,
         "LoRA contains non-finite weights"),
        ({f"{Q}.lora_A.weight": torch.ones(1, 2), f"{Q}.lora_B.weight": torch.tensor([[float("inf")], [0.0]])},
         None, "LoRA contains non-finite weights"),
        ({f"{Q}.lora_A.weight": torch.ones(2, 3)}, None, "Incomplete LoRA pair for layers.3.self_attn.q_proj.weight"),
        ({f"{Q}.lora_A.weight": torch.ones(2, 3), f"{Q}.lora_A.default.weight": torch.ones(2, 3),
          f"{Q}.lora_B.weight": torch.ones(4, 2)}, None, f"Invalid LoRA matrix {Q}.lora_A.weight"),
        ({f"{Q}.lora_A.weight": torch.ones(2, 3, 1), f"{Q}.lora_B.weight": torch.ones(4, 2)}, None,
         f"Invalid LoRA matrix {Q}.lora_A.weight"),
        ({f"{Q}.lora_A.weight": torch.ones(2, 3), f"{Q}.lora_B.weight": torch.ones(4, 3)}, None,
         "Invalid LoRA rank for layers.3.self_attn.q_proj.weight"),
        ({f"{Q}.lora_A.weight": torch.ones(2, 3), f"{Q}.lora_B.weight": torch.ones(4, 2)}, {"lora_alpha": 0},
         "Invalid LoRA multiplier for layers.3.self_attn.q_proj.weight"),
    ],
    ids=["nan", "infinity", "incomplete-pair", "side-twice", "not-two-dimensional", "rank-mismatch",
         "zero-alpha"],
)
def test_read_refuses(tmp_path, tensors, config, message):
    file = adapter(tmp_path, tensors=tensors, config=config)
    lora.configure(file, 1.0, "brevix", None)
    with pytest.raises(ValueError) as error:
        lora.read("brevix", "np")
    assert str(error.value) == message


def test_read_without_an_adapter_or_for_another_model(tmp_path):
    assert lora.read("brevix", "pt") == {}
    lora.configure(adapter(tmp_path), 1.0, "brevix", None)
    with pytest.raises(ValueError, match="^Expected a yue2 LoRA$"):
        lora.read("yue2", "pt")


def test_numpy_decoding_matches_pytorch_for_every_float_type(tmp_path):
    a, b = matrices(rank=3, rows=4, columns=7)
    tensors = {f"{Q}.lora_A.weight": a.to(torch.bfloat16), f"{Q}.lora_B.weight": b.to(torch.float16)}
    lora.configure(adapter(tmp_path, tensors=tensors), 1.0, "brevix", None)
    (np_pair,) = lora.read("brevix", "np").values()
    (pt_pair,) = lora.read("brevix", "pt").values()
    assert isinstance(np_pair.a, np.ndarray) and isinstance(pt_pair.a, torch.Tensor)
    assert np.array_equal(np_pair.a, tensors[f"{Q}.lora_A.weight"].to(torch.float32).numpy())
    assert np.array_equal(np_pair.b.astype(np.float32), tensors[f"{Q}.lora_B.weight"].to(torch.float32).numpy())
    assert torch.equal(pt_pair.a.to(torch.float32), tensors[f"{Q}.lora_A.weight"].to(torch.float32))


# merging into loaded components


class Attention(torch.nn.Module):
    def __init__(self, dtype=torch.float32):
        super().__init__()
        self.to_q = torch.nn.Linear(5, 6, bias=False).to(dtype)
        self.to_out = torch.nn.ModuleList([torch.nn.Linear(5, 6, bias=False)])


class Component(torch.nn.Module):
    def __init__(self, dtype=torch.float32):
        super().__init__()
        self.layers = torch.nn.ModuleList([torch.nn.ModuleDict({"attn": Attention(dtype)})])


def test_merge_torch_into_the_named_parameter(tmp_path):
    a, b = matrices(rank=4, rows=6, columns=5)
    tensors = {"transformer.layers.0.attn.to_q.lora_A.weight": a, "transformer.layers.0.attn.to_q.lora_B.weight": b,
               "decoder.layers.0.attn.o_proj.lora_A.weight": a, "decoder.layers.0.attn.o_proj.lora_B.weight": b}
    lora.configure(adapter(tmp_path, tensors=tensors, config={"lora_alpha": 8}), 0.5, "orvane-1.5", None)
    component = Component(torch.bfloat16)
    query, output = component.layers[0]["attn"].to_q, component.layers[0]["attn"].to_out[0]
    before = query.weight.data
    original, original_output = before.clone(), output.weight.data.clone()
    lora.merge_torch("orvane-1.5", component)
    # alpha 8 over rank 4, at strength 0.5
    assert query.weight.dtype == torch.bfloat16
    assert torch.equal(query.weight.data, (original.to(torch.float32) + b @ a).to(torch.bfloat16))
    assert torch.allclose(output.weight.data, original_output + b @ a, atol=1e-6)
    # the loaded storage is replaced, never written through
    assert torch.equal(before, original)


@pytest.mark.parametrize(
    "tensors, module, message",
    [
        (one("model.layers.0.self_attn.q_proj"), torch.nn.ModuleDict(), "brevix has no LoRA target "
         "layers.0.self_attn.q_proj.weight"),
        (one("layers.0.self_attn.q_proj"), "shape", "LoRA layers.0.self_attn.q_proj.weight needs (6, 5), model has (6, 4)"),
        (one("layers.0.self_attn.q_proj"), "int8", "Cannot merge LoRA into packed layers.0.self_attn.q_proj.weight "
         "(torch.int8)"),
    ],
    ids=["missing-target", "shape-mismatch", "packed-weight"],
)
def test_merge_torch_refuses(tmp_path, tensors, module, message):
    def brevix(columns=5, dtype=torch.float32):
        layer = torch.nn.Module()
        layer.self_attn = torch.nn.Module()
        weight = torch.zeros(6, columns, dtype=dtype)
        layer.self_attn.q_proj = torch.nn.Module()
        layer.self_attn.q_proj.weight = torch.nn.Parameter(weight, requires_grad=False)
        root = torch.nn.Module()
        root.layers = torch.nn.ModuleList([layer])
        return root

    if module == "shape":
        module = brevix(columns=4)
    elif module == "int8":
        module = brevix(dtype=torch.int8)
    lora.configure(adapter(tmp_path, tensors=tensors), 1.0, "brevix", None)
    with pytest.raises(ValueError) as error:
        lora.merge_torch("brevix", module)
    assert str(error.value) == message


# the product language model's weight stream


def test_brevix_weights_without_an_adapter_pass_the_stream_through():
    stream = [("model.language_model.layers.0.mlp.up_proj.weight", torch.ones(2, 2))]
    assert list(lora.brevix_weights(iter(stream))) == stream


def test_brevix_weights_merge_plain_and_packed_projections(tmp_path):
    from tunewick.backend.pytorch.lora import pack, unpack

    a, b = matrices(rank=2, rows=8, columns=16, seed=3)
    names = ("layers.0.self_attn.q_proj", "layers.1.mlp.down_proj")
    tensors = {}
    for name in names:
        tensors[f"base_model.model.model.{name}.lora_A.weight"] = a * 0.01
        tensors[f"base_model.model.model.{name}.lora_B.weight"] = b * 0.01
    lora.configure(adapter(tmp_path, tensors=tensors), 1.0, "brevix", None)

    codes = torch.randint(-8, 8, (8, 16), generator=torch.Generator().manual_seed(0))
    scale = torch.full((8, 2), 0.05, dtype=torch.bfloat16)
    q = torch.randn(8, 16, generator=torch.Generator().manual_seed(1))
    stream = [
        ("model.language_model.layers.1.mlp.down_proj.weight_scale", scale),
        ("model.language_model.embed_tokens.weight", torch.ones(3, 3)),
        ("model.language_model.layers.0.self_attn.q_proj.weight", q.to(torch.bfloat16)),
        ("model.language_model.layers.1.mlp.down_proj.weight_packed", pack(codes, 4, dim=1)),
        ("model.language_model.norm.weight", torch.ones(3)),
    ]
    out = list(lora.brevix_weights(iter(stream)))
    assert [name for name, _ in out] == [
        "model.language_model.embed_tokens.weight",
        "model.language_model.layers.0.self_attn.q_proj.weight",
        "model.language_model.norm.weight",
        "model.language_model.layers.1.mlp.down_proj.weight_scale",
        "model.language_model.layers.1.mlp.down_proj.weight_packed",
    ]
    found = dict(out)
    delta = 1e-4 * (b @ a)
    assert torch.equal(found["model.language_model.layers.0.self_attn.q_proj.weight"],
                       (q.to(torch.bfloat16).float() + delta).to(torch.bfloat16))
    new_scale = found["model.language_model.layers.1.mlp.down_proj.weight_scale"]
    merged = unpack(found["model.language_model.layers.1.mlp.down_proj.weight_packed"], 4, 16, dim=1).float()
    merged = merged * new_scale.float().repeat_interleave(8, dim=1)
    original = codes.float() * 0.05
    assert new_scale.dtype == torch.bfloat16
    assert (merged - (original + delta)).abs().max() <= new_scale.float().max() / 2 + 1e-3


def test_brevix_weights_refuse_an_adapter_layer_the_model_lacks(tmp_path):
    lora.configure(adapter(tmp_path, tensors=one("layers.9.self_attn.q_proj")), 1.0, "brevix", None)
    stream = [("model.language_model.layers.0.self_attn.q_proj.weight", torch.zeros(6, 5))]
    with pytest.raises(ValueError, match="^Brevix has no LoRA target layers.9.self_attn.q_proj.weight$"):
        list(lora.brevix_weights(iter(stream)))
