"""The automatic classes of the stand-in: a folder's config.json names the model.

A folder whose `config.json` names a class under `auto_map.AutoModel`
("module.Class") ships its own model code: `AutoModel` loads that module
from the folder and calls the class's `from_pretrained(folder, **options)`,
and only with `trust_remote_code`, as the library does.
"""

import importlib.util
import json
import sys
from pathlib import Path


def _config(folder):
    with open(Path(folder) / "config.json", encoding="utf-8") as handle:
        return json.load(handle)


def _family(folder):
    config = _config(folder)
    if config.get("model_type") != "qwen3":
        raise ValueError(f"{folder}: the stand-in knows only qwen3 models, not {config.get('model_type')}")
    from .models import qwen3

    return qwen3


class AutoConfig:
    @staticmethod
    def from_pretrained(folder, **_):
        return _family(folder).Qwen3Config.from_pretrained(folder)


def _remote_class(folder, target, trusted):
    if not trusted:
        raise ValueError(f"{folder} holds its own model code; load it with trust_remote_code=True")
    module_name, class_name = target.rsplit(".", 1)
    name = f"transformers_modules.{Path(folder).name}.{module_name}"
    spec = importlib.util.spec_from_file_location(name, Path(folder) / f"{module_name}.py")
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    spec.loader.exec_module(module)
    return getattr(module, class_name)


class AutoModel:
    @staticmethod
    def from_pretrained(folder, trust_remote_code=False, local_files_only=False, **options):
        target = (_config(folder).get("auto_map") or {}).get("AutoModel")
        if target:
            return _remote_class(folder, target, trust_remote_code).from_pretrained(str(folder), **options)
        return _family(folder).Qwen3Model.from_pretrained(folder, **options)


class AutoModelForCausalLM:
    @staticmethod
    def from_pretrained(folder, **options):
        return _family(folder).Qwen3ForCausalLM.from_pretrained(folder, **options)
