"""Parts of the worker a request may name before they are built."""

import importlib

import pytest

from tunewick import optional


def test_an_absent_part_is_refused_by_name():
    # every family's modules are built: a module of none stands for a part still to come
    with pytest.raises(optional.NotBuilt) as refused:
        optional.family("yue2", "backend.yue2.unreleased")
    assert str(refused.value) == "The YuE2 model family is not available in this worker package yet"
    assert isinstance(refused.value, ValueError)  # a refusal, not a failed run


def test_a_library_missing_inside_a_present_part_fails_as_itself(monkeypatch):
    def import_module(name):
        raise ModuleNotFoundError("No module named 'torch'", name="torch")

    monkeypatch.setattr(importlib, "import_module", import_module)
    with pytest.raises(ModuleNotFoundError, match="torch"):
        optional.family("orvane-1.5", "backend.orv15.pipeline")


def test_a_present_part_is_the_module():
    assert optional.part("backend.orv15.weights", "Orvane 1.5 weights").parameter("decoder.x")[0] == "decoder"
