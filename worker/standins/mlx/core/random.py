"""Stand-in for `mlx.core.random`: counter-based Threefry2x32 keys and draws.

A key is two 32-bit words (the seed's high and low halves). `bits` runs the
20-round Threefry2x32 over counters 0 … n-1 split in two halves (left: the
first half of the counters with the high key word added, right: the second
half with the low word), and returns the left words, then the right ones.
`normal` maps those words to (-1, 1) and through √2·erfinv, so one key and
one element count always give the same values; a different count lays the
counters out differently.
"""

import math

import numpy as np

from ._array import array, float32, uint32

PARITY = 0x1BD11BDA
ROTATIONS = ((13, 15, 26, 6), (17, 29, 16, 24))
_global = {"key": None}


def key(seed):
    seed = int(seed) & 0xFFFFFFFFFFFFFFFF
    return array(np.array([(seed >> 32) & 0xFFFFFFFF, seed & 0xFFFFFFFF], dtype=np.uint32), uint32)


def seed(value):
    _global["key"] = key(value)


def _next_key():
    if _global["key"] is None:
        seed(np.random.SeedSequence().entropy & 0xFFFFFFFFFFFFFFFF)
    current, _global["key"] = split(_global["key"])
    return current


def _rotate(words, amount):
    return (words << np.uint32(amount)) | (words >> np.uint32(32 - amount))


def _threefry(pair, left, right):
    words = [np.uint32(pair[0]), np.uint32(pair[1])]
    schedule = words + [np.uint32(words[0] ^ words[1] ^ np.uint32(PARITY))]
    with np.errstate(over="ignore"):
        x0 = left.astype(np.uint32) + schedule[0]
        x1 = right.astype(np.uint32) + schedule[1]
        for block in range(5):
            for amount in ROTATIONS[block % 2]:
                x0 = x0 + x1
                x1 = _rotate(x1, amount) ^ x0
            x0 = x0 + schedule[(block + 1) % 3]
            x1 = x1 + schedule[(block + 2) % 3] + np.uint32(block + 1)
    return x0, x1


def _words(count, key):
    pair = (key if key is not None else _next_key())._a
    padded = count + count % 2
    half = padded // 2
    counters = np.arange(padded, dtype=np.uint64).astype(np.uint32)
    left, right = _threefry(pair, counters[:half], counters[half:])
    return np.concatenate([left, right])[:count]


def split(key, num=2, stream=None):
    words = _words(2 * num, key).reshape(num, 2)
    parts = [array(row, uint32) for row in words]
    return parts if num != 2 else (parts[0], parts[1])


def bits(shape=(), width=4, key=None, stream=None):
    count = int(np.prod(shape))
    return array(_words(count, key).reshape(shape), uint32)


def _uniform01(shape, key):
    count = int(np.prod(shape))
    bound = np.nextafter(np.float32(1), np.float32(0))
    values = np.minimum(_words(count, key).astype(np.float32) * np.float32(2.0 ** -32), bound)
    return values.reshape(shape), bound


def uniform(low=0.0, high=1.0, shape=(), dtype=float32, key=None, stream=None):
    values, _ = _uniform01(tuple(shape), key)
    return array(np.float32(low) + (np.float32(high) - np.float32(low)) * values, dtype)


def normal(shape=(), dtype=float32, loc=0.0, scale=1.0, key=None, stream=None):
    from scipy import special

    values, bound = _uniform01(tuple(shape), key)
    centred = np.float32(2) * values - bound
    normal_values = special.erfinv(centred).astype(np.float32) * np.float32(math.sqrt(2.0))
    return array(np.float32(loc) + np.float32(scale) * normal_values, dtype)


def categorical(logits, axis=-1, key=None, stream=None):
    values = logits._a.astype(np.float64)
    probabilities = np.exp(values - values.max(axis=axis, keepdims=True))
    probabilities /= probabilities.sum(axis=axis, keepdims=True)
    draws, _ = _uniform01(probabilities.shape[:-1] + (1,), key)
    index = (np.cumsum(probabilities, axis=axis) < draws).sum(axis=axis)
    return array(np.minimum(index, probabilities.shape[axis] - 1), uint32)
