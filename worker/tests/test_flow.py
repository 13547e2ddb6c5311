"""The DiT's flow samplers, their time grid and the seeded noise."""

import numpy as np
import pytest
import torch

from tunewick.backend.pytorch.flow import euler_times, flow_sample, seeded_noise, threefry2x32


@pytest.mark.parametrize("shift", [1.0, 3.0, 0.5])
def test_one_interval_is_one_to_zero_for_any_shift(shift):
    assert euler_times(1, shift) == [1.0, 0.0]


def test_the_shifted_grid():
    assert euler_times(4, 1.0) == [1.0, 0.75, 0.5, 0.25, 0.0]
    # t = 3u / (1 + 2u) for u = 1, 0.5, 0
    assert euler_times(2, 3.0) == pytest.approx([1.0, 0.75, 0.0])


class Counting:
    """The exact velocity towards a fixed latent, counting the network calls."""

    def __init__(self, target):
        self.target = target
        self.times = []

    def __call__(self, value, t):
        self.times.append(t)
        # s = (1 - t) x0 + t eps gives eps - x0 = (s - x0) / t
        return (value - self.target) / t


@pytest.mark.parametrize("sampler, steps, intervals", [
    ("euler", 16, 16), ("euler", 1, 1), ("midpoint", 32, 16), ("midpoint", 2, 1), ("ab3", 16, 15), ("ab3", 2, 1),
])
def test_network_calls_and_the_exact_flow(sampler, steps, intervals):
    target = torch.linspace(-1, 1, 4 * 128).reshape(4, 128)
    predict = Counting(target)
    noise = torch.randn(4, 128, generator=torch.Generator().manual_seed(1))
    result = flow_sample(sampler, predict, noise, steps, 3.0)
    assert len(predict.times) == steps
    grid = euler_times(intervals, 3.0)
    # every call is at an interval's start or its midpoint
    starts = grid[:-1]
    assert starts[0] == 1.0 and all(t > 0 for t in predict.times)
    assert set(starts) <= set(predict.times)
    assert torch.allclose(result, target, atol=1e-5)


@pytest.mark.parametrize("sampler, steps, message", [
    ("heun", 4, "unknown flow sampler 'heun', expected one of ('euler', 'ab3', 'midpoint')"),
    ("ab3", 1, "the ab3 sampler needs steps >= 2, got 1"),
    ("midpoint", 3, "midpoint requires an even number of forward passes"),
    ("midpoint", 0, "steps must be at least 1"),
    ("euler", 0, "steps must be at least 1"),
])
def test_refusals(sampler, steps, message):
    with pytest.raises(ValueError) as refused:
        flow_sample(sampler, Counting(torch.zeros(1, 128)), torch.zeros(1, 128), steps, 1.0)
    assert str(refused.value) == message


def test_ab3_takes_the_higher_orders_after_its_first_step():
    # a velocity that is linear in time is integrated exactly by the second-order steps
    # and would not be by euler steps of the same count
    def predict(value, t):
        return torch.full_like(value, 1.0 + 4.0 * t)

    noise = torch.zeros(1, 128)
    exact = -(1.0 + 2.0)  # x0 = s(1) - integral of v from 0 to 1 on the straight path
    ab3 = flow_sample("ab3", predict, noise, 6, 1.0)
    euler = flow_sample("euler", predict, noise, 6, 1.0)
    assert float(ab3[0, 0]) == pytest.approx(exact, abs=1e-5)
    assert abs(float(euler[0, 0]) - exact) > 0.1


# Known answers of the 20-round Threefry2x32 cipher: (key, counter) -> output words.
KNOWN = [
    ((0x00000000, 0x00000000), (0x00000000, 0x00000000), (0x6B200159, 0x99BA4EFE)),
    ((0xFFFFFFFF, 0xFFFFFFFF), (0xFFFFFFFF, 0xFFFFFFFF), (0x1CB996FC, 0xBB002BE7)),
    ((0x13198A2E, 0x03707344), (0x243F6A88, 0x85A308D3), (0xC4923A9C, 0x483DF7A0)),
]


@pytest.mark.parametrize("key, counter, words", KNOWN, ids=["zeros", "ones", "pi"])
def test_threefry_known_answers(key, counter, words):
    left, right = threefry2x32(key, np.array([counter[0]], np.uint32), np.array([counter[1]], np.uint32))
    assert (int(left[0]), int(right[0])) == words


def test_seeded_noise_is_normal_and_seeded():
    noise = seeded_noise(768, 831001)
    assert noise.shape == (768, 128) and noise.dtype == torch.float32
    assert abs(float(noise.mean())) < 0.02 and abs(float(noise.std()) - 1) < 0.02
    assert torch.equal(noise, seeded_noise(768, 831001))
    assert not torch.equal(noise, seeded_noise(768, 831002))
    # the 64-bit seed's high word is a key word of its own
    assert not torch.equal(seeded_noise(2, 5), seeded_noise(2, 5 + (1 << 32)))


def test_the_counter_layout_depends_on_the_row_count():
    assert not torch.equal(seeded_noise(100, 7), seeded_noise(768, 7)[:100])
