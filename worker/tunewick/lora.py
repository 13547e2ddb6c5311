"""One local LoRA adapter applied to the selected model.

The worker's start-up checks the adapter once (`configure`) and publishes it
in `TUNEWICK_ENGINE_LORA`, which every model process inherits. Each back end
merges it while loading its weights (`read`, `merge_torch`,
`brevix_weights`). The record carries the adapter's digest, so a file that
changes on disk after the check is refused instead of mixed in; the adapter
is fixed for the life of one worker.

Every refusal is a ValueError with the text the user sees. NumPy and PyTorch
are imported inside the functions: the package must import without them.
"""

import hashlib
import json
import math
import os
import re
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from .backend.orv15 import weights as orv15_weights
from .tensor_file import read_header

ENV = "TUNEWICK_ENGINE_LORA"
FILES = ("adapter_model.safetensors", "pytorch_lora_weights.safetensors")
MODELS = ("brevix", "orvane-1.5", "orvane-1.0", "yue2")
DIT_VARIANTS = ("turbo", "sft", "xl-turbo", "xl-sft")
FLOAT_TYPES = ("BF16", "F16", "F32")
TYPE_BYTES = {"BOOL": 1, "U8": 1, "I8": 1, "I16": 2, "U16": 2, "F16": 2, "BF16": 2, "I32": 4, "U32": 4,
              "F32": 4, "F64": 8, "I64": 8, "U64": 8, "F8_E4M3": 1, "F8_E5M2": 1}
UNSUPPORTED_CONFIG = ("use_dora", "alpha_pattern", "fan_in_fan_out", "modules_to_save")
# Markers of the base-model text, checked in this order: marker -> model it requires.
BASE_MARKERS = (("yue2", "yue2"), ("orvane-v15", "orvane-1.5"), ("v1-brevix", "brevix"))

_PEFT_NAME = re.compile(r"(?P<layer>.+)\.lora_(?P<side>[AB])(?:\.default)?(?:\.weight)?")
_MLX_NAME = re.compile(r"(?:layers/)?(?P<number>\d+)/(?P<module>.+)/(?P<side>[AB])")
_BREVIX_LAYER = re.compile(r"layers\.\d+\.(?:mlp|linear_attn|self_attn)\.\w+")
_DIT_VARIANT = re.compile(r"orvane-v15-(xl-turbo|xl-sft|turbo|sft)")
_BREVIX_PREFIXES = ("model.language_model.", "language_model.model.", "model.")
_MLP_MODULES = ("gate_proj", "up_proj", "down_proj")


@dataclass
class Pair:
    """One adapted weight: W becomes W + factor · (B · A), in 32-bit floats."""

    a: Any  # rank x input width
    b: Any  # output width x rank
    factor: float

    @property
    def shape(self):
        return (int(self.b.shape[0]), int(self.a.shape[1]))

    def check(self, name, shape):
        if tuple(int(size) for size in shape) != self.shape:
            raise ValueError(f"LoRA {name} needs {self.shape}, model has {tuple(int(size) for size in shape)}")

    def torch_delta(self):
        import torch

        return self.factor * (self.b.to(torch.float32) @ self.a.to(torch.float32))

    def torch_weight(self, name, weight):
        """The merged copy of a PyTorch weight, in the weight's own type."""
        import torch

        if weight.dtype not in (torch.bfloat16, torch.float16, torch.float32):
            raise ValueError(f"Cannot merge LoRA into packed {name} ({weight.dtype})")
        self.check(name, weight.shape)
        delta = self.torch_delta().to(weight.device)
        return (weight.to(torch.float32) + delta).to(weight.dtype)


# the adapter file


def resolve(path):
    """The adapter file for a path given by the user: the file itself or the one file of a folder."""
    path = Path(os.path.abspath(os.path.expanduser(str(path)))).resolve(strict=True)
    if path.is_dir():
        files = sorted(entry for entry in path.iterdir() if entry.suffix == ".safetensors" and entry.is_file())
        standard = [entry for entry in files if entry.name in FILES]
        if len(standard) == 1:
            path = standard[0]
        elif not standard and len(files) == 1:
            path = files[0]
        else:
            raise ValueError("Choose a single LoRA .safetensors file in this folder")
    if not path.is_file() or path.suffix != ".safetensors":
        raise ValueError("LoRA requires a local .safetensors file or adapter folder")
    return path


def identity(path):
    """(digest, configuration): the file's SHA-256, with its adapter_config.json when it is PEFT's."""
    path = Path(path)
    digest = hashlib.sha256()
    with open(path, "rb") as handle:
        for block in iter(lambda: handle.read(1 << 20), b""):
            digest.update(block)
    configuration = {}
    sibling = path.with_name("adapter_config.json")
    if path.name == "adapter_model.safetensors" and sibling.exists():
        raw = sibling.read_bytes()
        digest.update(raw)
        configuration = json.loads(raw)
    return digest.hexdigest(), configuration


