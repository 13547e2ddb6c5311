"""What a benchmark can run on a machine: device detection, row configurations, options and their check.

The worker interpreters are asked in a child process; here fake
interpreters answer the probe with what a GPU machine's would say, and the
real interpreter of the tests answers as this machine (no GPU).
"""

import argparse
import json
import sys
from pathlib import Path

import pytest

from tunewick import backend
from tunewick.profile import device as device_module
from tunewick.profile.device import Unavailable, configuration, detect, routes
from tunewick.profile.selection import catalog, checked_selector, validate

GROUP = {"int8": {"type": "int", "num_bits": 8}, "int4": {"type": "int", "num_bits": 4},
         "fp8": {"type": "float", "num_bits": 8}}


def _checkpoint(folder, scheme="bf16"):
    folder.mkdir(parents=True)
    config = {"model_type": "tiny"}
    if scheme != "bf16":
        config["quantization_config"] = {"config_groups": {"group_0": {"weights": GROUP[scheme]}}}
    (folder / "config.json").write_text(json.dumps(config))
    (folder / "model.safetensors").write_bytes(b"w" * 64)
    (folder / "loop").mkdir()
    (folder / "loop" / "weights.safetensors").write_bytes(b"l")


@pytest.fixture
def models(tmp_path):
    """DiT, decoder and drafter; the language-model checkpoints are each test's."""
    root = tmp_path / "models"
    for name in ("dit", "decoder"):
        (root / name).mkdir(parents=True)
        (root / name / "config.json").write_text("{}")
    (root / "dit" / "weights.safetensors").write_bytes(b"d")
    return root


def _interpreter(folder, name, packages, gpu=None):
    """A program that answers the interpreter probe like a worker environment with these packages."""
    report = {"python": "3.13.1", "packages": packages, "gpu": gpu or {}}
    path = Path(folder) / name
    path.write_text(f"#!/bin/sh\ncat <<'EOF'\n{json.dumps(report)}\nEOF\n")
    path.chmod(0o755)
    return str(path)


def _args(models, *argv):
    parser = backend.add_model_arguments(argparse.ArgumentParser())
    parser.add_argument("--commands")
    return parser.parse_args(["--models", str(models), *argv])


def _gpu(runtime="cuda", total=24576, adapters=None):
    gpu = {"name": "Test GPU", "total_mib": total, "runtime": runtime, "runtime_version": "13.0", "uuid": ""}
    if adapters is not None:
        gpu["adapters"] = adapters
    return gpu


def _device(packages, gpu=None, ar_packages=None):
    audio = {"python": "3.13.1", "packages": packages, "gpu": gpu or {}}
    ar = audio if ar_packages is None else {"python": "3.13.1", "packages": ar_packages, "gpu": {}}
    return {"unified_memory": False, "gpu": gpu or {}, "audio_environment": audio, "ar_environment": ar}


VLLM = {"torch": "2.14.0", "vllm": "0.34.0"}


@pytest.mark.parametrize("runtime, found", [
    ("cuda", "compressed-tensors FP8"),
    ("rocm", "No installed INT8 LM checkpoint in {m}/lm-int8, {m}/lm-fp8, {m}/lm-mxfp8"),
], ids=["cuda-reads-fp8", "rocm-has-no-fp8-kernels"])
def test_an_fp8_only_eight_bit_checkpoint(models, runtime, found):
    _checkpoint(models / "lm-fp8", "fp8")
    args = _args(models)
    device = _device(VLLM, _gpu(runtime))
    if found.startswith("No installed"):
        with pytest.raises(Unavailable, match="^" + found.format(m=models) + "$"):
            configuration(args, device, "pytorch", 8)
        return
    adjusted, environment, metadata = configuration(args, device, "pytorch", 8)
    assert (metadata["format"], adjusted.target, adjusted.bits) == (found, str(models / "lm-fp8"), None)
    assert metadata["weights"] == str(models / "lm-fp8" / "model.safetensors") and metadata["weight_bytes"] == 64
    assert metadata["kv_cache_bytes"] == 4096 * 1024 * 1024 and metadata["gpu_utilization"] == 0.6
    assert adjusted.kv_cache_memory_bytes == metadata["kv_cache_bytes"]
    assert set(metadata) >= {"target_config_sha256", "dit_config_sha256", "decoder_config_sha256", "environment"}


