"""Loading a network's weights by assignment: the stored tensors become its parameters.

The network is built first, on the meta device where the framework allows
it (no memory for weights that are replaced at once); `assign` then puts
each stored tensor in its slot after checking that the names and shapes
match exactly.
"""

import contextlib

import torch
from torch import nn


def building():
    """A context in which new modules allocate no weights, where the framework can do that."""
    meta = torch.device("meta")
    return meta if hasattr(meta, "__enter__") else contextlib.nullcontext()


def assign(module, state, what):
    """Put `state` (name -> tensor) into `module`'s parameters and persistent buffers, strictly."""
    slots = module.state_dict(keep_vars=True)
    missing = sorted(set(slots) - set(state))
    unexpected = sorted(set(state) - set(slots))
    if missing or unexpected:
        raise ValueError(f"The {what} weights do not match the network: missing {missing[:4]}, "
                         f"unexpected {unexpected[:4]}")
    for name, tensor in state.items():
        if tuple(slots[name].shape) != tuple(tensor.shape):
            raise ValueError(f"The {what} weight {name} has shape {list(tensor.shape)}, expected "
                             f"{list(slots[name].shape)}")
        owner_name, _, leaf = name.rpartition(".")
        owner = module.get_submodule(owner_name) if owner_name else module
        if isinstance(slots[name], nn.Parameter):
            setattr(owner, leaf, nn.Parameter(tensor, requires_grad=False))
        else:
            owner.register_buffer(leaf, tensor)
    return module
