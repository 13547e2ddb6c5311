import io
import os
import subprocess
import sys
import textwrap

import pytest

from tunewick.host import accelerator, encoding, hardware, triton_debug, worker_startup


def test_child_environment_drops_the_key_log_and_sets_utf8():
    env = encoding.child_environment({"SSLKEYLOGFILE": "keys.txt", "PATH": "/usr/bin", "HOME": "/h",
                                      "PYTHONIOENCODING": "latin-1"})
    assert env == {"PATH": "/usr/bin", "HOME": "/h", "PYTHONUTF8": "1", "PYTHONIOENCODING": "utf-8"}


def test_utf8_streams_in_place():
    raw = io.BytesIO()
    stream = io.TextIOWrapper(raw, encoding="cp1252")
    closed = io.TextIOWrapper(io.BytesIO(), encoding="ascii")
    closed.close()
    encoding.utf8_streams(stream, closed, object())
    stream.write("B♭ major \udcff")
    stream.flush()
    assert raw.getvalue() == "B♭ major ".encode() + b"\\udcff"


def fake_tool(folder, name, script):
    path = folder / name
    path.write_text("#!/bin/sh\n" + textwrap.dedent(script))
    path.chmod(0o755)
    return path


@pytest.mark.parametrize("output, expected", [
    ("0, NVIDIA RTX 4090, 24564, 23000\n",
     [{"name": "NVIDIA RTX 4090", "index": "0", "memory_kind": "VRAM", "total_bytes": 24564 * 1048576,
       "available_bytes": 23000 * 1048576, "available_estimate": False}]),
    ("1, A100, 81920, [N/A]\n", [{"name": "A100", "index": "1", "memory_kind": "VRAM",
                                  "total_bytes": 81920 * 1048576, "available_bytes": None,
                                  "available_estimate": False}]),
    ("0, Card, with comma, 10, 5\n", []),
    ("", []),
], ids=["one-card", "free-not-a-number", "five-fields", "none"])
def test_nvidia_lines(tmp_path, monkeypatch, output, expected):
    fake_tool(tmp_path, "nvidia-smi", f"printf '{output}'\n")
    monkeypatch.setenv("PATH", str(tmp_path))
    assert hardware.nvidia_gpus() == expected


def test_hanging_nvidia_smi_gives_no_gpu(tmp_path, monkeypatch):
    fake_tool(tmp_path, "nvidia-smi", "exec sleep 30\n")
    monkeypatch.setenv("PATH", str(tmp_path))
    monkeypatch.setattr(hardware, "TOOL_TIMEOUT_SECONDS", 0.3)
    assert hardware.nvidia_gpus() == []


def test_failing_nvidia_smi_gives_no_gpu(tmp_path, monkeypatch):
    fake_tool(tmp_path, "nvidia-smi", "echo '0, X, 1, 1'\nexit 9\n")
    monkeypatch.setenv("PATH", str(tmp_path))
    assert hardware.nvidia_gpus() == []


def card(root, name, vendor, **files):
    device = root / name / "device"
    device.mkdir(parents=True)
    (device / "vendor").write_text(vendor + "\n")
    for key, value in files.items():
        (device / key).write_text(value)


def test_amd_cards_from_sysfs(tmp_path):
    card(tmp_path, "card1", "0x1002", mem_info_vram_total="17163091968", mem_info_vram_used="1000",
         product_name="Radeon RX 7800 XT\n")
    card(tmp_path, "card0", "0x1002", mem_info_vram_total="4096", mem_info_vram_used="9999")
    card(tmp_path, "card2", "0x10de", mem_info_vram_total="1", mem_info_vram_used="0")
    card(tmp_path, "card3", "0x1002")  # unreadable memory files: skipped
    (tmp_path / "card0-DP-1").mkdir()
    assert hardware.amd_gpus(tmp_path) == [
        {"name": "AMD GPU", "memory_kind": "VRAM", "total_bytes": 4096, "available_bytes": 0,
         "available_estimate": False},
        {"name": "Radeon RX 7800 XT", "memory_kind": "VRAM", "total_bytes": 17163091968,
         "available_bytes": 17163091968 - 1000, "available_estimate": False},
    ]


