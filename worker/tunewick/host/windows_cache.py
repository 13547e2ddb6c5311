"""vLLM's ahead-of-time compile cache against Windows' path length limit."""

import os
import sys
import tempfile
from pathlib import Path

MAX_PATH = 260
# Windows errors that a too-long path gives on a rename.
PATH_NOT_FOUND = 3
FILENAME_EXCED_RANGE = 206


def _utf16_length(text):
    return len(text.encode("utf-16-le")) // 2


def _probe_entry(root):
    return os.path.join(
        root, "torch_compile_cache", "torch_aot_compile", "a" * 64,
        "inductor_cache", "aotautograd", "b" * 52, "c" * 51,
    )


def configure_vllm_cache():
    if sys.platform != "win32":
        return
    if "VLLM_USE_AOT_COMPILE" in os.environ:
        return
    if os.environ.get("VLLM_DISABLE_COMPILE_CACHE") == "1" or os.environ.get("VLLM_FORCE_AOT_LOAD") == "1":
        return
    root = os.environ.get("VLLM_CACHE_ROOT")
    if not root:
        cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
        root = os.path.join(cache, "vllm")
    root = os.path.abspath(root)
    total = _utf16_length(_probe_entry(root))
    if total < MAX_PATH:
        return
    try:
        os.makedirs(root, exist_ok=True)
        with tempfile.TemporaryDirectory(prefix="tunewick-", dir=root) as folder:
            source = Path(folder) / "test.tmp"
            source.write_bytes(b"")
            # a name that brings the path to the probe entry's length
            room = total - _utf16_length(os.path.join(folder, ""))
            target = Path(folder) / ("x" * max(1, room))
            try:
                os.replace(source, target)
            except OSError as error:
                if getattr(error, "winerror", None) not in (PATH_NOT_FOUND, FILENAME_EXCED_RANGE):
                    return
                os.replace(source, Path(folder) / "short")
                os.environ["VLLM_USE_AOT_COMPILE"] = "0"
                print("Windows rejected a long vLLM cache path. Using torch.compile without vLLM AOT.",
                      file=sys.stderr)
    except OSError:
        return
