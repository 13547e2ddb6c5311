import math
from fractions import Fraction

import pytest
import torch

from tunewick import solver


@pytest.mark.parametrize("sampler, steps, expected", [
    ("midpoint", 16, 32), ("ab3", 15, 16), ("euler50", 50, 50), ("euler", 16, 16), ("euler16", 16, 16),
], ids=lambda case: str(case))
def test_evaluations(sampler, steps, expected):
    assert solver.evaluations(sampler, steps) == expected


@pytest.mark.parametrize("sampler, expected", [("ab3", 15), ("euler50", 50), ("euler16", 16), ("euler", 16),
                                               ("midpoint", 16)], ids=str)
def test_default_steps(sampler, expected):
    assert solver.default_steps(sampler) == expected


@pytest.mark.parametrize("count, expected", [
    (1, [1]),
    (2, [Fraction(3, 2), Fraction(-1, 2)]),
    (3, [Fraction(23, 12), Fraction(-16, 12), Fraction(5, 12)]),
], ids=["one-node", "two-nodes", "three-nodes"])
def test_equal_step_weights_are_the_classical_coefficients(count, expected):
    # newest first on a descending grid with step 0.1: nodes 0.5, 0.6, 0.7
    nodes = [0.5 + 0.1 * k for k in range(count)]
    weights = solver.ab_weights(nodes, 0.5, 0.4)
    assert weights == pytest.approx([float(w) for w in expected], abs=1e-12)


def shifted_grid(steps, shift=3.0):
    times = [1 - i / steps for i in range(steps + 1)]
    return [shift * t / (1 + (shift - 1) * t) for t in times]


def update(state, value, delta):
    return state - delta * value


def test_one_interval_ab3_is_one_midpoint_step():
    x0 = torch.tensor([1.0, -2.0])

    def velocity(state, time, index, is_midpoint):
        return torch.sin(state) + time

    grid = [1.0, 0.25]
    assert torch.equal(solver.ab3(x0, grid, velocity, update), solver.midpoint(x0, grid, velocity, update))


def test_ab3_steps_are_exact_for_a_quadratic_in_time_from_the_third_interval():
    grid = shifted_grid(8)

    def velocity(state, time, index, is_midpoint):
        return 1 + 2 * time + 3 * time ** 2

    def antiderivative(t):
        return t + t ** 2 + t ** 3

    # after[n]: the state after n intervals (the history depends on times only)
    after = [solver.ab3(0.0, grid[:n + 1], velocity, update) for n in range(len(grid))]
    for k in range(len(grid) - 1):
        step = after[k + 1] - after[k]
        exact = -(antiderivative(grid[k]) - antiderivative(grid[k + 1]))
        if k >= 2:
            assert step == pytest.approx(exact, abs=1e-12), k
        else:
            # the midpoint first step and the second-order step are not exact here
            assert abs(step - exact) > 1e-6, k


def test_midpoint_evaluates_twice_per_interval_and_flags_the_middle():
    calls = []

    def velocity(state, time, index, is_midpoint):
        calls.append((index, round(time, 6), is_midpoint))
        return torch.zeros(1)

    solver.midpoint(torch.zeros(1), [1.0, 0.5, 0.0], velocity, update)
    assert calls == [(0, 1.0, False), (0, 0.75, True), (1, 0.5, False), (1, 0.25, True)]


def test_ab3_follows_the_flow_of_a_real_network_closely():
    torch.manual_seed(0)
    net = torch.nn.Sequential(torch.nn.Linear(4, 16), torch.nn.Tanh(), torch.nn.Linear(16, 4)).double()

    def velocity(state, time, index, is_midpoint):
        with torch.no_grad():
            return net(state) * (0.5 + time)

    x0 = torch.randn(3, 4, dtype=torch.float64)
    reference = solver.midpoint(x0, shifted_grid(400), velocity, update)
    coarse = solver.ab3(x0, shifted_grid(15), velocity, update)
    euler = x0
    grid = shifted_grid(15)
    for i, (s, e) in enumerate(zip(grid[:-1], grid[1:])):
        euler = update(euler, velocity(euler, s, i, False), s - e)
    assert torch.allclose(coarse, reference, atol=1e-3)
    assert (coarse - reference).abs().max() < (euler - reference).abs().max() / 5


def test_unknown_sampler_has_no_evaluation_count():
    with pytest.raises(ValueError):
        solver.evaluations("heun", 10)
    assert math.isclose(sum(solver.ab_weights([0.3, 0.5, 0.9], 0.3, 0.1)), 1.0)
