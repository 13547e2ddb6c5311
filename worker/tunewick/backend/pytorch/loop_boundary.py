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
