"""The generated YuE2 release, shared by the tests of the family, and a worker argument list for it."""

from tunewick.engine import parse_args


def make(folder):
    from tinymodels import yue2

    yue2.generate(folder, 0)


def worker_args(out, models, *extra):
    return parse_args(["--out", str(out), "--models", str(models), "--yue2", "--backend", "pytorch", *extra])
