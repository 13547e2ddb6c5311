"""The NVRTC builtins library for kernels compiled at run time by the quantised linear layers.

A compressed-tensors checkpoint on vLLM may use kernels that the optional
package "humming" compiles with NVRTC, which loads "libnvrtc-builtins.so"
by name. The package knows the folder of its own NVRTC; only the builtins
of that folder are linked into a private folder put first on the library
search path. Adding the toolkit's whole library folder instead could change
the runtime libraries PyTorch loads.
"""

import os
import sys
import tempfile
from pathlib import Path

QUANTIZATION = "compressed-tensors"
BUILTINS = "libnvrtc-builtins.so"
PREFIX = "tunewick-nvrtc-"


def humming_library_folder():
    """The folder of the NVRTC library that "humming" uses, or None when the package or the folder is missing."""
    try:
        import humming
    except ImportError:
        return None
    locate = getattr(humming, "nvrtc_library_path", None)
    if not callable(locate):
        return None
    try:
        path = locate()
    except (OSError, RuntimeError, ValueError):
        return None
    if not path:
        return None
    path = Path(path)
    return path if path.is_dir() else path.parent


def expose_nvrtc_builtins(quantization, locate=humming_library_folder, environ=os.environ):
    """The private folder of links to the builtins, now first on LD_LIBRARY_PATH; None when none applies."""
    if not sys.platform.startswith("linux") or quantization != QUANTIZATION:
        return None
    folder = locate()
    if folder is None or not Path(folder).is_dir():
        return None
    # the versioned names and the links to them alike
    builtins = sorted(path for path in Path(folder).iterdir() if path.name.startswith(BUILTINS))
    if not builtins:
        return None
    private = Path(tempfile.mkdtemp(prefix=PREFIX))
    for path in builtins:
        os.symlink(path, private / path.name)
    paths = [part for part in environ.get("LD_LIBRARY_PATH", "").split(os.pathsep) if part]
    environ["LD_LIBRARY_PATH"] = os.pathsep.join([str(private), *paths])
    return private
