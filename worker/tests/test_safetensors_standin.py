"""The stand-in weight file format must match the published layout exactly."""

import json
import struct

import numpy as np
import pytest
import torch
from safetensors import SafetensorError, safe_open
from safetensors import numpy as st_numpy
from safetensors import torch as st_torch


def test_torch_round_trip_keeps_bits_and_metadata(tmp_path):
    tensors = {
        "w": torch.randn(3, 5).to(torch.bfloat16),
        "b": torch.arange(4, dtype=torch.int64),
        "s": torch.tensor(2.5),
        "e": torch.zeros(0, 2, dtype=torch.float16),
        "m": torch.tensor([True, False]),
    }
    path = tmp_path / "x.safetensors"
    st_torch.save_file(tensors, path, metadata={"format": "pt"})
    loaded = st_torch.load_file(path)
    assert sorted(loaded) == sorted(tensors)
    for name, tensor in tensors.items():
        assert loaded[name].dtype == tensor.dtype and torch.equal(loaded[name], tensor)
    with safe_open(path, framework="pt") as handle:
        assert handle.keys() == sorted(tensors)
        assert handle.metadata() == {"format": "pt"}
        assert torch.equal(handle.get_tensor("w"), tensors["w"])


def test_layout_is_the_published_one(tmp_path):
    data = st_numpy.save({"a": np.array([1, 2], dtype=np.int16), "b": np.array([1.5], dtype=np.float64)})
    (length,) = struct.unpack("<Q", data[:8])
    assert length % 8 == 0
    header = json.loads(data[8:8 + length])
    # larger elements first, so every tensor stays aligned
    assert header == {"b": {"dtype": "F64", "shape": [1], "data_offsets": [0, 8]},
                      "a": {"dtype": "I16", "shape": [2], "data_offsets": [8, 12]}}
    assert data[8 + length:] == struct.pack("<d", 1.5) + struct.pack("<hh", 1, 2)
    assert {k: v.tolist() for k, v in st_numpy.load(data).items()} == {"a": [1, 2], "b": [1.5]}


def raw(header, body):
    text = json.dumps(header).encode()
    return struct.pack("<Q", len(text)) + text + body


@pytest.mark.parametrize("data", [
    raw({"a": {"dtype": "F32", "shape": [2], "data_offsets": [0, 8]}}, b"\0" * 4),
    raw({"a": {"dtype": "F32", "shape": [2], "data_offsets": [0, 4]}}, b"\0" * 4),
    raw({"a": {"dtype": "F32", "shape": [1], "data_offsets": [0, 4]},
         "b": {"dtype": "F32", "shape": [1], "data_offsets": [2, 6]}}, b"\0" * 8),
    raw({"a": {"dtype": "Q9", "shape": [1], "data_offsets": [0, 1]}}, b"\0"),
    struct.pack("<Q", 99) + b"{}",
], ids=["past-the-end", "wrong-span", "overlap", "unknown-dtype", "header-too-long"])
def test_malformed_files_are_refused(data):
    with pytest.raises(SafetensorError):
        st_torch.load(data)
