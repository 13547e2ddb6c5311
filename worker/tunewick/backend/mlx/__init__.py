"""The MLX back end."""


def has_metal():
    """Whether MLX runs on a Metal GPU here; without one its arrays run on the processor."""
    import mlx.core as mx

    return bool(mx.metal.is_available())


def device_name():
    """The device MLX runs on, as the facts of a run name it: "gpu" on Metal, "cpu" otherwise."""
    return "gpu" if has_metal() else "cpu"