def _header(path):
    """(data start, metadata, {name: (dtype, shape, start, end)}) of a safetensors file."""
    size = os.path.getsize(path)
    with open(path, "rb") as handle:
        data_start, header = read_header(handle, path)
    metadata = header.pop("__metadata__", None) or {}
    entries = {}
    for name, entry in header.items():
        try:
            dtype, shape, (start, end) = entry["dtype"], list(entry["shape"]), entry["data_offsets"]
        except (TypeError, KeyError, ValueError):
            raise ValueError(f"Not a safetensors file: {path}") from None
        valid = (isinstance(dtype, str) and all(type(d) is int and d >= 0 for d in shape)
                 and type(start) is int and type(end) is int and 0 <= start <= end <= size - data_start
                 and (dtype not in TYPE_BYTES or end - start == TYPE_BYTES[dtype] * math.prod(shape)))
        if not valid:
            raise ValueError(f"Not a safetensors file: {path}")
        entries[name] = (dtype, shape, start, end)
    return data_start, metadata, entries


def _base_text(configuration, metadata):
    text = configuration.get("base_model_name_or_path") or metadata.get("base_model") or ""
    return str(text).lower()


def configure(path, scale, model, dit):
    """Check the adapter and publish it for the model processes; None without a path."""
    os.environ.pop(ENV, None)
    if not path:
        return None
    scale = float(scale)
    if not 0 < scale <= 2:
        raise ValueError("LoRA strength must be above 0 and at most 2")
    file = resolve(path)
    digest, configuration = identity(file)
    if not isinstance(configuration, dict):
        raise ValueError("Only standard linear LoRA adapters are supported")
    if (configuration.get("peft_type") or "LORA") != "LORA" or any(
            configuration.get(key) for key in UNSUPPORTED_CONFIG):
        raise ValueError("Only standard linear LoRA adapters are supported")

    _, metadata, entries = _header(file)
    if not entries:
        raise ValueError("Empty LoRA file")
    for name, (dtype, shape, _, _) in entries.items():
        if dtype not in FLOAT_TYPES or 0 in shape:
            raise ValueError(f"Expected a nonempty floating-point LoRA matrix for {name}")

    base = _base_text(configuration, metadata)
    variant = _DIT_VARIANT.search(base)
    if dit and variant and variant.group(1) != dit:
        raise ValueError(f"LoRA is for {variant.group(1)}, selected DiT is {dit}")
    if model == "brevix" and str(metadata.get("target", "")).lower() == "dit":
        raise ValueError("Brevix requires an LM LoRA")
    for marker, required in BASE_MARKERS:
        if marker in base and model != required:
            raise ValueError(f"LoRA requires {required}, selected {model}")

    name = file.parent.name if file.name in FILES else file.stem
    os.environ[ENV] = json.dumps({"path": str(file), "model": model, "name": name, "scale": scale,
                                  "sha256": digest})
    return {"name": name, "scale": scale, "sha256": digest}


# weight names


def _layer(tensor, model):
    """(layer name, side) of an adapter tensor name."""
    match = _PEFT_NAME.fullmatch(tensor)
    if match:
        return match.group("layer"), match.group("side")
    match = _MLX_NAME.fullmatch(tensor) if model == "brevix" else None
    if match:
        module = match.group("module").replace("/", ".")
        if "." not in module:
            if module in _MLP_MODULES:
                block = "mlp"
            elif module.startswith(("in_proj", "out_proj")):
                block = "linear_attn"
            else:
                block = "self_attn"
            module = f"{block}.{module}"
        return f"layers.{match.group('number')}.{module}", match.group("side")
    raise ValueError(f"Unsupported LoRA tensor {tensor}")


def _strip(name, prefix):
    return name[len(prefix):] if name.startswith(prefix) else name


def _target(layer, model):
    """The model's own weight name for an adapter layer name."""
    name = _strip(_strip(layer, "base_model.model."), "diffusion_model.")
    if model == "brevix":
        for prefix in _BREVIX_PREFIXES:
            if name.startswith(prefix):
                name = name[len(prefix):]
                break
        if not _BREVIX_LAYER.fullmatch(name):
            raise ValueError(f"Unsupported Brevix LM LoRA layer {layer}")
    elif model == "yue2":
        if name.startswith("layers."):
            name = "model." + name
    elif model == "orvane-1.5":
        name = _strip(_strip(name, "decoder."), "transformer.")
        for checkpoint, published in orv15_weights.PROJECTIONS.items():
            if name.endswith("." + published):
                name = name[:-len(published)] + checkpoint
                break
        name = "decoder." + name
    elif model == "orvane-1.0":
        name = _strip(_strip(name, "transformer."), "orvane_transformer.")
    return name + ".weight"


def _key(tensor, model):
    """(model weight name, side) of an adapter tensor name."""
    layer, side = _layer(tensor, model)
    return _target(layer, model), side


# reading the matrices