@pytest.mark.parametrize("total, drafter, expected", [
    (10 * 1024, False, {"TUNEWICK_LOW_VRAM": "1", "TUNEWICK_SPLIT_VOCAB": "1"}),
    (10 * 1024, True, {"TUNEWICK_LOW_VRAM": "1"}),
    (12 * 1024, False, {"TUNEWICK_LOW_VRAM": "1"}),
    (16 * 1024, False, {}),
], ids=["10-gib", "10-gib-with-drafter", "12-gib", "16-gib"])
def test_small_cards_get_the_low_memory_variables(models, monkeypatch, total, drafter, expected):
    for name in device_module.ENVIRONMENT_KEYS:
        monkeypatch.delenv(name, raising=False)
    _checkpoint(models / "lm")
    argv = ("--drafter", str(models / "drafter")) if drafter else ()
    _, environment, metadata = configuration(_args(models, *argv), _device(VLLM, _gpu(total=total)), "pytorch", 16)
    assert environment == expected and metadata["environment"] == expected
    assert metadata["format"] == "compressed-tensors BF16"


def test_the_launch_kv_cache_caps_the_budget(models):
    _checkpoint(models / "lm")
    args = _args(models, "--kv-cache-memory-bytes", "1000", "--gpu-memory-utilization", "0.9")
    adjusted, _, metadata = configuration(args, _device(VLLM, _gpu()), "pytorch", 16)
    assert (metadata["kv_cache_bytes"], metadata["gpu_utilization"]) == (1000, 0.9)


def test_the_captured_graph_runtime_prefers_a_packed_checkpoint_below_16_bits(models):
    _checkpoint(models / "lm")
    _checkpoint(models / "lm-int8", "int8")
    device = _device({"torch": "2.14.0"}, _gpu())
    adjusted, _, metadata = configuration(_args(models), device, "pytorch", 8)
    assert (adjusted.lm_backend, adjusted.target, adjusted.bits, metadata["format"]) == (
        "nanovllm", str(models / "lm-int8"), None, "compressed-tensors INT8")
    # no packed 4-bit checkpoint: the released one is packed while loading
    adjusted, _, metadata = configuration(_args(models), device, "pytorch", 4)
    assert (adjusted.target, adjusted.bits, metadata["format"]) == (str(models / "lm"), 4, "INT4")


@pytest.mark.parametrize("device, message", [
    (_device({"torch": "2.14.0"}), device_module.NO_TORCH_GPU),
    (_device({"mlx": "0.32"}, ar_packages={"mlx": "0.32", "mlx-lm": "0.32"}), device_module.NO_MLX),
], ids=["pytorch-without-gpu", "mlx-without-dspark"])
def test_a_missing_environment_is_named(models, device, message):
    _checkpoint(models / "lm")
    backend_name = "mlx" if "mlx" in device["audio_environment"]["packages"] else "pytorch"
    with pytest.raises(Unavailable, match="^" + message + "$"):
        configuration(_args(models), device, backend_name, 16)


def test_a_missing_native_program_is_named_where_it_was_expected(models, tmp_path, monkeypatch):
    # torch sees a GPU for the audio models, but the language-model interpreter has neither vLLM nor torch
    (models / "gguf").mkdir()
    (models / "gguf" / "lm.gguf").write_bytes(b"g")
    monkeypatch.setenv("TUNEWICK_CPP_DIR", str(tmp_path / "nowhere"))
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path / "data"))
    device = _device({"torch": "2.14.0"}, _gpu(), ar_packages={"numpy": "2.3"})
    with pytest.raises(Unavailable) as raised:
        configuration(_args(models), device, "pytorch", 16)
    assert str(raised.value) == f"Missing {tmp_path / 'data' / 'tunewick' / 'cpp' / 'tunewick-lm'}"


