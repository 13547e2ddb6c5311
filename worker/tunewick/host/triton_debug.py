"""Optional Triton compiler diagnostics for the language-model process."""

import os
from pathlib import Path


def install():
    if os.environ.get("TUNEWICK_TRITON_DEBUG") != "1":
        return
    os.environ.setdefault("TRITON_PRINT_AUTOTUNING", "1")
    # The kernels' saved tuning would hide the autotune.
    os.environ.setdefault("FLA_CACHE_MODE", "disabled")
    if os.environ.get("TUNEWICK_TRITON_COMPILE") == "1":
        os.environ["TRITON_ALWAYS_COMPILE"] = "1"
    dump = os.environ.get("TUNEWICK_TRITON_DUMP")
    if dump:
        Path(dump).mkdir(parents=True, exist_ok=True)
        os.environ["TRITON_KERNEL_DUMP"] = "1"
        os.environ["TRITON_DUMP_DIR"] = dump
