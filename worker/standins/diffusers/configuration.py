"""Components built from a configuration and a weight file, as the library's are.

`ModelMixin.from_pretrained(folder, subfolder=None, torch_dtype=None)` reads
`config.json`, builds the class from the keys its constructor accepts and
loads `diffusion_pytorch_model.safetensors` (or the shards its index names)
strictly; `from_config` builds
without weights. `config` reads as attributes and as a mapping.
"""

import inspect
import json
from pathlib import Path

from torch import nn

WEIGHTS = "diffusion_pytorch_model.safetensors"


class FrozenConfig(dict):
    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError(name) from None


def accepted(cls, values):
    """The configuration keys the constructor of `cls` takes."""
    names = inspect.signature(cls.__init__).parameters
    return {key: value for key, value in values.items() if key in names and key != "self"}


def read_config(folder):
    with open(Path(folder) / "config.json", encoding="utf-8") as handle:
        return json.load(handle)


class ConfigMixin:
    def _keep_config(self, values):
        self.config = FrozenConfig(values)

    @classmethod
    def from_config(cls, values, **overrides):
        values = dict(values, **overrides)
        made = cls(**accepted(cls, values))
        made._keep_config(dict(values, _class_name=cls.__name__))
        return made


class ModelMixin(ConfigMixin, nn.Module):
    @classmethod
    def from_pretrained(cls, folder, subfolder=None, torch_dtype=None, **_):
        from safetensors.torch import load_file

        folder = Path(folder) / subfolder if subfolder else Path(folder)
        made = cls.from_config(read_config(folder))
        index = folder / (WEIGHTS + ".index.json")
        if index.is_file():
            with open(index, encoding="utf-8") as handle:
                shards = sorted(set(json.load(handle)["weight_map"].values()))
        else:
            shards = [WEIGHTS]
        state = {}
        for shard in shards:
            state.update(load_file(str(folder / shard)))
        made.load_state_dict(state, strict=True)
        if torch_dtype is not None:
            made.to(torch_dtype)
        return made.eval()

    @property
    def dtype(self):
        return next(self.parameters()).dtype

    @property
    def device(self):
        return next(self.parameters()).device
