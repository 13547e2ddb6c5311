"""The built-in catalogues of the worker: downloadable components and the verified 1.5 DiT releases.

`data/addons.json` is the same document the programs carry (what the
downloader fetched); `data/orv15_dit.json` lists each 1.5 DiT release with
the SHA-256 of every weight file. `TUNEWICK_CATALOGUE_DIR` names a folder
whose `addons.json` and `orv15_dit.json` replace the built-in ones (the
programs read the same variable), so that generated releases verify
offline; a file missing there falls back to the built-in one.
"""

import json
import os
from pathlib import Path

DATA = Path(__file__).resolve().parent / "data"


def data_file(name):
    configured = os.environ.get("TUNEWICK_CATALOGUE_DIR")
    if configured and (Path(configured) / name).is_file():
        return Path(configured) / name
    return DATA / name


def _read(name):
    with open(data_file(name), encoding="utf-8") as handle:
        return json.load(handle)


def components():
    """The component catalogue: a list of {id, repository, revision, directory, files}."""
    return _read("addons.json")


def component_files(identifier):
    """The files {path, size, …} of the catalogue entries with this id, in catalogue order."""
    return [file for entry in components() if entry["id"] == identifier for file in entry["files"]]


def dit_releases():
    """The 1.5 DiT release table, keyed by DiT name."""
    return _read("orv15_dit.json")
