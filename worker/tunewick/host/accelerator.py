"""Moore Threads (MUSA) GPUs follow the CUDA code path through a redirection layer.

Nothing here imports torch unless the MUSA packages are installed: the
redirection must happen before anything else loads the framework.
"""

import importlib
import importlib.util
import os
import sys

GPU_DEVICE_TYPES = ("cuda", "musa")

# Kernel packages whose MUSA builds serve the language model's gated delta
# rule and short convolution instead of the slow reference path.
MUSA_KERNEL_PACKAGES = ("causal_conv1d", "fla")

_enabled = False


def is_gpu_type(kind):
    # ROCm reports "cuda" too.
    return kind in GPU_DEVICE_TYPES


def gpu_api(kind):
    import torch

    return torch.xpu if kind == "xpu" else torch.cuda


def _importable(name):
    try:
        return importlib.util.find_spec(name) is not None
    except (ImportError, ValueError):
        return False


def enable_gpu_compatibility():
    global _enabled
    if _enabled:
        return True
    if "torch" in sys.modules:
        # too late to redirect it
        return False
    if not _importable("torch_musa"):
        return False
    try:
        importlib.import_module("torch_musa")
        import torch

        if not torch.musa.is_available():
            return False
    except Exception:
        # installed but broken counts as absent
        return False
    if not _importable("torchada"):
        return False
    os.environ.setdefault("TORCHADA_FORCE_CUDA_AVAILABLE", "1")
    try:
        importlib.import_module("torchada")
    except Exception:
        return False
    allow_transformers_musa_kernels()
    _enabled = True
    return True


def allow_transformers_musa_kernels():
    """Let the hub-kernel integration of Transformers pick MUSA kernel builds.

    Must run before the model module is imported. The integration keeps a
    table from kernel package name to a tuple of supported devices; with any
    other layout nothing is changed.
    """
    try:
        integration = importlib.import_module("transformers.integrations.hub_kernels")
    except Exception:
        return False
    changed = False
    for table in vars(integration).values():
        if not isinstance(table, dict) or not any(name in table for name in MUSA_KERNEL_PACKAGES):
            continue
        for name in MUSA_KERNEL_PACKAGES:
            devices = table.get(name)
            if isinstance(devices, tuple) and "musa" not in devices:
                table[name] = devices + ("musa",)
                changed = True
    return changed
