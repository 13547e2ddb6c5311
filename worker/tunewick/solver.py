"""Integrators of the DiT's flow from noise (time 1) to latents (time 0).

The integrators see the state only through two callbacks from the back end:

    velocity(state, time, interval, is_midpoint) -> value
    update(state, value, delta) -> state - delta * value

is_midpoint is true for an evaluation at an interval's midpoint; back ends
keep guidance momentum only from the other evaluations. The grid is a list of
descending times with steps + 1 entries, built by the caller.
"""

import math

DEFAULT_SAMPLER = "midpoint"
SAMPLERS = ("euler", "euler50", "euler16", "ab3", "midpoint")

_DEFAULT_STEPS = {"ab3": 15, "euler50": 50}
_EULER = ("euler", "euler50", "euler16")


def default_steps(sampler):
    return _DEFAULT_STEPS.get(sampler, 16)


def evaluations(sampler, steps):
    """Model evaluations of one run, for the reports."""
    if sampler == "midpoint":
        return 2 * steps
    if sampler == "ab3":
        # only the first interval takes two evaluations
        return steps + 1
    if sampler in _EULER:
        return steps
    raise ValueError("unknown sampler")


def _intervals(grid):
    return zip(range(len(grid) - 1), grid[:-1], grid[1:])


def midpoint(initial, grid, velocity, update):
    state = initial
    for i, start, end in _intervals(grid):
        h = start - end
        first = velocity(state, start, i, False)
        middle = update(state, first, h / 2)
        state = update(state, velocity(middle, start - h / 2, i, True), h)
    return state


def ab_weights(nodes, start, end):
    """Weights of the history velocities (times newest first) over start -> end.

    Each weight is the interval average of a Lagrange basis polynomial on the
    nodes, by two-point Gauss-Legendre quadrature: exact for the degree-one
    and degree-two interpolants used here.
    """
    m = (start + end) / 2
    r = (start - end) / 2
    points = (m - r / math.sqrt(3), m + r / math.sqrt(3))
    weights = []
    for k, node in enumerate(nodes):
        total = 0.0
        for point in points:
            basis = 1.0
            for j, other in enumerate(nodes):
                if j != k:
                    basis *= (point - other) / (node - other)
            total += basis
        weights.append(total / 2)
    return weights


def ab3(initial, grid, velocity, update):
    """Variable-step Adams-Bashforth of order up to three; a midpoint first step."""
    state = initial
    history = []  # (time, velocity), newest first, at most three
    for i, start, end in _intervals(grid):
        h = start - end
        v = velocity(state, start, i, False)
        history = [(start, v)] + history[:2]
        if i == 0:
            v = velocity(update(state, v, h / 2), start - h / 2, 0, True)
        else:
            weights = ab_weights([time for time, _ in history], start, end)
            v = sum(w * value for w, (_, value) in zip(weights, history))
        state = update(state, v, h)
    return state
