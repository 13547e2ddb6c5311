"""Puts the worker package and the stand-in libraries on the import path.

The stand-ins (worker/standins) replace libraries that cannot be installed on
the development machine. They go at the end of the path, so that a real
library installed in the interpreter wins.
"""

import os
import sys
from pathlib import Path

import pytest

WORKER = Path(__file__).resolve().parents[1]

# The tiny networks run best on one thread a process: many model processes
# share this machine with other test runs, and the framework's threads
# spinning against each other slow a DiT window down tenfold. Children
# inherit it, so the model processes the tests start run the same way.
os.environ.setdefault("OMP_NUM_THREADS", "1")

if str(WORKER) not in sys.path:
    sys.path.insert(0, str(WORKER))
if str(WORKER / "standins") not in sys.path:
    sys.path.append(str(WORKER / "standins"))


@pytest.fixture(scope="session")
def worker_root():
    return WORKER


@pytest.fixture(scope="session")
def tiny_models(tmp_path_factory):
    """A models folder written by the project's tiny-model generator, as a program."""
    import os
    import subprocess

    models = tmp_path_factory.mktemp("tiny-models")
    env = dict(os.environ, PYTHONPATH=f"{WORKER}{os.pathsep}{WORKER / 'standins'}")
    done = subprocess.run([sys.executable, "-m", "tinymodels", "--models", str(models)], capture_output=True,
                          text=True, timeout=300, env=env)
    assert done.returncode == 0, done.stderr
    return models


@pytest.fixture(scope="session")
def random_models(tmp_path_factory):
    """Language-model checkpoints of random weights in the generator's layout (lm_checkpoints.py)."""
    from lm_checkpoints import write_random

    return write_random(tmp_path_factory.mktemp("random-lm"))
