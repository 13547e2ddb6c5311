"""Loading a 1.0 PyTorch network from its release folder: `config.json` and `diffusion_pytorch_model.safetensors`.

The configuration's keys fill the network's configuration dataclass (keys it
does not know are left out, missing ones keep their defaults); the weights
load strictly by name, so a release of another structure is refused rather
than half loaded.
"""

import json
from dataclasses import fields
from pathlib import Path

WEIGHTS = "diffusion_pytorch_model.safetensors"


def configuration(config_class, values):
    names = {field.name for field in fields(config_class)}
    return config_class(**{key: value for key, value in values.items() if key in names})


def load_network(network_class, folder, dtype=None):
    """The network of `network_class` (which names its `Config`) with the folder's weights, in evaluation mode."""
    from safetensors.torch import load_file

    folder = Path(folder)
    values = json.loads((folder / "config.json").read_text(encoding="utf-8"))
    network = network_class(configuration(network_class.Config, values))
    network.load_state_dict(load_file(str(folder / WEIGHTS)), strict=True)
    if dtype is not None:
        network.to(dtype)
    return network.eval()
