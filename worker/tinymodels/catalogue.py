"""The component catalogue of a generated models folder, for `TUNEWICK_CATALOGUE_DIR`.

The built-in catalogue's sizes and digests are placeholders until a release
pins them, so the programs would refuse every generated folder. Each entry
whose files are all present under the models folder gets their real sizes
and SHA-256 digests here; the others stay as built in. Generators call
`refresh(models)` after they wrote their folders, so the catalogue always
describes every family written so far.
"""

import hashlib
import json
import os
import tempfile
from pathlib import Path


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as handle:
        for block in iter(lambda: handle.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def components(models):
    """The built-in catalogue with the real size and digest of every entry present under `models`."""
    from tunewick import catalogue

    models = Path(models)
    entries = json.loads((catalogue.DATA / "addons.json").read_text(encoding="utf-8"))
    for entry in entries:
        paths = [models / entry["directory"] / file["path"] for file in entry["files"]]
        if not all(path.is_file() for path in paths):
            continue
        for file, path in zip(entry["files"], paths):
            file.pop("git_oid", None)
            file.update(size=path.stat().st_size, sha256=sha256(path))
    return entries


def write_components(models, folder):
    """`<folder>/addons.json` from `components(models)`, replaced whole."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    text = json.dumps(components(models), indent=2) + "\n"
    handle, scratch = tempfile.mkstemp(prefix=".addons.", dir=folder)
    with os.fdopen(handle, "w", encoding="utf-8") as out:
        out.write(text)
    os.chmod(scratch, 0o644)
    os.replace(scratch, folder / "addons.json")


def refresh(models):
    """The models folder's `catalogue/addons.json`, written anew from what is present now."""
    folder = Path(models) / "catalogue"
    write_components(models, folder)
    return folder
