"""Where the audio models run, and two helpers that the DiT and the decoder share.

- `select_device(name)`: the named device, else the first available of cuda
  (NVIDIA and ROCm), mps, cpu.
- `Resident`: a module's weights with a host copy, moved onto the device
  (`enter`) and back (`leave`) without downloading them again.
- `Compiled`: optional compilation of a network, with a quiet fallback to
  the plain module when compiling fails.
"""

import os
import sys

import torch

from ...host.accelerator import is_gpu_type

GPU_TYPES = ("cuda", "musa", "xpu", "mps")
ERROR_CHARACTERS = 300


def select_device(name=None):
    if name:
        return torch.device(name)
    if torch.cuda.is_available():
        return torch.device("cuda")
    mps = getattr(torch.backends, "mps", None)
    if mps is not None and mps.is_available():
        return torch.device("mps")
    return torch.device("cpu")


def is_gpu(device):
    return torch.device(device).type in GPU_TYPES


def is_nvidia(device):
    """CUDA proper: ROCm reports its devices as cuda too."""
    return torch.device(device).type == "cuda" and getattr(torch.version, "hip", None) is None


def is_rocm(device):
    return torch.device(device).type == "cuda" and getattr(torch.version, "hip", None) is not None


def shared_gpu(device):
    """An integrated Intel GPU: its memory is the system's RAM."""
    device = torch.device(device)
    if device.type != "xpu":
        return False
    try:
        name = torch.xpu.get_device_properties(device).name.lower()
    except Exception:
        return False
    return "arc" not in name and any(word in name for word in ("iris", "uhd", "graphics"))


def low_vram(device):
    return is_gpu(device) and os.environ.get("TUNEWICK_LOW_VRAM") == "1" and not shared_gpu(device)


def empty_cache(device):
    device = torch.device(device)
    if device.type == "cuda":
        torch.cuda.empty_cache()
    elif device.type == "xpu":
        torch.xpu.empty_cache()


def synchronize(device):
    device = torch.device(device)
    if device.type == "cuda":
        torch.cuda.synchronize(device)
    elif device.type == "xpu":
        torch.xpu.synchronize(device)


class Resident:
    """Every parameter and buffer of a module with one host copy each.

    A tensor registered under two names keeps one host copy and becomes one
    device tensor. `enter` uploads each host copy once and puts it in every
    slot that shares it; `leave` puts the host copies back, so leaving
    costs no download. Both do nothing when the module is already there.
    """

    def __init__(self, module, device, pin=True):
        self.module = module
        self.device = torch.device(device)
        self.hosts = []
        self.slots = []
        seen = {}
        pin = pin and torch.cuda.is_available()
        for owner in module.modules():
            for kind in ("_parameters", "_buffers"):
                for leaf, tensor in getattr(owner, kind).items():
                    if tensor is None:
                        continue
                    # The object the module holds: tied slots hold the same
                    # one, and the module keeps it alive, so its id is stable
                    # (`tensor.data` would be a new object whose id can be
                    # reused by the next one).
                    key = id(tensor)
                    if key not in seen:
                        host = tensor.detach().to("cpu")
                        seen[key] = len(self.hosts)
                        self.hosts.append(host.pin_memory() if pin else host)
                    self.slots.append((owner, kind, leaf, seen[key]))

    def _place(self):
        first = next(self.module.parameters(), None)
        return None if first is None else first.device

    def _put(self, tensors):
        parameters = {}
        for owner, kind, leaf, index in self.slots:
            if kind == "_parameters":
                if index not in parameters:
                    parameters[index] = torch.nn.Parameter(tensors[index], requires_grad=False)
                owner._parameters[leaf] = parameters[index]
            else:
                owner._buffers[leaf] = tensors[index]

    def enter(self):
        if self._place() == self.device:
            return
        self._put([host.to(self.device, non_blocking=True) for host in self.hosts])

    def leave(self):
        place = self._place()
        if place is None or place.type == "cpu":
            return
        self._put(self.hosts)

    def page_in(self):
        """Touch one element per 4 KiB page of every host copy; the bytes read."""
        total = 0
        for host in self.hosts:
            flat = host.reshape(-1)
            step = max(1, 4096 // max(1, host.element_size()))
            if flat.numel():
                flat[::step].sum()
            total += host.numel() * host.element_size()
        return total


def compile_wanted(device, default):
    """Whether a network on this device (or device type) is to be compiled, given the caller's default."""
    kind = device.type if isinstance(device, torch.device) else str(device).split(":")[0]
    if not is_gpu_type(kind):
        return False
    value = os.environ.get("TUNEWICK_COMPILE")
    if value is None:
        return bool(default) and kind == "cuda"
    return value == "1"


class Compiled:
    """A network that runs compiled when that is asked for, and plain after any compile failure."""

    def __init__(self, module, name, device, default, dynamic=None):
        self.module = module
        self.name = name
        wanted = compile_wanted(device, default) and hasattr(torch, "compile")
        self.compiled = torch.compile(module, dynamic=dynamic) if wanted else None

    def __getattr__(self, name):
        return getattr(self.module, name)

    def __call__(self, *args, **kwargs):
        if self.compiled is None:
            return self.module(*args, **kwargs)
        try:
            return self.compiled(*args, **kwargs)
        except Exception as error:
            if isinstance(error, getattr(torch.cuda, "OutOfMemoryError", ())):
                raise
            self.compiled = None
            text = str(error).splitlines()[0][:ERROR_CHARACTERS] if str(error) else type(error).__name__
            print(f"TUNEWICK_COMPILE: the {self.name} runs uncompiled ({type(error).__name__}: {text})",
                  file=sys.stderr, flush=True)
            return self.module(*args, **kwargs)
