"""The DiT's flow samplers and its seeded noise.

A sampler integrates the network's velocity from noise (time 1) to a latent
(time 0). Its state is the pair (x0, eps), starting at (0, noise); the
network sees (1 - t) * x0 + t * eps, and a step with velocity v from that
input s at time t gives x0 = s - t * v and eps = s + (1 - t) * v. `steps`
counts network calls: euler makes one per interval, midpoint two, and ab3
one per interval plus one for its midpoint first step.

`seeded_noise` draws the normal values of the counter-based Threefry2x32
generator, with the counter laid out so that the Apple-silicon path draws
the same noise for the same seed. The layout depends on the number of
values, so a draw of fewer rows is not a prefix of a longer one.
"""

import math

import numpy as np
import torch

from ...solver import ab_weights

FLOW_SAMPLERS = ("euler", "ab3", "midpoint")

# Threefry2x32: the key-schedule constant and the two rotation sets, alternating by block of four rounds
PARITY = 0x1BD11BDA
ROTATIONS = ((13, 15, 26, 6), (17, 29, 16, 24))
BLOCKS = 5
LATENT_WIDTH = 128


def euler_times(intervals, shift=1.0):
    """The time grid with `intervals` intervals: n + 1 points from 1 to 0, shifted, in 32-bit float."""
    if intervals < 1:
        raise ValueError("steps must be at least 1")
    u = torch.linspace(1.0, 0.0, intervals + 1, dtype=torch.float32)
    shift = torch.tensor(float(shift), dtype=torch.float32)
    return (shift * u / (1 + (shift - 1) * u)).tolist()


def _input(x0, eps, t):
    return (1 - t) * x0 + t * eps


def _step(value, velocity, t):
    return value - t * velocity, value + (1 - t) * velocity


def flow_sample(sampler, predict, noise, steps, shift):
    """x0 at the last node; `predict(value, t)` is the network's velocity at flow time t."""
    if sampler not in FLOW_SAMPLERS:
        raise ValueError(f"unknown flow sampler {sampler!r}, expected one of {FLOW_SAMPLERS}")
    if sampler == "ab3" and steps < 2:
        raise ValueError(f"the ab3 sampler needs steps >= 2, got {steps}")
    if sampler == "midpoint" and steps % 2:
        raise ValueError("midpoint requires an even number of forward passes")
    intervals = {"euler": steps, "midpoint": steps // 2, "ab3": steps - 1}[sampler]
    grid = euler_times(intervals, shift)
    x0, eps = torch.zeros_like(noise, dtype=torch.float32), noise.to(torch.float32)
    history = []  # (time, velocity), newest first, at most three
    for index, (start, end) in enumerate(zip(grid[:-1], grid[1:])):
        value = _input(x0, eps, start)
        velocity = predict(value, start).to(torch.float32)
        if sampler == "euler":
            x0, eps = _step(value, velocity, start)
            continue
        if sampler == "ab3":
            history = [(start, velocity)] + history[:2]
        if sampler == "midpoint" or index == 0:
            half = _step(value, velocity, start)
            middle = (start + end) / 2
            velocity = predict(_input(*half, middle), middle).to(torch.float32)
        else:
            weights = ab_weights([time for time, _ in history], start, end)
            velocity = sum(torch.tensor(weight, dtype=torch.float32) * past
                           for weight, (_, past) in zip(weights, history))
        x0, eps = _step(value, velocity, start)
    return x0


# ---- seeded noise -------------------------------------------------------------


def _rotate(words, amount):
    return (words << np.uint32(amount)) | (words >> np.uint32(32 - amount))


def threefry2x32(key, left, right):
    """Threefry2x32 with 20 rounds of the counter words (uint32 arrays) under the 64-bit key (two words)."""
    schedule = [np.uint32(key[0]), np.uint32(key[1]), np.uint32(key[0] ^ key[1] ^ PARITY)]
    with np.errstate(over="ignore"):
        x0 = left.astype(np.uint32) + schedule[0]
        x1 = right.astype(np.uint32) + schedule[1]
        for block in range(BLOCKS):
            for amount in ROTATIONS[block % 2]:
                x0 = x0 + x1
                x1 = _rotate(x1, amount) ^ x0
            x0 = x0 + schedule[(block + 1) % 3]
            x1 = x1 + schedule[(block + 2) % 3] + np.uint32(block + 1)
    return x0, x1


def seeded_noise(frames, seed):
    """frames x 128 standard normal values (32-bit float) for a seed of up to 64 bits."""
    half = frames * LATENT_WIDTH // 2
    seed = int(seed) & 0xFFFFFFFFFFFFFFFF
    key = ((seed >> 32) & 0xFFFFFFFF, seed & 0xFFFFFFFF)
    counters = np.arange(2 * half, dtype=np.uint64).astype(np.uint32)
    left, right = threefry2x32(key, counters[:half], counters[half:])
    words = np.concatenate([left, right])
    bound = np.nextafter(np.float32(1), np.float32(0))
    uniform = np.minimum(words.astype(np.float32) * np.float32(2.0 ** -32), bound)
    centred = torch.from_numpy(np.float32(2) * uniform - bound)
    normal = torch.erfinv(centred) * torch.tensor(math.sqrt(2.0), dtype=torch.float32)
    return normal.reshape(frames, LATENT_WIDTH)
