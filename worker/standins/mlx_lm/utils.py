"""Stand-in for `mlx_lm.utils`: loading a model folder (config.json, *.safetensors, tokenizer).

`load(path, tokenizer_config, model_config)` reads config.json, lays
`model_config` over it, builds the model class the configuration names and
loads its weights strictly; a folder that MLX quantised (a `quantization`
block) gets quantised layers first. A configuration with `model_file` is
built by the `Model` and `ModelArgs` of that Python file, which runs only
when remote code is allowed (`trust_remote_code` in either configuration).
Only local folders are read.
"""

import importlib
import importlib.util
import json
from pathlib import Path

import mlx.core as mx
import mlx.nn as nn

from .tokenizer_utils import load_tokenizer


def _remote_code(config, options):
    return bool(config.get("trust_remote_code") or (options or {}).get("trust_remote_code"))


def get_model_classes(config, trust_remote_code=False):
    """(Model, ModelArgs) of a configuration."""
    path = config.get("model_file")
    if path:
        if not trust_remote_code:
            raise ValueError(f"{path} is model code from outside mlx-lm; load it with trust_remote_code")
        spec = importlib.util.spec_from_file_location(f"mlx_lm_custom_{Path(path).stem}", path)
        if spec is None:
            raise ValueError(f"Cannot load the model file {path}")
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
    else:
        module = importlib.import_module(f"mlx_lm.models.{config['model_type']}")
    return module.Model, module.ModelArgs


def load_model(model_path, lazy=False, strict=True, model_config=None, trust_remote_code=False):
    """(model, configuration) of a folder, evaluated unless `lazy`."""
    model_path = Path(model_path)
    with open(model_path / "config.json", encoding="utf-8") as handle:
        config = json.load(handle)
    config.update(model_config or {})
    model_class, args_class = get_model_classes(config, trust_remote_code or _remote_code(config, None))
    model = model_class(args_class.from_dict(config))
    files = sorted(model_path.glob("*.safetensors"))
    if not files:
        raise FileNotFoundError(f"No safetensors found in {model_path}")
    weights = {}
    for path in files:
        weights.update(mx.load(str(path)))
    if hasattr(model, "sanitize"):
        weights = model.sanitize(weights)
    quantization = config.get("quantization")
    if isinstance(quantization, dict):
        def stored(path, module):
            return f"{path}.scales" in weights
        nn.quantize(model, group_size=quantization["group_size"], bits=quantization["bits"], class_predicate=stored)
    model.load_weights(list(weights.items()), strict=strict)
    if not lazy:
        mx.eval(model.parameters())
    model.eval()
    return model, config


def load(path_or_hf_repo, tokenizer_config=None, model_config=None, adapter_path=None, lazy=False):
    """(model, tokenizer) of a local folder."""
    path = Path(path_or_hf_repo)
    if not path.is_dir():
        raise FileNotFoundError(f"{path} is not a model folder (this machine reads local folders only)")
    if adapter_path is not None:
        raise ValueError("adapters are merged by the caller here")
    trusted = _remote_code(tokenizer_config or {}, model_config)
    model, config = load_model(path, lazy, model_config=model_config, trust_remote_code=trusted)
    return model, load_tokenizer(path, tokenizer_config, config.get("eos_token_id"))
