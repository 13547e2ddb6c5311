"""Write every tiny model folder: `python -m tinymodels --models DIR [--seed N]`."""

import argparse
import importlib
import pkgutil
import sys
from pathlib import Path

import tinymodels


def generators():
    """(name, generate) of every generator module of the package, in name order."""
    found = []
    for module in sorted(pkgutil.iter_modules(tinymodels.__path__), key=lambda item: item.name):
        if module.name.startswith("_"):
            continue
        loaded = importlib.import_module(f"tinymodels.{module.name}")
        if callable(getattr(loaded, "generate", None)):
            found.append((module.name, loaded.generate))
    return found


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m tinymodels", description=__doc__.splitlines()[0])
    parser.add_argument("--models", required=True, help="the models folder to write into")
    parser.add_argument("--seed", type=int, default=0, help="the seed of every weight")
    args = parser.parse_args(sys.argv[1:] if argv is None else argv)
    models = Path(args.models).absolute()
    for name, generate in generators():
        for folder in generate(models, args.seed):
            print(f"{name}: {folder}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
