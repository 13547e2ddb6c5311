"""Puts the worker package and the stand-in libraries on the import path.

The stand-ins (worker/standins) replace libraries that cannot be installed on
the development machine. They go at the end of the path, so that a real
library installed in the interpreter wins.
"""

import sys
from pathlib import Path

import pytest

WORKER = Path(__file__).resolve().parents[1]

if str(WORKER) not in sys.path:
    sys.path.insert(0, str(WORKER))
if str(WORKER / "standins") not in sys.path:
    sys.path.append(str(WORKER / "standins"))


@pytest.fixture(scope="session")
def worker_root():
    return WORKER
