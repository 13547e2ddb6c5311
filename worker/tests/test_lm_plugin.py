"""The vLLM plugin: found by a child process the way vLLM finds plugins, registering each looped class once,
and the Moore Threads quantisation gate."""

import os
import subprocess
import sys
from types import SimpleNamespace

import pytest

from lm_checkpoints import process_env
from tunewick.backend.pytorch.vllm_runtime import lm_plugin
from tunewick.backend.pytorch.vllm_runtime.lm_plugin import (ARCHITECTURES, PLUGIN_FOLDER, enable_plugin,
                                                             lower_musa_gates, register)

FIND = ("import importlib.metadata as m; "
        "found = [e for e in m.entry_points(group='vllm.general_plugins') if e.name == 'tunewick_loop']; "
        "print([(e.value, e.load().__module__, e.load().__name__) for e in found])")


def test_a_child_process_finds_the_plugin_through_the_path_it_inherits():
    environ = process_env()
    enable_plugin(environ, [])
    done = subprocess.run([sys.executable, "-c", FIND], capture_output=True, text=True, timeout=60, env=environ)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == str([("tunewick.backend.pytorch.vllm_runtime.lm_plugin:register",
                                        "tunewick.backend.pytorch.vllm_runtime.lm_plugin", "register")])
    done = subprocess.run([sys.executable, "-c", FIND], capture_output=True, text=True, timeout=60,
                          env=process_env())
    assert done.stdout.strip() == "[]"


@pytest.mark.parametrize("plugins, expected", [
    (None, None), ("", "tunewick_loop"), ("other", "other,tunewick_loop"), ("tunewick_loop,other", "tunewick_loop,other"),
    (" other , ", "other,tunewick_loop")],
    ids=["not-set", "empty", "another", "already-allowed", "spaces"])
def test_the_allow_list_gains_the_plugin_only_when_there_is_one(plugins, expected):
    environ = {} if plugins is None else {"VLLM_PLUGINS": plugins}
    enable_plugin(environ, [])
    assert environ.get("VLLM_PLUGINS") == expected


def test_the_plugin_folder_comes_first_once():
    folder = str(PLUGIN_FOLDER)
    environ, path = {"PYTHONPATH": os.pathsep.join(["/a", folder, "/b"])}, ["/x", folder]
    enable_plugin(environ, path)
    enable_plugin(environ, path)
    assert path == [folder, "/x"]
    assert environ["PYTHONPATH"] == os.pathsep.join([folder, "/a", "/b"])


class _Registry:
    def __init__(self, supported=()):
        self.supported = list(supported)
        self.registered = []

    def get_supported_archs(self):
        return self.supported

    def register_model(self, name, target):
        self.registered.append((name, target))
        self.supported.append(name)


def test_register_names_each_class_by_its_module_path_once():
    registry = _Registry(["Qwen3_5ForConditionalGeneration"])
    register(registry)
    register(registry)
    assert registry.registered == [
        ("TunewickAmdBrevixLoop", "tunewick.backend.pytorch.vllm_runtime.lm_loop_rocm:TunewickAmdBrevixLoop2"),
        ("TunewickNativeBrevixLoop2", "tunewick.backend.pytorch.vllm_runtime.lm_loop_native:TunewickNativeBrevixLoop2")]
    for target in ARCHITECTURES.values():
        module, _, name = target.partition(":")
        assert (PLUGIN_FOLDER.parent / (module.rsplit(".", 1)[1] + ".py")).is_file()


# the Moore Threads quantisation gate


def _scheme(name, capability=89):
    return type(name, (), {"get_min_capability": classmethod(lambda cls: capability)})


def _pieces(musa=True, capability=(2, 1), fp8=True):
    platform = SimpleNamespace(is_musa=lambda: musa, get_device_capability=lambda: capability,
                               supports_fp8=lambda: fp8)
    schemes = {name: _scheme(name) for name in (*lm_plugin.FP8_SCHEMES, lm_plugin.W4A16_SCHEME)}
    return platform, _scheme("CompressedTensorsConfig", 75), schemes


def _minimums(config, schemes):
    return config.get_min_capability(), {name: scheme.get_min_capability() for name, scheme in schemes.items()}


@pytest.mark.parametrize("pieces, types, changed, lowered", [
    (_pieces(), {"uint4", "uint4b8"}, True, {*lm_plugin.FP8_SCHEMES, lm_plugin.W4A16_SCHEME}),
    (_pieces(), {"uint4"}, True, set(lm_plugin.FP8_SCHEMES)),
    (_pieces(fp8=False), {"uint4", "uint4b8"}, True, {lm_plugin.W4A16_SCHEME}),
    (_pieces(fp8=False), set(), False, set()),
    (_pieces(musa=False), {"uint4", "uint4b8"}, False, set()),
    (_pieces(capability=None), {"uint4", "uint4b8"}, False, set()),
], ids=["fp8-and-w4a16", "fp8-only", "w4a16-only", "nothing-runs", "not-musa", "no-capability"])
def test_the_gate_lowers_the_schemes_the_device_can_run_to_its_own_capability(pieces, types, changed, lowered):
    platform, config, schemes = pieces
    assert lower_musa_gates(platform, config, schemes, types) is changed
    minimum, by_scheme = _minimums(config, schemes)
    assert minimum == (21 if changed else 75)
    assert {name for name, value in by_scheme.items() if value == 21} == lowered
    assert all(value == 89 for name, value in by_scheme.items() if name not in lowered)


def test_without_vllm_the_gate_changes_nothing():
    assert lm_plugin.allow_musa_quantization() is False