@pytest.fixture
def native(models, tmp_path, monkeypatch):
    """Converted models at every width and the two native programs."""
    gguf = models / "gguf"
    gguf.mkdir()
    for name in ("lm-Q4_K_M.gguf", "lm-Q8_0.gguf", "lm.gguf", "dit.gguf", "decoder.gguf", "drafter-Q8_0.gguf"):
        (gguf / name).write_bytes(name.encode())
    programs = tmp_path / "cpp"
    programs.mkdir()
    for name in ("tunewick-lm", "tunewick-audio"):
        (programs / name).write_text(name)
    monkeypatch.setenv("TUNEWICK_CPP_DIR", str(programs))
    _checkpoint(models / "lm")
    return programs


def test_a_native_row_names_its_converted_files_and_programs(models, native):
    adjusted, _, metadata = configuration(_args(models), _device({}), "cpp", 8)
    assert (adjusted.backend, adjusted.lm_backend, adjusted.bits) == ("cpp", "cpp", 8)
    assert (metadata["format"], metadata["weights"], metadata["drafter"]) == (
        "Q8_0", str(models / "gguf" / "lm-Q8_0.gguf"), str(models / "gguf" / "drafter-Q8_0.gguf"))
    assert metadata["dit"] == str(models / "gguf" / "dit.gguf")
    assert sorted(metadata["executables"]) == ["tunewick-audio", "tunewick-lm"]
    (models / "gguf" / "lm-Q4_K_M.gguf").unlink()
    with pytest.raises(Unavailable, match=f"^Missing {models / 'gguf' / 'lm-Q4_K_M.gguf'}$"):
        configuration(_args(models), _device({}), "cpp", 4)


def test_this_machine_measures_the_native_programs_and_says_why_pytorch_cannot(models, native):
    args = _args(models)
    found = detect(args)
    assert found["gpu"].get("runtime") is None and found["unified_memory"] is False
    assert found["ar_environment"] is found["audio_environment"]
    assert len(found["python_source_sha256"]) == 64
    assert routes(args, found) == ["cpp"]
    options = catalog(args)
    assert [(choice["id"], choice["bits"], choice["concurrency"], choice["lm"], choice["selector"])
            for choice in options["devices"]] == [("cpp-0", [4, 8, 16], [1], "cpp", None)]
    assert options["unavailable"] == {"pytorch": device_module.NO_TORCH_GPU}
    assert options["defaults"] == ["01", "03", "07", "10"] and len(options["samples"]) == 10
    assert set(options["samples"][0]) == {"id", "caption", "language", "kind"}
    assert options["python"] == sys.executable and "probe_error" not in options


def test_a_gpu_machine_offers_one_choice_per_adapter_then_the_native_programs(models, native, tmp_path):
    _checkpoint(models / "lm-int4", "int4")
    adapters = [{"name": "Card A", "total_mib": 24576, "selector": "GPU-aaaa"},
                {"name": "Card B", "total_mib": 12288, "selector": "1"}]
    python = _interpreter(tmp_path, "python", VLLM, _gpu(adapters=adapters))
    options = catalog(_args(models, "--ar-python", python, "--audio-python", python))
    assert [(c["id"], c["name"], c["total_mib"], c["selector"], c["bits"], c["lm"]) for c in options["devices"]] == [
        ("pytorch-0", "Card A", 24576, "GPU-aaaa", [4, 16], "vllm"),
        ("pytorch-1", "Card B", 12288, "1", [4, 16], "vllm"),
        ("cpp-2", "Test GPU", 24576, None, [4, 8, 16], "cpp")]
    assert options["unavailable"] == {} and options["packages"] == VLLM


def test_without_weights_the_reason_names_the_sixteen_bit_checkpoint(models, tmp_path, monkeypatch):
    monkeypatch.setenv("TUNEWICK_CPP_DIR", str(tmp_path / "nowhere"))
    python = _interpreter(tmp_path, "python", VLLM, _gpu())
    options = catalog(_args(models, "--ar-python", python, "--audio-python", python))
    assert options["devices"] == []
    assert options["unavailable"]["pytorch"] == f"No installed BF16 LM checkpoint in {models / 'lm'}"
    assert set(options["unavailable"]) == {"pytorch", "cpp"}


