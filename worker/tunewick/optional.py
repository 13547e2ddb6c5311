"""Parts of the worker that a request may name before they are built.

The model families other than the product's own, the audio.cpp path and the
benchmark runner are separate modules of the package. An operation that
needs one of them imports it here: when that module is absent, the operation
fails with one message that names the part, never with an import error (a
missing library inside a present module still fails as itself).
"""

import importlib

FAMILIES = {
    "audiocpp": "audio.cpp",
    "orvane-1.0": "Orvane 1.0",
    "yue2": "YuE2",
    "orvane-1.5": "Orvane 1.5",
}


class NotBuilt(ValueError):
    """The named part of the worker is not in this package."""


def _absent(error, module):
    missing = error.name
    return missing is not None and (module == missing or module.startswith(missing + "."))


def part(module, what):
    """The module `tunewick.<module>`; `what` names the part in the refusal."""
    full = f"{__package__}.{module}"
    try:
        return importlib.import_module(full)
    except ModuleNotFoundError as error:
        if _absent(error, full):
            raise NotBuilt(f"{what} is not available in this worker package yet") from None
        raise


def family(key, module):
    """A module of the model family `key` (a key of FAMILIES)."""
    return part(module, f"The {FAMILIES[key]} model family")
