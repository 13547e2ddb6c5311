"""How a language-model checkpoint declares the storage of its weights, as its config.json says it.

Two blocks can say it. MLX writes `quantization` ({"bits", "group_size"});
a compressed-tensors checkpoint writes `quantization_config`, whose
`config_groups` each name the scheme of their weights (and, for W8A8, of
their input activations). `quantization_groups` reads the groups with the
format's defaults filled in, once for every reader: the launcher's choice
of folder (`storage_scheme`) and the captured-graph runtime's loader of
packed weights both read a group through it, so they cannot disagree on
what a group declares.

Nothing here imports a framework: the launcher reads checkpoints without
PyTorch.
"""

import json
from dataclasses import dataclass
from pathlib import Path


@dataclass(frozen=True)
class GroupScheme:
    """One entry of `config_groups` as declared; fields the group leaves out hold the format's default."""

    name: str
    # "int" or "float"; a weights block without a type is "int"; None when the group has no weights block
    weight_type: str = None
    bits: int = None
    strategy: str = None
    group_size: int = None
    symmetric: bool = True
    dynamic: bool = False
    # the group's own format, else the block's
    format: str = None
    # the group's input_activations object, or None for weight-only quantisation
    activations: dict = None

    @property
    def storage(self):
        """"int4", "int8", "fp8" or "mxfp8" for the weights, or None for a scheme of another kind."""
        if self.weight_type == "int" and self.bits in (4, 8):
            return f"int{self.bits}"
        if self.weight_type == "float" and self.bits == 8:
            return "mxfp8" if "mxfp8" in str(self.format or "") else "fp8"
        return None


def read_config(folder):
    """The parsed config.json of a checkpoint folder; a missing or unreadable file raises."""
    with open(Path(folder) / "config.json", encoding="utf-8") as handle:
        return json.load(handle)


def _group(name, group, block_format):
    group = group if isinstance(group, dict) else {}
    weights = group.get("weights")
    scheme = GroupScheme(name, format=group.get("format") or block_format,
                         activations=group.get("input_activations") or None)
    if not isinstance(weights, dict):
        return scheme
    return GroupScheme(name, weight_type=weights.get("type") or "int", bits=weights.get("num_bits"),
                       strategy=weights.get("strategy"), group_size=weights.get("group_size"),
                       symmetric=weights.get("symmetric", True), dynamic=bool(weights.get("dynamic")),
                       format=scheme.format, activations=scheme.activations)


def quantization_groups(quantization):
    """The `GroupScheme` of every entry of a `quantization_config` block, in the file's order."""
    if not isinstance(quantization, dict):
        return []
    groups = quantization.get("config_groups")
    if not isinstance(groups, dict):
        return []
    return [_group(name, group, quantization.get("format")) for name, group in groups.items()]


def storage_scheme(config):
    """"bf16", "int4", "int8", "fp8", "mxfp8" or "mlx" for a parsed config.json, or None for a mixed one."""
    if config.get("quantization"):
        # quantised by MLX, which vLLM cannot read
        return "mlx"
    quantization = config.get("quantization_config")
    if not quantization:
        return "bf16"
    schemes = {group.storage for group in quantization_groups(quantization)}
    if len(schemes) == 1 and None not in schemes:
        return schemes.pop()
    return None
