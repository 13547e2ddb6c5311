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

INJECTION_NAMES = ("projection.weight", "log_a", "dt_bias")
INITIAL_STATE_FILE = "initial_state.safetensors"
# how the captured-graph and Transformers runtimes word a refused file; the vLLM classes word it their own way
WORDING = {"names": "unexpected Brevix injection names in {path}: {names}",
           "dimensions": "the Brevix injection dimensions differ from the decoder",
           "nonfinite": "the saved Brevix injection contains nonfinite weights"}


def read_injection(path, width, wording=WORDING):
    """(projection, scale, decay) of an injection file, checked, in float32.

    The file holds exactly `projection.weight` (width × width), `log_a` and
    `dt_bias` (width), all finite. scale = softplus(dt_bias) and decay =
    exp(−scale · exp(log_a)) are computed in float32 before any runtime
    rounds them to its compute type.
    """
    import torch
    from safetensors import safe_open

    with safe_open(str(path), framework="pt") as handle:
        names = set(handle.keys())
        if names != set(INJECTION_NAMES):
            raise ValueError(wording["names"].format(path=path, names=sorted(names)))
        projection, log_a, dt_bias = (handle.get_tensor(name) for name in INJECTION_NAMES)
    if (tuple(projection.shape) != (width, width) or tuple(log_a.shape) != (width,)
            or tuple(dt_bias.shape) != (width,)):
        raise ValueError(wording["dimensions"])
    if not all(bool(torch.isfinite(tensor.float()).all()) for tensor in (projection, log_a, dt_bias)):
        raise ValueError(wording["nonfinite"])
    scale = torch.nn.functional.softplus(dt_bias.float())
    return projection.float(), scale, torch.exp(-scale * torch.exp(log_a.float()))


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
    if tuple(table.shape) != (context, width):
        raise ValueError(f"the initial loop state must be ({context}, {width}), not {tuple(table.shape)}")
    return table
