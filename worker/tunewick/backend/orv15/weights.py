"""Names of the Orvane 1.5 DiT's weights in its checkpoint and in the loaded component.

The checkpoint and the published pipeline name the attention projections
differently; adapters are written against either. A checkpoint is one
`model.safetensors` or the shards its `model.safetensors.index.json` names.
"""

import json
from pathlib import Path

# checkpoint name -> published-pipeline name, in this order
PROJECTIONS = {
    "q_proj": "to_q",
    "k_proj": "to_k",
    "v_proj": "to_v",
    "o_proj": "to_out.0",
    "q_norm": "norm_q",
    "k_norm": "norm_k",
}

GROUPS = ("decoder", "encoder", "tokenizer", "detokenizer")

_CONVOLUTIONS = (("proj_in.1.", "proj_in_conv."), ("proj_out.1.", "proj_out_conv."))


def parameter(name):
    """(group, parameter name) of a checkpoint weight name."""
    if name == "null_condition_emb":
        return "encoder", name
    group, _, rest = name.partition(".")
    if group == "decoder":
        for old, new in _CONVOLUTIONS:
            rest = rest.replace(old, new)
    return group, ".".join(PROJECTIONS.get(word, word) for word in rest.split("."))


def _bare_shard(name):
    return (isinstance(name, str) and name.endswith(".safetensors") and name == Path(name).name
            and name not in (".", "..") and "\\" not in name)


def shards(root):
    """The weight files of an original checkpoint folder, sorted."""
    index = Path(root) / "model.safetensors.index.json"
    if not index.is_file():
        return ["model.safetensors"]
    with open(index, encoding="utf-8") as handle:
        mapping = json.load(handle).get("weight_map")
    names = sorted(set(mapping.values())) if isinstance(mapping, dict) else []
    if not names or not all(_bare_shard(name) for name in names):
        raise ValueError("Invalid weight shard name")
    return names


def grouped(tensors):
    """{group: {parameter name: tensor}} of checkpoint tensors; refuses unknown groups and repeated names."""
    groups = {group: {} for group in GROUPS}
    for key, tensor in tensors:
        group, name = parameter(key)
        if group not in groups or name in groups[group]:
            raise ValueError(f"Unexpected or duplicate parameter {key}")
        groups[group][name] = tensor
    return groups
