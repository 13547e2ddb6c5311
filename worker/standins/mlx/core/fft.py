"""Stand-in for `mlx.core.fft`: the real inverse transform the audio decoder calls."""

import numpy as np

from ._array import array, complex64, float32


def irfft(a, n=None, axis=-1, stream=None):
    values = np.asarray(a._a, dtype=np.complex64)
    return array(np.fft.irfft(values, n=n, axis=axis).astype(np.float32), float32)


def rfft(a, n=None, axis=-1, stream=None):
    values = np.asarray(a._a, dtype=np.float32)
    return array(np.fft.rfft(values, n=n, axis=axis).astype(np.complex64), complex64)
