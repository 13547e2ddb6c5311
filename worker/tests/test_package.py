"""The package must import on a machine without the model libraries."""

import os
import subprocess
import sys

MODEL_LIBRARIES = ("torch", "transformers", "safetensors", "py3langid", "tokenizers", "vllm", "mlx",
                   "tinytag", "numpy", "scipy", "soundfile")


def test_every_module_imports_without_loading_a_model_library(worker_root):
    code = (
        "import importlib, pkgutil, sys, tunewick\n"
        "for module in pkgutil.walk_packages(tunewick.__path__, 'tunewick.'):\n"
        "    importlib.import_module(module.name)\n"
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
