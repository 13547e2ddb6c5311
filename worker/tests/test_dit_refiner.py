import json
import struct

import pytest
import torch
from safetensors.torch import save_file

from tunewick.dit_refiner import MISSING_REFINER, refiner_digest

LAYERS = range(18, 24)


# SHA-256 of the buffers of `refiner()` laid end to end in name order (per
# layer: key, scale, value), taken once with `sha256sum` over bytes written
# apart from this code.
KNOWN_DIGEST = "be5fe860771836a99f377c8fc608871b74940b3fae820a8d95c89f185ac9e75d"


def refiner(offset=0):
    """The 18 buffers, filled with a pattern that bfloat16 holds exactly."""
    n = torch.arange(16 * 2048)
    tensors = {}
    for layer in LAYERS:
        base = f"model.transformer.layers.{layer}"
        key = ((n * 3 + layer + offset) % 251 - 125) / 64
        value = ((n * 5 + 2 * layer) % 241 - 120) / 32
        tensors[f"{base}.refiner_key"] = key.reshape(16, 2048).to(torch.bfloat16)
        tensors[f"{base}.refiner_value"] = value.reshape(16, 2048).to(torch.bfloat16)
        tensors[f"{base}.refiner_scale"] = torch.tensor(0.5 + layer, dtype=torch.float32)
    return tensors


def dit(offset=0):
    """A small DiT checkpoint: the refiner plus ordinary submodule weights."""
    tensors = refiner(offset)
    tensors["model.transformer.layers.0.attn.q_proj.weight"] = torch.ones(8, 8, dtype=torch.bfloat16)
    tensors["model.proj_in.1.weight"] = torch.zeros(4, 2)
    return tensors


def write_raw(path, tensors, order):
    """A safetensors file with its data in the given order."""
    header, blobs, offset = {}, [], 0
    for name in order:
        tensor = tensors[name]
        data = tensor.reshape(-1).view(torch.uint8).numpy().tobytes()
        dtype = {torch.bfloat16: "BF16", torch.float32: "F32"}[tensor.dtype]
        header[name] = {"dtype": dtype, "shape": list(tensor.shape), "data_offsets": [offset, offset + len(data)]}
        blobs.append(data)
        offset += len(data)
    raw = json.dumps(header).encode()
    path.write_bytes(struct.pack("<Q", len(raw)) + raw + b"".join(blobs))
    return path


def test_digest_of_a_complete_checkpoint(tmp_path):
    save_file(dit(), tmp_path / "weights.safetensors")
    assert refiner_digest(tmp_path / "weights.safetensors") == KNOWN_DIGEST


def test_digest_does_not_depend_on_tensor_order(tmp_path):
    tensors = dit()
    names = sorted(tensors)
    forward = write_raw(tmp_path / "a.safetensors", tensors, names)
    backward = write_raw(tmp_path / "b.safetensors", tensors, names[::-1])
    assert forward.read_bytes() != backward.read_bytes()
    assert refiner_digest(forward) == refiner_digest(backward) == KNOWN_DIGEST


def test_digest_changes_with_the_buffers(tmp_path):
    save_file(dit(0), tmp_path / "a.safetensors")
    save_file(dit(1), tmp_path / "b.safetensors")
    assert refiner_digest(tmp_path / "a.safetensors") != refiner_digest(tmp_path / "b.safetensors")


def without(tensors, name):
    return {k: v for k, v in tensors.items() if k != name}


@pytest.mark.parametrize("change, message", [
    (lambda t: {k: v for k, v in t.items() if "refiner" not in k}, MISSING_REFINER),
    (lambda t: {**t, "model.transformer.layers.3.weight": torch.zeros(2)},
     "Incomplete or unexpected refiner buffers in DiT"),
    (lambda t: without(t, "model.transformer.layers.20.refiner_value"),
     "Incomplete or unexpected refiner buffers in DiT"),
    (lambda t: {**t, "model.transformer.layers.17.refiner_key": torch.zeros(16, 2048, dtype=torch.bfloat16)},
     "Incomplete or unexpected refiner buffers in DiT"),
    (lambda t: {**t, "model.transformer.layers.21.refiner_scale": torch.tensor(1.0, dtype=torch.bfloat16)},
     "Invalid refiner tensor model.transformer.layers.21.refiner_scale"),
    (lambda t: {**t, "model.transformer.layers.18.refiner_key": torch.zeros(16, 2048)},
     "Invalid refiner tensor model.transformer.layers.18.refiner_key"),
    (lambda t: {**t, "model.transformer.layers.23.refiner_value": torch.zeros(2048, 16, dtype=torch.bfloat16)},
     "Invalid refiner tensor model.transformer.layers.23.refiner_value"),
], ids=["no-refiner", "stray-layer-tensor", "one-missing", "wrong-layer", "bf16-scale", "f32-key",
        "transposed"])
def test_refusals(tmp_path, change, message):
    path = tmp_path / "weights.safetensors"
    save_file(change(dit()), path)
    with pytest.raises(ValueError) as caught:
        refiner_digest(path)
    assert str(caught.value) == message


def test_truncated_file(tmp_path):
    tensors = dit()
    names = sorted(tensors)
    path = write_raw(tmp_path / "weights.safetensors", tensors, names)
    last = names[-1]
    assert "refiner" in last
    path.write_bytes(path.read_bytes()[:-10])
    with pytest.raises(ValueError, match=f"^Truncated refiner tensor {last}$"):
        refiner_digest(path)


@pytest.mark.parametrize("content", [b"", b"\x01\x00", struct.pack("<Q", 1 << 40) + b"{}",
                                     struct.pack("<Q", 4) + b"[1]x", struct.pack("<Q", 2) + b"\xff\xfe"],
                         ids=["empty", "short", "huge-header", "not-an-object", "not-utf8"])
def test_not_a_weight_file(tmp_path, content):
    path = tmp_path / "weights.safetensors"
    path.write_bytes(content)
    with pytest.raises(ValueError, match="^Not a safetensors file: "):
        refiner_digest(path)


def test_the_refiner_is_as_wide_as_the_backbone(tmp_path, tiny_models):
    # the generated DiT's backbone is 32 wide; its refiner digest is taken like the released one's
    assert len(refiner_digest(tiny_models / "dit" / "weights.safetensors")) == 64
    narrow = {name: tensor[:, :32].contiguous() if tensor.dim() == 2 else tensor for name, tensor in dit().items()
              if "refiner" in name}
    path = tmp_path / "narrow.safetensors"
    save_file(dict(narrow, **{"model.final_norm.weight": torch.ones(32)}), path)
    save_file(narrow, tmp_path / "without-norm.safetensors")
    assert len(refiner_digest(path)) == 64
    # without the backbone's width the buffers must be the released model's
    with pytest.raises(ValueError, match="^Invalid refiner tensor model.transformer.layers.18.refiner_key$"):
        refiner_digest(tmp_path / "without-norm.safetensors")
    save_file(dict(narrow, **{"model.final_norm.weight": torch.ones(2048)}), path)
    with pytest.raises(ValueError, match="^Invalid refiner tensor model.transformer.layers.18.refiner_key$"):
        refiner_digest(path)