def _decode(dtype, shape, raw):
    import numpy as np

    if dtype == "F32":
        values = np.frombuffer(raw, dtype="<f4")
    elif dtype == "F16":
        values = np.frombuffer(raw, dtype="<f2")
    elif dtype == "BF16":
        # bfloat16 is the upper half of a float32
        values = (np.frombuffer(raw, dtype="<u2").astype(np.uint32) << 16).view(np.float32)
    else:
        raise ValueError(f"Unsupported LoRA dtype {dtype}")
    return values.reshape(shape).astype(values.dtype.newbyteorder("="))


def _convert(array, framework):
    if framework == "np":
        return array
    if framework == "pt":
        import torch

        return torch.from_numpy(array.copy())
    if framework == "mlx":
        import mlx.core as mx

        return mx.array(array)
    raise ValueError(f"Unsupported LoRA framework {framework}")


def _number(value):
    if value is None:
        return None
    try:
        return float(value)
    except (TypeError, ValueError):
        return math.nan


def read(model, framework):
    """{model weight name: Pair} of the configured adapter; empty without one."""
    import numpy as np

    raw = os.environ.get(ENV)
    if not raw:
        return {}
    record = json.loads(raw)
    if record.get("model") != model:
        raise ValueError(f"Expected a {model} LoRA")
    path = record["path"]
    digest, configuration = identity(path)
    if digest != record.get("sha256"):
        raise ValueError("LoRA changed on disk. Reload the adapter before generating.")

    start, metadata, entries = _header(path)
    arrays = {}
    with open(path, "rb") as handle:
        for name, (dtype, shape, begin, end) in entries.items():
            handle.seek(start + begin)
            arrays[name] = _decode(dtype, shape, handle.read(end - begin))
    if not all(np.all(np.isfinite(array)) for array in arrays.values()):
        raise ValueError("LoRA contains non-finite weights")

    sides = {}
    for name, array in arrays.items():
        weight, side = _key(name, model)
        if side in sides.setdefault(weight, {}) or array.ndim != 2:
            raise ValueError(f"Invalid LoRA matrix {name}")
        sides[weight][side] = array

    if not isinstance(configuration, dict):
        configuration = {}
    alpha = configuration.get("lora_alpha")
    if alpha is None:
        alpha = metadata.get("alpha")
    if alpha is None:
        alpha = metadata.get("lora_alpha")
    alpha = _number(alpha)
    strength = float(record["scale"])
    pairs = {}
    for weight, found in sides.items():
        if "A" not in found or "B" not in found:
            raise ValueError(f"Incomplete LoRA pair for {weight}")
        a, b = found["A"], found["B"]
        rank = a.shape[0]
        if rank == 0 or rank != b.shape[1]:
            raise ValueError(f"Invalid LoRA rank for {weight}")
        if alpha is not None:
            multiplier = alpha / (math.sqrt(rank) if configuration.get("use_rslora") else rank)
        else:
            multiplier = _number(metadata.get("lora_scale"))
            multiplier = 1.0 if multiplier is None else multiplier
        if not math.isfinite(multiplier) or multiplier <= 0:
            raise ValueError(f"Invalid LoRA multiplier for {weight}")
        pairs[weight] = Pair(_convert(a, framework), _convert(b, framework), multiplier * strength)
    if not pairs:
        raise ValueError("No LoRA weights found")
    return pairs


# merging


def merge_torch(model, module):
    """Merge the adapter into a freshly loaded PyTorch component, before it is compiled or moved."""
    pairs = read(model, "pt")
    if not pairs:
        return module
    parameters = dict(module.named_parameters())
    merged = []
    for name, pair in pairs.items():
        target = orv15_weights.parameter(name)[1] if model == "orvane-1.5" else name
        parameter = parameters.get(target)
        if parameter is None:
            raise ValueError(f"{model} has no LoRA target {target}")
        merged.append((parameter, pair.torch_weight(target, parameter.data)))
    # All checked first, so a refusal leaves the component as it was loaded. The
    # storage is replaced, never written through: it may be a map of the file.
    for parameter, value in merged:
        parameter.data = value
    return module


def _adapted_key(prefix):
    return _strip(prefix, "model.language_model.") + ".weight"


def brevix_weights(weights):
    """The product language model's (name, tensor) stream with the adapter merged in."""
    import torch

    pairs = read("brevix", "pt")
    if not pairs:
        yield from weights
        return
    left = set(pairs)
    held = {}
    for name, tensor in weights:
        prefix, _, part = name.rpartition(".")
        key = _adapted_key(prefix)
        pair = pairs.get(key)
        if pair is None:
            yield name, tensor
        elif part == "weight" and tensor.dtype in (torch.bfloat16, torch.float16, torch.float32):
            left.discard(key)
            yield name, pair.torch_weight(key, tensor)
        else:
            # a packed weight, its scales and zero points: merged together once all have come
            held.setdefault(prefix, {})[part] = tensor
    if held:
        from .backend.pytorch.lora import merge_packed

    for prefix, parts in held.items():
        key = _adapted_key(prefix)
        if key in left:
            merge_packed(prefix, parts, pairs[key])
            left.discard(key)
        for part, tensor in parts.items():
            yield f"{prefix}.{part}", tensor
    if left:
        raise ValueError(f"Brevix has no LoRA target {sorted(left)[0]}")
