"""Puts the worker package and the stand-in libraries on the import path.

The stand-ins (worker/standins) replace libraries that cannot be installed on
the development machine. They go at the end of the path, so that a real
library installed in the interpreter wins.

The tests run in one process or spread over pytest-xdist's workers a file at
a time (scripts/test). The generated model folders are made once per run and
shared by every worker (`shared_folder`), and in a run by files the modules
marked `long` are collected first, so that none of them starts when the
others are done.
"""

import os
import sys
from pathlib import Path

import pytest

WORKER = Path(__file__).resolve().parents[1]

# The tiny networks run best on one thread a process: many model processes
# share this machine with other test runs, and the framework's threads
# spinning against each other slow a DiT window down tenfold. Children
# inherit it, so the model processes the tests start run the same way, and
# a count the terminal set gives no other sums.
os.environ["OMP_NUM_THREADS"] = "1"

# The programs' settings of the terminal the tests run in (a catalogue
# folder, a service address) are not the tests': each test sets what it
# means. The tiny models' cache is a place to keep them, not a setting.
for _name in [name for name in os.environ if name.startswith("TUNEWICK_") and name != "TUNEWICK_TINYMODELS_CACHE"]:
    del os.environ[_name]

if str(WORKER) not in sys.path:
    sys.path.insert(0, str(WORKER))
if str(WORKER / "standins") not in sys.path:
    sys.path.append(str(WORKER / "standins"))


def pytest_configure(config):
    config.addinivalue_line("markers", "long(minutes=1): a module whose real model processes take a minute or "
                                       "more; `minutes` its rough length here")


def pytest_collection_modifyitems(config, items):
    # A run that hands out whole files (scripts/test's) hands them out in collection order; a long
    # module handed out last would leave the run waiting on it alone, so the long ones start first.
    # The sort is stable: every module stays in one piece, and its module fixtures are made once.
    # Other runs keep the files' order: xdist's default hands out runs of consecutive tests, and
    # the long modules side by side would fall to one worker.
    # The longest go first of all: a worker given a module of one or two tests is given the next
    # module at once, and two of the longest behind each other would be the run's end.
    if config.getoption("dist", default="no") in ("loadfile", "loadscope"):
        items.sort(key=_length_rank)


def _length_rank(item):
    long = item.get_closest_marker("long")
    return (long is None, -float(long.kwargs.get("minutes", 1)) if long else 0.0)


@pytest.fixture(autouse=True)
def _environment_restored():
    """Each test leaves the process's environment as it found it.

    The worker hands settings to its model processes through its own
    environment (the configured LoRA, the weight width): a test that
    configures one would otherwise pass it on to whichever test this
    process runs next, in an order that changes with the parallel run.
    """
    saved = dict(os.environ)
    yield
    if os.environ != saved:
        os.environ.clear()
        os.environ.update(saved)


@pytest.fixture(scope="session")
def worker_root():
    return WORKER


def shared_folder(tmp_path_factory, name, make):
    """A folder that `make(folder)` fills once per test run, for every worker of a parallel run.

    Without workers it is a fresh temporary folder. With them, every worker's
    temporary folder lies in the run's own, and the first worker to ask fills
    the folder there while the others wait on the lock and then read it:
    generating a model folder costs seconds, and one copy per worker would
    cost the run that much again per worker.
    """
    if not os.environ.get("PYTEST_XDIST_WORKER"):
        folder = tmp_path_factory.mktemp(name)
        make(folder)
        return folder
    import fcntl
    import shutil

    root = tmp_path_factory.getbasetemp().parent
    folder = root / name
    with open(root / f"{name}.lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not (root / f"{name}.done").is_file():
            # left half-written by a worker whose `make` failed; this one tries again
            shutil.rmtree(folder, ignore_errors=True)
            folder.mkdir()
            make(folder)
            (root / f"{name}.done").touch()
    return folder


def _generate(models):
    import subprocess

    env = dict(os.environ, PYTHONPATH=f"{WORKER}{os.pathsep}{WORKER / 'standins'}")
    done = subprocess.run([sys.executable, "-m", "tinymodels", "--models", str(models)], capture_output=True,
                          text=True, timeout=300, env=env)
    assert done.returncode == 0, done.stderr


@pytest.fixture(scope="session")
def tiny_models(tmp_path_factory):
    """A models folder written by the project's tiny-model generator, as a program."""
    return shared_folder(tmp_path_factory, "tiny-models", _generate)


@pytest.fixture(scope="session")
def orv15_release(tmp_path_factory):
    """The generated Orvane 1.5 release (orv15_release.py), for the family's tests."""
    from orv15_release import make

    return shared_folder(tmp_path_factory, "orv15-release", make)


@pytest.fixture(scope="session")
def random_models(tmp_path_factory):
    """Language-model checkpoints of random weights in the generator's layout (lm_checkpoints.py)."""
    from lm_checkpoints import write_random

    return shared_folder(tmp_path_factory, "random-lm", write_random)


def _generate_audiocpp(models):
    import subprocess

    env = dict(os.environ, PYTHONPATH=f"{WORKER}{os.pathsep}{WORKER / 'standins'}")
    program = ("import sys, pathlib, tinymodels.audio, tinymodels.audiocpp\n"
               "models = pathlib.Path(sys.argv[1])\n"
               "tinymodels.audio.generate(models, 0)\ntinymodels.audiocpp.generate(models, 0)\n")
    done = subprocess.run([sys.executable, "-c", program, str(models)], capture_output=True, text=True, timeout=300,
                          env=env)
    assert done.returncode == 0, done.stderr


@pytest.fixture(scope="session")
def audiocpp_models(tmp_path_factory):
    """The generated decoder and the stand-in audio.cpp server's model file that names it, without the rest."""
    return shared_folder(tmp_path_factory, "audiocpp-models", _generate_audiocpp)
