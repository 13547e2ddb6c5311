"""The automatic classes of the stand-in: a folder's config.json names the model."""

import json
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


class AutoModel:
    @staticmethod
    def from_pretrained(folder, **options):
        return _family(folder).Qwen3Model.from_pretrained(folder, **options)


class AutoModelForCausalLM:
    @staticmethod
    def from_pretrained(folder, **options):
        return _family(folder).Qwen3ForCausalLM.from_pretrained(folder, **options)
