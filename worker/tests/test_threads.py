"""The thread counts of the model processes: chosen from the processors, never more than they hold."""

import json
import os
import subprocess
import sys

import pytest

from lm_checkpoints import process_env
from tunewick.backend import threads


@pytest.mark.parametrize("available, lm, audio", [
    (1, 1, 1), (2, 1, 1), (4, 1, 1), (6, 1, 2), (8, 2, 2), (12, 2, 4), (15, 2, 4), (64, 2, 4),
], ids=lambda value: str(value))
def test_the_shares_of_the_two_processes(available, lm, audio):
    assert (threads.share("lm", available), threads.share("audio", available)) == (lm, audio)
    if available >= 4:
        # both processes, each with a framework pool and a BLAS pool, fit the processors
        assert 2 * (lm + audio) <= available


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


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 8, reason="needs 8 processors to restrict")
@pytest.mark.parametrize("role, expected", [("lm", 2), ("audio", 2)])
def test_a_process_takes_its_share_of_the_processors_it_may_run_on(role, expected):
    allowed = sorted(os.sched_getaffinity(0))[:8]
    result = _claim(role, allowed)
    assert result["torch"] == expected and result["chosen"]["framework"] == expected
    # OpenBLAS, when it is the BLAS in use, gets the same count; the reference BLAS has no threads
    assert result["openblas"] == result["chosen"].get("blas") == (expected if result["openblas"] else None)


def test_an_explicit_thread_count_wins():
    result = _claim("audio", sorted(os.sched_getaffinity(0)), OMP_NUM_THREADS="3")
    assert result["chosen"] == {} and result["torch"] == 3 and result["openblas"] in (None, 3)
