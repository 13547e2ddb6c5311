"""The loop of the looped language model, shared by every PyTorch runtime.

The 24 physical layers run as a loop: the prelude 0-7, the core 8-15
`depth` times, the coda 16-23. Each logical layer (a visit) has its own
cache slot; the repeated core visits share the first visit's weights.

At each entry into the core the residual stream is rewritten (`inject`):
the state (the position table at the first entry, the stream itself at
later ones) decays and the learned write is added. With orthogonal
injection the retained part first loses its component along the write.

No framework is imported here: the vLLM front end and the registry read
the layout too.
"""

import functools

PHYSICAL_LAYERS = 24
PRELUDE = range(0, 8)
CORE = range(8, 16)
CODA = range(16, 24)


def logical_layers(depth):
    """The physical layer of each visit: 16 + 8·depth visits."""
    return [*PRELUDE, *(list(CORE) * depth), *CODA]


def visit_starts(depth):
    """The logical indices at which the core begins: 8, 16, … (one per visit of the core)."""
    return [len(PRELUDE) + len(CORE) * visit for visit in range(depth)]


def canonical(layout):
    """For each logical layer, the logical index of the first visit of its physical layer."""
    first = {}
    return [first.setdefault(physical, index) for index, physical in enumerate(layout)]


def depth_of(count):
    """The loop depth of a stack of `count` logical layers (16 + 8·depth)."""
    core = count - len(PRELUDE) - len(CODA)
    return core // len(CORE) if core >= 0 and core % len(CORE) == 0 else None


def share_repeated_visits(layers, layout, buffers=True):
    """Make every repeated visit's parameters (and buffers) the first visit's own tensor objects.

    `layers` holds one module per visit; a later visit of a physical layer
    keeps its own modules (and so its own cache slot) but holds the first
    visit's tensors under the same names.
    """
    for index, first in enumerate(canonical(layout)):
        if index == first:
            continue
        source = dict(layers[first].named_parameters())
        if buffers:
            source.update(dict(layers[first].named_buffers()))
        for name, tensor in source.items():
            path, _, leaf = name.rpartition(".")
            owner = layers[index].get_submodule(path) if path else layers[index]
            if leaf in owner._parameters:
                owner._parameters[leaf] = tensor
            else:
                owner._buffers[leaf] = tensor


def enter_first(stream, positions, projection, scale, decay, table, epsilon):
    """(the stream entering the core's first visit, the write the later visits reuse).

    The write is the incoming stream projected and scaled; the state is the
    position table's row of each token.
    """
    import torch

    write = torch.nn.functional.linear(stream, projection) * scale
    return inject(table[positions], decay, write, epsilon), write


def enter_again(stream, write, decay, epsilon):
    """The stream entering a later visit of the core: itself decayed, plus the first visit's write."""
    return inject(stream, decay, write, epsilon)


def inject(state, decay, write, epsilon):
    """retained + write, retained = state × decay (minus its projection on write when `epsilon` is set)."""
    retained = state * decay
    if epsilon is not None:
        kept = retained.float()
        direction = write.float()
        coefficient = (kept * direction).sum(dim=-1, keepdim=True) / (
            (direction * direction).sum(dim=-1, keepdim=True) + epsilon)
        retained = (kept - coefficient * direction).to(retained.dtype)
    return retained + write


# the injection file: "<checkpoint>/loop/weights.safetensors", and the position table beside it

INITIAL_STATE_FILE = "initial_state.safetensors"


def read_injection(path, width, wording=None):
    """(projection, scale, decay) of an injection file, checked (`loop_config.check_injection`), in float32.

    scale = softplus(dt_bias) and decay = exp(−scale · exp(log_a)) are
    computed in float32 before any runtime rounds them to its compute type.
    """
    import torch
    from safetensors import safe_open

    from ...lm import loop_config

    names = loop_config.INJECTION_NAMES
    with safe_open(str(path), framework="pt") as handle:
        tensors = {name: handle.get_tensor(name) for name in handle.keys()}
    loop_config.check_injection(path, {name: tensor.shape for name, tensor in tensors.items()},
                                lambda: all(bool(torch.isfinite(tensors[name].float()).all()) for name in names),
                                width, wording or loop_config.INJECTION_WORDING)
    projection, log_a, dt_bias = (tensors[name] for name in names)
    scale = torch.nn.functional.softplus(dt_bias.float())
    return projection.float(), scale, torch.exp(-scale * torch.exp(log_a.float()))


def load_injection(folder, width, context, dtype, device=None, wording=None):
    """The `LoopInjection` of a checkpoint's loop folder, checked, in `dtype` on `device`.

    The folder holds the injection file ("weights.safetensors") and may hold
    the position table (`initial_state`); the checks speak `wording`, the
    runtime's own, as read_injection()'s.
    """
    from pathlib import Path

    from ...lm import loop_config

    folder = Path(folder)
    path = folder / "weights.safetensors"
    if not path.is_file():
        raise ValueError(f"the loop's injection weights are missing: {path}")
    projection, scale, decay = read_injection(path, width, wording)
    table = initial_state(folder, context, width)
    tensors = (tensor.to(device=device, dtype=dtype) for tensor in (projection, scale, decay, table))
    return injection_class()(*tensors, loop_config.ortho_epsilon(folder))


@functools.lru_cache(maxsize=None)
def injection_class():
    """The class `LoopInjection`, made once: PyTorch is imported only when a runtime builds a model."""
    import torch

    class LoopInjection(torch.nn.Module):
        """The learned write at each entry into the core, and the position table it starts from, as buffers.

        A runtime that enters the core's visits in separate calls keeps the
        first visit's write in `write` for the rest of one forward pass.
        """

        def __init__(self, projection, scale, decay, initial_state, ortho_eps):
            super().__init__()
            self.register_buffer("projection", projection, persistent=False)
            self.register_buffer("scale", scale, persistent=False)
            self.register_buffer("decay", decay, persistent=False)
            self.register_buffer("initial_state", initial_state, persistent=False)
            self.ortho_eps = ortho_eps
            self.write = None

    return LoopInjection


def initial_state(folder, context, width):
    """The loop's position table [context, width]: the loop folder's own, else the generated one."""
    from pathlib import Path

    from ...lm import loop_config

    path = Path(folder) / INITIAL_STATE_FILE
    if not path.is_file():
        return loop_config.initial_state_table(context, width)
    from safetensors import safe_open

    with safe_open(str(path), framework="pt") as handle:
        table = handle.get_tensor("initial_state")
    loop_config.check_table(table.shape, context, width)
    return table
