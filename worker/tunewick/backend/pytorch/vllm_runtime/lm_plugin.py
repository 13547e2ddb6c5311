"""The vLLM plugin of the looped language model: its model classes, registered in every vLLM process.

vLLM runs the entry points of group "vllm.general_plugins" in each process
that builds a model, its own child processes included. Beside this module,
the "vllm_plugins" folder carries a distribution "tunewick_loop-0.1.dist-info"
whose one entry point is `register`; `enable_plugin` puts that folder where
this process and its children find it.

`register` names the two looped classes by module path, so a class is
imported only by the process that builds it, and lowers the quantisation
gates of vLLM's Moore Threads build to the device's own capability.

Light to import: vLLM is imported inside the functions that need it.
"""

import os
import sys
from pathlib import Path
from types import SimpleNamespace

PLUGIN = "tunewick_loop"
PLUGIN_FOLDER = Path(__file__).resolve().with_name("vllm_plugins")
ARCHITECTURES = {
    "TunewickAmdBrevixLoop": "tunewick.backend.pytorch.vllm_runtime.lm_loop_rocm:TunewickAmdBrevixLoop2",
    "TunewickNativeBrevixLoop2": "tunewick.backend.pytorch.vllm_runtime.lm_loop_native:TunewickNativeBrevixLoop2",
}
FP8_SCHEMES = ("CompressedTensorsW8A8Fp8", "CompressedTensorsW8A16Fp8", "CompressedTensorsW8A8Int8")
W4A16_SCHEME = "CompressedTensorsWNA16"
W4A16_TYPES = {"uint4", "uint4b8"}


def register(registry=None):
    """Register the looped classes with vLLM's model registry (once per name) and lift the MUSA gate."""
    if registry is None:
        from vllm import ModelRegistry as registry
    supported = set(registry.get_supported_archs())
    for name, target in ARCHITECTURES.items():
        if name not in supported:
            registry.register_model(name, target)
    allow_musa_quantization()


def enable_plugin(environ=os.environ, path=sys.path):
    """Put the plugin folder first on this process's module path and on PYTHONPATH, and allow the plugin."""
    folder = str(PLUGIN_FOLDER)
    while folder in path:
        path.remove(folder)
    path.insert(0, folder)
    inherited = [part for part in environ.get("PYTHONPATH", "").split(os.pathsep) if part and part != folder]
    environ["PYTHONPATH"] = os.pathsep.join([folder, *inherited])
    if "VLLM_PLUGINS" in environ:
        # an allow-list: a plugin it does not name is never loaded
        names = [name.strip() for name in environ["VLLM_PLUGINS"].split(",") if name.strip()]
        if PLUGIN not in names:
            environ["VLLM_PLUGINS"] = ",".join([*names, PLUGIN])


# the Moore Threads quantisation gate


def _capability(platform):
    """The device's capability number (major · 10 + minor), or None when it reports none."""
    try:
        capability = platform.get_device_capability()
    except (RuntimeError, AttributeError):
        return None
    if capability is None:
        return None
    if hasattr(capability, "to_int"):
        return int(capability.to_int())
    major, minor = capability[0], capability[1]
    return int(major) * 10 + int(minor)


def _lower(kind, capability):
    kind.get_min_capability = classmethod(lambda cls: capability)


def lower_musa_gates(platform, config, schemes, w4a16_types):
    """Give the schemes this device can run the device's own capability as their minimum; whether any changed.

    `config` is the compressed-tensors configuration class, `schemes` its
    scheme classes by name, `w4a16_types` the type names vLLM's Triton W4A16
    kernel lists.
    """
    is_musa = getattr(platform, "is_musa", None)
    if not callable(is_musa) or not is_musa():
        return False
    capability = _capability(platform)
    if capability is None:
        return False
    names = list(FP8_SCHEMES) if platform.supports_fp8() else []
    if W4A16_TYPES <= set(w4a16_types):
        names.append(W4A16_SCHEME)
    lowered = [schemes[name] for name in names if name in schemes]
    if not lowered:
        return False
    _lower(config, capability)
    for scheme in lowered:
        _lower(scheme, capability)
    return True


def _w4a16_types():
    """The quantised types vLLM's Triton W4A16 kernel accepts, by name; empty when the build has none."""
    try:
        from vllm.model_executor.layers.quantization.kernels.mixed_precision import triton_w4a16
    except ImportError:
        return set()
    kernel = getattr(triton_w4a16, "TritonW4A16LinearKernel", None)
    return {str(kind) for kind in getattr(kernel, "SUPPORTED_QUANT_TYPES", ())}


def _musa_pieces():
    """What the gate changes in this vLLM build, or None without vLLM or its compressed-tensors package."""
    try:
        from vllm.model_executor.layers.quantization.compressed_tensors import compressed_tensors, schemes
        from vllm.platforms import current_platform
    except ImportError:
        return None
    found = {name: getattr(schemes, name) for name in (*FP8_SCHEMES, W4A16_SCHEME) if hasattr(schemes, name)}
    return SimpleNamespace(platform=current_platform, config=compressed_tensors.CompressedTensorsConfig,
                           schemes=found, w4a16_types=_w4a16_types())


def allow_musa_quantization():
    """Lower the quantisation gates on vLLM's Moore Threads build; whether anything changed."""
    pieces = _musa_pieces()
    if pieces is None:
        return False
    return lower_musa_gates(pieces.platform, pieces.config, pieces.schemes, pieces.w4a16_types)
