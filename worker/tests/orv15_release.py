"""The generated Orvane 1.5 release, shared by the tests of the family, and a worker argument list for it."""

import shutil

from tunewick.engine import parse_args


def make(folder):
    from tinymodels import orv15

    orv15.generate(folder, 0)


def copied(models, destination):
    """A private copy of the release (to damage) with its catalogue."""
    for name in ("orv15", "catalogue"):
        shutil.copytree(models / name, destination / name)
    return destination


def worker_args(out, models, dit, *extra):
    return parse_args(["--out", str(out), "--models", str(models), "--orv-dit", dit, "--backend", "pytorch", *extra])
