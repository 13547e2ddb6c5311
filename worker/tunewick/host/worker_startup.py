"""Start-up switches that must run before the libraries they concern load."""

import importlib.util
import os
import shutil
import subprocess
import sys

SEM_FAILCRITICALERRORS = 1
NVCC_PROBE_TIMEOUT_SECONDS = 3


def noninteractive_dll_errors():
    """Probing an optional library must never open a dialog in a windowless worker."""
    if sys.platform != "win32":
        return
    import ctypes

    kernel32 = ctypes.windll.kernel32
    kernel32.SetErrorMode(kernel32.GetErrorMode() | SEM_FAILCRITICALERRORS)


def _nvcc():
    named = os.environ.get("FLASHINFER_NVCC")
    if named:
        return named
    home = os.environ.get("CUDA_HOME") or os.environ.get("CUDA_PATH")
    if home:
        return os.path.join(home, "bin", "nvcc")
    return shutil.which("nvcc") or "/usr/local/cuda/bin/nvcc"


def configure_flashinfer_sampler():
    """Fall back to vLLM's own sampler when FlashInfer's JIT compiler would fail.

    FlashInfer's sampler kernels are built with --compress-mode; an older
    nvcc that knows GPU architectures but not that flag fails the first song.
    """
    if not sys.platform.startswith("linux"):
        return
    if "VLLM_USE_FLASHINFER_SAMPLER" in os.environ:
        return
    try:
        if importlib.util.find_spec("flashinfer") is None:
            return
    except (ImportError, ValueError):
        return
    compiler = _nvcc()
    try:
        done = subprocess.run(
            [compiler, "--help"],
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=NVCC_PROBE_TIMEOUT_SECONDS,
            check=False,
        )
    except (OSError, subprocess.SubprocessError):
        return
    text = (done.stdout + done.stderr).decode("utf-8", errors="replace")
    if done.returncode == 0 and "--gpu-architecture" in text and "--compress-mode" not in text:
        os.environ["VLLM_USE_FLASHINFER_SAMPLER"] = "0"
        print(f"{compiler} lacks --compress-mode. Using the native vLLM sampler.", file=sys.stderr)
