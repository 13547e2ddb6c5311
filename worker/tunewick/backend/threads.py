"""How many threads each model process of the product's own model runs on the CPU.

The language-model process and the audio process run side by side: the
language model decodes the next window's tokens while the DiT and the
decoder render the last one. Each process has two pools of threads, the
framework's own (intra-op) threads and the BLAS library's, and a pool left
to its defaults takes every processor. With OpenBLAS in, that gave four
pools of one thread per processor, whose busy-waiting threads took the
processors from each other (a DiT warm-up went from half a minute to three
and a half). So the counts are chosen here, from the processors this
process may run on, such that both processes with both pools fit them:

- the language model: one thread, two from 8 processors on. A decode step
  is a chain of small operations bound by their number; threads only
  help its prefill and its head;
- the audio process: what the budget leaves, at most `AUDIO_MOST`. The
  DiT's attention and elementwise operations split well over a few
  threads, its small products not at all.

An `OMP_NUM_THREADS` or `OPENBLAS_NUM_THREADS` in the environment is the
user's (or a test harness's) choice and wins for the pools it names.

Threading: `claim` runs once, in the model process's main thread, before
its models load.
"""

import ctypes
import os

ROLES = ("lm", "audio")
AUDIO_MOST = 4
LM_MORE_FROM = 8
BLAS_LIBRARIES = ("libopenblas.so.0", "libblas.so.3")


def processors():
    """The processors this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def share(role, available):
    """Threads of one pool of the `role` process ("lm" or "audio") on `available` processors."""
    if role not in ROLES:
        raise ValueError(f"no thread share for a {role!r} process")
    lm = 2 if available >= LM_MORE_FROM else 1
    if role == "lm":
        return lm
    # every process runs two pools
    return max(1, min(AUDIO_MOST, available // 2 - lm))


def claim(role, framework=True):
    """Set this process's thread counts for its role; {pool: count} of the pools it set.

    `framework` false leaves PyTorch alone (a process that runs on NumPy).
    """
    count = share(role, processors())
    chosen = {}
    if framework and "OMP_NUM_THREADS" not in os.environ:
        import torch

        torch.set_num_threads(count)
        chosen["framework"] = count
    if "OPENBLAS_NUM_THREADS" not in os.environ and "OMP_NUM_THREADS" not in os.environ:
        if blas_threads(count):
            chosen["blas"] = count
    return chosen


def blas_threads(count):
    """Tell the loaded OpenBLAS how many threads to use; False when the BLAS in use is another."""
    for name in BLAS_LIBRARIES:
        try:
            # only a library this process has already loaded
            library = ctypes.CDLL(name, mode=os.RTLD_NOLOAD | os.RTLD_LAZY)
        except OSError:
            continue
        setter = getattr(library, "openblas_set_num_threads", None)
        if setter is not None:
            setter(int(count))
            return True
    return False
