"""How many threads each model process of the product's own model runs on the CPU.

The language-model process and the audio process run side by side: the
language model decodes the next window's tokens while the DiT and the
decoder render the last one. A PyTorch process has two pools of threads,
the framework's own (intra-op) threads and the BLAS library's, and a pool
left to its defaults takes every processor. With OpenBLAS in, that made
four pools of one thread per processor, whose busy-waiting threads took the
processors from each other: a DiT warm-up went from half a minute to three
and a half, and OpenBLAS threads beside the framework's made a DiT window
three times slower even with four of each. So the counts are chosen here,
from the processors this process may run on:

- BLAS: one thread in a PyTorch process. The networks' products are small
  and OpenBLAS would split none of them; its pool would only spin against
  the framework's. A process without the framework (the MLX stand-in on
  NumPy) gives its share to BLAS instead.
- the language model: one framework thread. A decode step is a chain of
  small operations bound by their number; threads only add waiting.
- the audio process: the processors the language model and the worker
  leave, at most `AUDIO_MOST`. The DiT's attention and elementwise
  operations split well over a few threads, its small products not at all.

An `OMP_NUM_THREADS` or `OPENBLAS_NUM_THREADS` in the environment is the
user's (or a test harness's) choice and wins for the pools it names.

Threading: `claim` runs once, in the model process's main thread, before
its models load.
"""

import ctypes
import os

ROLES = ("lm", "audio")
AUDIO_MOST = 4
# processors the language-model process and the worker itself keep busy
OTHERS = 2
BLAS_LIBRARIES = ("libopenblas.so.0", "libblas.so.3")


def processors():
    """The processors this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def share(role, available):
    """The threads of the `role` process ("lm" or "audio") on `available` processors."""
    if role not in ROLES:
        raise ValueError(f"no thread share for a {role!r} process")
    if role == "lm":
        return 1
    return max(1, min(AUDIO_MOST, available - OTHERS))


def claim(role, framework=True):
    """Set this process's thread counts for its role; {pool: count} of the pools it set.

    `framework` false leaves PyTorch alone (a process that runs on NumPy)
    and gives the share to the BLAS library.
    """
    count = share(role, processors())
    explicit = "OMP_NUM_THREADS" in os.environ
    chosen = {}
    if framework and not explicit:
        import torch

        torch.set_num_threads(count)
        chosen["framework"] = count
    if not explicit and "OPENBLAS_NUM_THREADS" not in os.environ:
        blas = 1 if framework else count
        if blas_threads(blas):
            chosen["blas"] = blas
    return chosen


def _blas():
    """The OpenBLAS this process has loaded, or None when the BLAS in use is another."""
    for name in BLAS_LIBRARIES:
        try:
            # only a library this process has already loaded
            library = ctypes.CDLL(name, mode=os.RTLD_NOLOAD | os.RTLD_LAZY)
        except OSError:
            continue
        if getattr(library, "openblas_set_num_threads", None) is not None:
            return library
    return None


def blas_threads(count):
    """Tell the loaded OpenBLAS how many threads to use; False when the BLAS in use is another."""
    library = _blas()
    if library is None:
        return False
    library.openblas_set_num_threads(int(count))
    return True


def blas_thread_count():
    """The loaded OpenBLAS's thread count, or None when the BLAS in use is another."""
    library = _blas()
    getter = getattr(library, "openblas_get_num_threads", None) if library is not None else None
    return int(getter()) if getter is not None else None