def test_an_interpreter_that_cannot_be_asked_is_reported(models, tmp_path):
    broken = tmp_path / "python"
    broken.write_text("#!/bin/sh\necho not json\n")
    broken.chmod(0o755)
    options = catalog(_args(models, "--ar-python", str(broken), "--audio-python", str(broken)))
    assert options["probe_error"] == f"Could not inspect {broken}" and options["packages"] == {}


def test_a_commands_file_is_the_only_choice(models, tmp_path):
    commands = tmp_path / "commands.json"
    commands.write_text(json.dumps({"lm": ["x"], "audio": ["y"]}))
    options = catalog(_args(models, "--commands", str(commands)))
    assert [(c["id"], c["backend"], c["bits"], c["concurrency"], c["lm"]) for c in options["devices"]] == [
        ("configured-0", "configured", [None], [1, 2, 4], "vllm")]


OPTIONS = {"samples": [{"id": "01"}, {"id": "02"}, {"id": "03"}],
           "devices": [{"id": "pytorch-0", "backend": "pytorch", "lm": "vllm", "name": "Card A", "selector": "0",
                        "runtime": "cuda", "bits": [4, 8, 16], "concurrency": [1]},
                       {"id": "configured-1", "backend": "configured", "lm": "vllm", "name": "x86_64",
                        "selector": None, "runtime": None, "bits": [None], "concurrency": [1, 2, 4]}]}


def _choice(**changes):
    selection = {"device": "pytorch-0", "samples": ["03", "01"], "bits": [8, 4, 8], "modes": ["whole", "stream"],
                 "concurrency": [1]}
    selection.update(changes)
    return selection


def test_a_selection_validates_to_the_allowed_values_in_their_order():
    assert validate(_choice(), OPTIONS) == {
        "backend": "pytorch", "lm": "vllm", "selector": "0", "runtime": "cuda", "device": "Card A",
        "samples": ["01", "03"], "bits": [4, 8], "modes": ["stream", "whole"], "concurrency": [1]}
    assert validate(_choice(device="configured-1", bits=[None], concurrency=[4, 2]), OPTIONS)["concurrency"] == [2, 4]


@pytest.mark.parametrize("selection, message", [
    ([], "Expected profile selection"),
    (_choice(device="pytorch-7", samples="everything"), "Select an available device"),
    (_choice(device=0), "Select an available device"),
    (_choice(samples=[]), "Invalid profile selection: samples"),
    (_choice(samples=["04"]), "Invalid profile selection: samples"),
    (_choice(bits=[True]), "Invalid profile selection: bits"),
    (_choice(bits=[4.0]), "Invalid profile selection: bits"),
    (_choice(bits=["4"]), "Invalid profile selection: bits"),
    (_choice(modes="stream"), "Invalid profile selection: modes"),
    (_choice(concurrency=[2]), "Invalid profile selection: concurrency"),
], ids=["not-an-object", "unknown-device-first", "device-number", "no-samples", "unknown-sample", "true-is-not-1",
        "float-is-not-int", "text-is-not-int", "modes-not-a-list", "pytorch-concurrency"])
def test_a_selection_is_refused_with_the_first_failing_field(selection, message):
    with pytest.raises(ValueError) as raised:
        validate(selection, OPTIONS)
    assert str(raised.value) == message


@pytest.mark.parametrize("selector, runtime, ok", [
    (None, None, True), ("0", "cuda", True), ("GPU-6f1e2c3a-0b1d-4e5f-8a9b-0c1d2e3f4a5b", "cuda", True),
    ("MIG-GPU-6f1e2c3a/1/0", "cuda", True), ("0,1", "cuda", False), ("", "cuda", False), (" 0", "rocm", False),
    ("0\nX=1", "cuda", False), (0, "cuda", False), ("0", "vulkan", False)],
    ids=["none", "index", "uuid", "mig", "list", "empty", "space", "line-feed", "number", "unknown-runtime"])
def test_only_one_plain_device_entry_may_become_a_visibility_variable(selector, runtime, ok):
    selection = {"selector": selector, "runtime": runtime}
    if ok:
        assert checked_selector(selection) == (runtime, selector)
    else:
        with pytest.raises(ValueError, match="^Invalid profile selection: selector$"):
            checked_selector(selection)

