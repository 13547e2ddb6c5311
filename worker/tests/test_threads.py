"""The thread counts of the model processes: chosen from the processors, never more than they hold."""

import json
import os
import subprocess
import sys

import pytest

from lm_checkpoints import process_env
from tunewick.backend import threads


@pytest.mark.parametrize("available, audio", [(1, 1), (2, 1), (3, 1), (4, 2), (6, 4), (15, 4), (64, 4)],
                         ids=lambda value: str(value))
def test_the_shares_of_the_two_processes(available, audio):
    assert (threads.share("lm", available), threads.share("audio", available)) == (1, audio)
    if available >= 3:
        # the two processes and the worker fit the processors
        assert 1 + audio + 1 <= available


def test_an_unknown_role_has_no_share():
    with pytest.raises(ValueError, match="no thread share"):
        threads.share("decoder", 8)


CLAIM = """
import ctypes, json, os, sys, torch
from tunewick.backend import threads
chosen = threads.claim(sys.argv[1])
try:
    blas = ctypes.CDLL("libopenblas.so.0", mode=os.RTLD_NOLOAD | os.RTLD_LAZY).openblas_get_num_threads()
except OSError:
    blas = None
print(json.dumps({"chosen": chosen, "torch": torch.get_num_threads(), "openblas": blas}))
"""


def _claim(role, processors, **environment):
    env = process_env(**environment)
    for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS"):
        if name not in environment:
            env.pop(name, None)
    done = subprocess.run([sys.executable, "-c", CLAIM, role], env=env, capture_output=True, text=True,
                          timeout=120, preexec_fn=lambda: os.sched_setaffinity(0, processors))
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 4, reason="needs 4 processors to restrict")
@pytest.mark.parametrize("role, expected", [("lm", 1), ("audio", 2)])
def test_a_process_takes_its_share_of_the_processors_it_may_run_on(role, expected):
    allowed = sorted(os.sched_getaffinity(0))[:4]
    result = _claim(role, allowed)
    assert result["torch"] == expected and result["chosen"]["framework"] == expected
    # OpenBLAS, when it is the BLAS in use, runs one thread beside the framework's; the reference has none
    assert result["openblas"] == result["chosen"].get("blas") == (1 if result["openblas"] else None)


def test_an_explicit_thread_count_wins():
    result = _claim("audio", sorted(os.sched_getaffinity(0)), OMP_NUM_THREADS="3")
    assert result["chosen"] == {} and result["torch"] == 3 and result["openblas"] in (None, 3)
