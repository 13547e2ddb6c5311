"""The taught tiny language model writes plans that parse: with the length left to it, each of fifty songs
passes the plan stage, on the built-in example prompts (descriptions of a few sentences and verses in
many scripts, as `tunewick run --example N` sends them), through the captured-graph process as a
service runs it."""

import json
import math
import subprocess
import sys
import threading
from pathlib import Path

import pytest

from lm_checkpoints import process_env

pytestmark = pytest.mark.long

EXAMPLES = Path(__file__).resolve().parents[2] / "data" / "examples.json"


def _read(process, until, timeout=300):
    """Protocol lines up to the first one `until` accepts; a timer ends a process that stops answering."""
    timer = threading.Timer(timeout, process.kill)
    timer.start()
    events = []
    try:
        for line in process.stdout:
            events.append(json.loads(line))
            if until(events[-1]):
                break
    finally:
        timer.cancel()
    return events


def _events(process, job):
    """The job's events up to its result or error."""
    process.stdin.write(json.dumps(job) + "\n")
    process.stdin.flush()
    return _read(process, lambda event: event.get("event") in ("result", "error"))


def test_fifty_songs_without_a_duration_pass_the_plan_stage(tiny_models):
    examples = json.loads(EXAMPLES.read_text(encoding="utf-8"))[:50]
    process = subprocess.Popen([sys.executable, "-m", "tunewick.backend.pytorch.lm_nanovllm", "--checkpoint",
                                str(tiny_models / "lm"), "--eager"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True, env=process_env())
    failed = {}
    try:
        # the load reports come first
        assert _read(process, lambda event: event.get("event") == "ready")[-1]["event"] == "ready"
        for seed, example in enumerate(examples, start=1):
            job = {"options": {"caption": example["caption"], "lyrics": example["lyrics"], "seed": seed,
                               "abc": False, "music": False},
                   "state": None, "cancel": f"/nonexistent/{seed}/cancel", "job_id": f"{seed:032x}"}
            events = _events(process, job)
            plans = [event["metadata"] for event in events if event.get("event") == "metadata"]
            if events[-1] != {"event": "result", "status": "complete", "music_frames": 0} or not plans:
                failed[example["id"]] = events[-1]
                continue
            duration = plans[-1].get("duration")
            if not isinstance(duration, (int, float)) or not math.isfinite(duration) or not 0 < duration <= 600:
                failed[example["id"]] = plans[-1]
    finally:
        process.stdin.close()
        process.wait(timeout=60)
    assert failed == {}
