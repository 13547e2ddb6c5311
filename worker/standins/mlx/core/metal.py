"""Stand-in for `mlx.core.metal`: this machine has no Metal device."""


def is_available():
    return False


def device_info():
    return {"architecture": "", "device_name": "", "memory_size": 0}