def test_detect_on_this_machine(tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", str(tmp_path))  # no nvidia-smi
    monkeypatch.setattr(hardware, "DRM_ROOT", tmp_path / "none")
    facts = hardware.detect()
    assert list(facts) == ["device", "platform", "gpus", "memory_sample"]
    assert facts["gpus"] == [] and facts["memory_sample"] == "startup"
    assert facts["platform"].startswith("Linux ") and facts["platform"].endswith(" · x86_64")


def test_gpu_compatibility_is_off_once_torch_is_loaded(monkeypatch):
    import torch  # noqa: F401

    before = dict(os.environ)
    assert accelerator.enable_gpu_compatibility() is False
    assert dict(os.environ) == before
    assert accelerator.is_gpu_type("cuda") and accelerator.is_gpu_type("musa")
    assert not accelerator.is_gpu_type("cpu")


def test_gpu_compatibility_without_musa_packages(worker_root):
    code = ("import sys\nfrom tunewick.host import accelerator\n"
            "print(accelerator.enable_gpu_compatibility(), 'torch' in sys.modules)")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                          env={**os.environ, "PYTHONPATH": str(worker_root)}, timeout=60)
    assert done.stdout.split() == ["False", "False"]  # and the framework was never imported


def test_musa_kernel_table(monkeypatch):
    import types

    integration = types.ModuleType("transformers.integrations.hub_kernels")
    integration.KERNELS = {"causal_conv1d": ("cuda",), "fla": ("cuda", "musa"), "other": ("cuda",)}
    monkeypatch.setitem(sys.modules, "transformers", types.ModuleType("transformers"))
    monkeypatch.setitem(sys.modules, "transformers.integrations", types.ModuleType("transformers.integrations"))
    monkeypatch.setitem(sys.modules, "transformers.integrations.hub_kernels", integration)
    assert accelerator.allow_transformers_musa_kernels() is True
    assert integration.KERNELS == {"causal_conv1d": ("cuda", "musa"), "fla": ("cuda", "musa"), "other": ("cuda",)}
    assert accelerator.allow_transformers_musa_kernels() is False


@pytest.mark.parametrize("env, expected", [
    ({}, {}),
    ({"TUNEWICK_TRITON_DEBUG": "1"}, {"TRITON_PRINT_AUTOTUNING": "1", "FLA_CACHE_MODE": "disabled"}),
    ({"TUNEWICK_TRITON_DEBUG": "1", "TUNEWICK_TRITON_COMPILE": "1", "FLA_CACHE_MODE": "keep"},
     {"TRITON_PRINT_AUTOTUNING": "1", "FLA_CACHE_MODE": "keep", "TRITON_ALWAYS_COMPILE": "1"}),
], ids=["off", "debug", "compile-keeps-set-values"])
def test_triton_debug(monkeypatch, env, expected):
    names = ("TUNEWICK_TRITON_DEBUG", "TUNEWICK_TRITON_COMPILE", "TUNEWICK_TRITON_DUMP", "TRITON_PRINT_AUTOTUNING",
             "FLA_CACHE_MODE", "TRITON_ALWAYS_COMPILE", "TRITON_KERNEL_DUMP", "TRITON_DUMP_DIR")
    for name in names:
        monkeypatch.delenv(name, raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    triton_debug.install()
    set_now = {name: os.environ[name] for name in names[3:] if name in os.environ}
    assert set_now == expected


def test_triton_dump_folder(monkeypatch, tmp_path):
    monkeypatch.setenv("TUNEWICK_TRITON_DEBUG", "1")
    monkeypatch.setenv("TUNEWICK_TRITON_DUMP", str(tmp_path / "dump"))
    for name in ("TRITON_KERNEL_DUMP", "TRITON_DUMP_DIR", "TRITON_PRINT_AUTOTUNING", "FLA_CACHE_MODE"):
        monkeypatch.delenv(name, raising=False)
    triton_debug.install()
    assert (tmp_path / "dump").is_dir()
    assert os.environ["TRITON_KERNEL_DUMP"] == "1" and os.environ["TRITON_DUMP_DIR"] == str(tmp_path / "dump")


@pytest.mark.parametrize("help_text, status, switched", [
    ("--gpu-architecture <arch>", 0, True),
    ("--gpu-architecture <arch> --compress-mode", 0, False),
    ("--gpu-architecture <arch>", 1, False),
    ("usage", 0, False),
], ids=["old-nvcc", "new-nvcc", "fails", "unrelated"])
def test_flashinfer_sampler_probe(tmp_path, monkeypatch, capsys, help_text, status, switched):
    (tmp_path / "flashinfer").mkdir()
    (tmp_path / "flashinfer" / "__init__.py").write_text("")
    monkeypatch.syspath_prepend(str(tmp_path))
    nvcc = fake_tool(tmp_path, "nvcc", f"echo '{help_text}'\nexit {status}\n")
    monkeypatch.setenv("FLASHINFER_NVCC", str(nvcc))
    monkeypatch.delenv("VLLM_USE_FLASHINFER_SAMPLER", raising=False)
    worker_startup.configure_flashinfer_sampler()
    assert (os.environ.get("VLLM_USE_FLASHINFER_SAMPLER") == "0") is switched
    expected = f"{nvcc} lacks --compress-mode. Using the native vLLM sampler.\n" if switched else ""
    assert capsys.readouterr().err == expected
