"""The package must import on a machine without the model libraries."""

import os
import subprocess
import sys

MODEL_LIBRARIES = ("torch", "transformers", "safetensors", "py3langid", "tokenizers", "vllm", "mlx",
                   "tinytag", "numpy", "scipy", "soundfile")


# The PyTorch and MLX back ends' network code runs in the model processes and
# imports its framework; the worker process itself never imports either. The
# model families' MLX variants (`backend.<family>.mlx`) run on an adapter's
# owner thread and import MLX alike, and so do the networks a family writes in
# PyTorch itself (Orvane 1.0's, kept with the family) for its PyTorch adapter.
FRAMEWORK_PACKAGE = "tunewick.backend.pytorch."
FAMILY_NETWORKS = ("tunewick.backend.orv10.conformer", "tunewick.backend.orv10.transformer",
                   "tunewick.backend.orv10.vocoder")
MLX_PACKAGE = "tunewick.backend.mlx."
MLX_VARIANT = ".mlx"


def _walk(selection):
    return (
        "import importlib, pkgutil, sys, tunewick\n"
        "for module in pkgutil.walk_packages(tunewick.__path__, 'tunewick.'):\n"
        f"    if {selection}:\n"
        "        importlib.import_module(module.name)\n"
    )


def test_every_module_imports_without_loading_a_model_library(worker_root):
    code = _walk(f"not module.name.startswith({(FRAMEWORK_PACKAGE, MLX_PACKAGE)!r}) "
                 f"and module.name not in {FAMILY_NETWORKS!r} and not module.name.endswith({MLX_VARIANT!r})") + (
        f"print(sorted(name for name in {MODEL_LIBRARIES!r} if name in sys.modules))\n"
    )
    # -I: the worker runs isolated, with no user site and no PYTHONPATH
    done = subprocess.run([sys.executable, "-I", "-c", f"import sys; sys.path.insert(0, {str(worker_root)!r})\n" + code],
                          capture_output=True, text=True, timeout=120, env=dict(os.environ))
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[]"
    assert done.stderr == ""


def test_the_options_and_the_language_model_stages_import_in_either_order(worker_root):
    # The options need no part of the stages; the stages read the options' defaults.
    for first, second in (("tunewick.options", "tunewick.lm.stages"), ("tunewick.lm.stages", "tunewick.options")):
        code = (f"import sys; sys.path.insert(0, {str(worker_root)!r})\n"
                f"import {first}\n"
                f"print('tunewick.lm.stages' in sys.modules)\n"
                f"import {second}\n")
        done = subprocess.run([sys.executable, "-I", "-c", code], capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        assert done.stdout.strip() == str(first == "tunewick.lm.stages")


def test_the_pytorch_back_end_imports_with_its_framework_alone(worker_root):
    code = _walk(f"module.name.startswith({FRAMEWORK_PACKAGE!r}) or module.name in {FAMILY_NETWORKS!r}") + (
        "print(sorted(name for name in ('vllm', 'mlx') if name in sys.modules), 'torch' in sys.modules)\n"
    )
    path = [str(worker_root), str(worker_root / "standins")]
    done = subprocess.run([sys.executable, "-I", "-c", f"import sys; sys.path[:0] = {path!r}\n" + code],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[] True"


def test_the_mlx_back_end_imports_with_mlx_alone(worker_root):
    code = _walk(f"module.name.startswith({MLX_PACKAGE!r}) or module.name.endswith({MLX_VARIANT!r})") + (
        "print(sorted(name for name in ('vllm', 'torch') if name in sys.modules), 'mlx' in sys.modules)\n"
    )
    path = [str(worker_root), str(worker_root / "standins")]
    done = subprocess.run([sys.executable, "-I", "-c", f"import sys; sys.path[:0] = {path!r}\n" + code],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[] True"
