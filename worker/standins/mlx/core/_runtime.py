"""Evaluation, compilation, devices and memory of the `mlx.core` stand-in: eager, on the host."""

from ._array import array


# ---- evaluation, compilation, devices and memory


def _walk(tree):
    if isinstance(tree, (list, tuple)):
        for item in tree:
            yield from _walk(item)
    elif isinstance(tree, dict):
        for item in tree.values():
            yield from _walk(item)
    elif tree is not None and not isinstance(tree, array):
        raise ValueError(f"[eval] Expected arrays, got {type(tree).__name__}")


def eval(*trees):
    for tree in trees:
        for _ in _walk(tree):
            pass


def async_eval(*trees):
    eval(*trees)


def compile(fun, inputs=None, outputs=None, shapeless=False):
    return fun


class DeviceType:
    cpu = "cpu"
    gpu = "gpu"


class Device:
    def __init__(self, type, index=0):
        self.type, self.index = type, index

    def __eq__(self, other):
        return isinstance(other, Device) and (self.type, self.index) == (other.type, other.index)

    def __hash__(self):
        return hash((self.type, self.index))

    def __repr__(self):
        return f"Device({self.type}, {self.index})"


cpu = Device(DeviceType.cpu)
gpu = Device(DeviceType.gpu)
_state = {"device": gpu, "cache_limit": 0, "memory_limit": 0}


def set_default_device(device):
    _state["device"] = device


def default_device():
    return _state["device"]


def set_cache_limit(limit):
    previous, _state["cache_limit"] = _state["cache_limit"], int(limit)
    return previous


def set_memory_limit(limit):
    previous, _state["memory_limit"] = _state["memory_limit"], int(limit)
    return previous


# NumPy hands memory back to the system itself: nothing is cached and no peak is kept.
def get_active_memory():
    return 0


def get_peak_memory():
    return 0


def get_cache_memory():
    return 0


def reset_peak_memory():
    pass


def clear_cache():
    pass


__all__ = [name for name, value in dict(globals()).items()
           if not name.startswith("_") and getattr(value, "__module__", None) == __name__]
