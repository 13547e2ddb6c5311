"""What the captured-graph runtime's kernels need of the machine.

Triton is optional: its kernels are GPU kernels, so a tensor on the CPU
always takes the library chain of the same arithmetic. `usable(*tensors)`
is the one test every fused path makes before it launches a kernel.
"""

import os

try:
    import triton
    import triton.language as tl
except Exception:  # absent, or a build that does not load: the library chains serve
    triton = None
    tl = None

HAVE_TRITON = triton is not None

_TRUE = ("1", "true", "yes", "on")


def usable(*tensors):
    """Whether a Triton kernel can run on these tensors (all on a GPU)."""
    return HAVE_TRITON and all(tensor.device.type == "cuda" for tensor in tensors)


def on_gpu(device):
    import torch

    return torch.device(device).type == "cuda"


def int_env(name, default):
    """A tuning value; one that is not an integer stops the process at import."""
    value = os.environ.get(name)
    if value is None:
        return default
    try:
        return int(value)
    except ValueError:
        raise ValueError(f"{name}={value!r} is not an integer") from None


def flag_env(name, default):
    """A switch that "" or "0" turns off."""
    return os.environ.get(name, default) not in ("", "0")


def truthy_env(name):
    """`1`, `true`, `yes` or `on` in any case."""
    return os.environ.get(name, "").strip().lower() in _TRUE


def power_of_two(value):
    return value > 0 and value & (value - 1) == 0


def next_power_of_two(value):
    return 1 << max(0, int(value) - 1).bit_length()
