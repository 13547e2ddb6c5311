"""How the C heap of a PyTorch model process serves the networks' large tensors.

On the CPU a network call allocates and frees many tensors of a few
megabytes (a DiT window's attention scores and softmax, the decoder's
spectra). glibc's malloc gives a block above its mapping threshold a new
mapping of its own, and returns free memory at the top of its heap beyond
its trim threshold; both limits follow the blocks it has seen, and with the
mix of sizes of a 768-frame window they never settled. Every such tensor
was then fresh memory whose pages the kernel faulted in and zeroed one by
one: a hundred thousand faults for every two network calls, a third of a
window's CPU time spent in the kernel, and the rest slowed by the cold
caches (one thread: 6.4 s a window, 2.8 s with the limits raised, to the
same values).

`keep_freed_blocks` raises both limits, so that a freed block is handed out
again as it is. A resident model process then keeps the memory of its
largest window instead of returning it, which it would take back at its
next window anyway. Only where blocks come from changes, never a value
computed. On another C library (macOS, Windows, musl) nothing changes.

Threading: `keep_freed_blocks` runs once, in the model process's main
thread, before its models load.
"""

import ctypes

# mallopt's parameter numbers (malloc.h)
M_TRIM_THRESHOLD = -1
M_MMAP_THRESHOLD = -3
# glibc takes no mapping threshold above half its largest heap: 32 MiB on a 64-bit system
LARGEST_HEAP_BLOCK = 32 * 1024 * 1024
# free memory at the top of the heap stays there
NEVER_TRIM = 2 ** 31 - 1


def keep_freed_blocks():
    """Raise the C heap's mapping and trim thresholds; whether the C library took both."""
    try:
        mallopt = ctypes.CDLL(None).mallopt
    except (AttributeError, OSError, TypeError):
        return False
    mallopt.argtypes = (ctypes.c_int, ctypes.c_int)
    mallopt.restype = ctypes.c_int
    # either setting alone leaves the blocks faulting: glibc returns what the other lets go
    mapped = mallopt(M_MMAP_THRESHOLD, LARGEST_HEAP_BLOCK) == 1
    trimmed = mallopt(M_TRIM_THRESHOLD, NEVER_TRIM) == 1
    return mapped and trimmed
