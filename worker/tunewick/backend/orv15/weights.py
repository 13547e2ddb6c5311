"""Names of the Orvane 1.5 DiT's weights in its checkpoint and in the loaded component.

The checkpoint and the published pipeline name the attention projections
differently; adapters are written against either.
"""

# checkpoint name -> published-pipeline name, in this order
PROJECTIONS = {
    "q_proj": "to_q",
    "k_proj": "to_k",
    "v_proj": "to_v",
    "o_proj": "to_out.0",
    "q_norm": "norm_q",
    "k_norm": "norm_k",
}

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
