"""The native language-model process on the stand-in `tunewick-lm` and the generated model.

The stand-in watches the job's cancel file and the halt file as the real
program does, so a cancel pauses the stage inside the program and the
checkpoint resumes it from the ids sampled so far.
"""

import json
import subprocess
import sys
import threading

import pytest

from lm_checkpoints import WORKER, process_env

STANDINS = WORKER / "standins" / "native"


@pytest.fixture
def process(tiny_models):
    models = tiny_models
    running = subprocess.Popen(
        [sys.executable, "-m", "tunewick.backend.cpp.lm", "--model", str(models / "gguf" / "lm.gguf"),
         "--checkpoint", str(models / "lm")], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, text=True, env=process_env(TUNEWICK_CPP_DIR=str(STANDINS)))
    yield running
    if running.poll() is None:
        running.stdin.close()
        running.wait(timeout=60)


def read(process, until, timeout=300):
    timer = threading.Timer(timeout, process.kill)
    timer.start()
    lines = []
    try:
        for line in process.stdout:
            lines.append(json.loads(line))
            if until(lines[-1]):
                break
    finally:
        timer.cancel()
    return lines


def send(process, message):
    process.stdin.write(json.dumps(message) + "\n")
    process.stdin.flush()


def job(tmp_path, job_id, state=None, **options):
    folder = tmp_path / job_id
    folder.mkdir(exist_ok=True)
    values = {"caption": "a calm song about rain", "lyrics": "[Verse]\nthe rain keeps falling down", "seed": 3}
    values.update(options)
    return {"options": values, "state": state, "cancel": str(folder / "cancel"), "job_id": job_id}


def ended(message):
    return message.get("event") in ("result", "error")


def test_a_song_through_every_stage(process, tmp_path):
    ready = read(process, lambda message: message.get("event") == "ready")[-1]
    assert ready == {"event": "ready", "worker": "lm", "apc": False, "backend": "cpp", "weight_precision": "BF16",
                     "loop_depth": 2, "max_batch": 1}
    send(process, job(tmp_path, "a" * 32, abc=True, bpm=96, keyscale="D minor", duration=4))
    events = read(process, ended)
    assert events[-1] == {"event": "result", "status": "complete", "music_frames": 100}, events[-1]
    ends = [message for message in events if message.get("event") == "stage_end"]
    assert list(dict.fromkeys(end["stage"] for end in ends)) == ["plan", "abc", "music"]
    assert [end["reason"] for end in ends] == ["stop"] * (len(ends) - 1) + ["length"]
    metadata = next(message for message in events if message.get("event") == "metadata")["metadata"]
    assert (metadata["bpm"], metadata["keyscale"], metadata["duration"]) == (96, "D minor", 4)
    score = [message["text"] for message in events if message.get("event") == "delta" and message["stage"] == "abc"]
    assert score and "</abc>" not in score[-1]
    assert not list(tmp_path.rglob("*.halt"))


def test_a_cancel_pauses_inside_the_program_and_the_checkpoint_resumes(process, tmp_path):
    read(process, lambda message: message.get("event") == "ready")
    key = "c" * 32
    send(process, job(tmp_path, key, abc=False, duration=8))
    read(process, lambda message: message.get("event") == "delta" and message["stage"] == "music")
    send(process, {"control": "cancel", "job_id": key})
    events = read(process, ended)
    assert events[-1] == {"event": "result", "status": "paused"}
    state = [message for message in events if message.get("event") == "checkpoint"][-1]["state"]
    assert state["stage"] == "music" and 0 < len(state["music_tokens"]) < 200
    # the next job of this id must not see the old cancel file
    send(process, job(tmp_path, key, state=state, abc=False, duration=8))
    events = read(process, ended)
    assert events[-1] == {"event": "result", "status": "complete", "music_frames": 200}, events[-1]
