"""A real song through `tunewick serve` on a models folder the project's generator wrote: the worker's
registry starts the captured-graph language-model process on the taught checkpoint (this machine can
import PyTorch but not vLLM) and the PyTorch audio process on the generated DiT and decoder. The language
model writes the plan, the score and the music tokens for real and ends each stage by its own marker."""

import json
import os
import signal
import subprocess
import sys
import threading
import time
import urllib.request
from pathlib import Path

import pytest


ROOT = Path(__file__).resolve().parents[2]
WORKER = ROOT / "worker"
PROGRAM = ROOT / "build" / "tunewick" / "tunewick"

pytestmark = pytest.mark.long


class Service:
    """`tunewick serve` on port 0 in a folder of its own; its output is kept for the failure message."""

    def __init__(self, folder, models):
        folder.mkdir(parents=True, exist_ok=True)
        env = {key: value for key, value in os.environ.items() if not key.startswith("TUNEWICK_")}
        env.update(TUNEWICK_PYTHON=sys.executable, PYTHONPATH=f"{WORKER}{os.pathsep}{WORKER / 'standins'}",
                   XDG_CONFIG_HOME=str(folder / "config"), XDG_DATA_HOME=str(folder / "data"),
                   TUNEWICK_RUNTIME_DIR=str(folder / "runtime"))
        self.process = subprocess.Popen(
            [str(PROGRAM), "serve", "--port", "0", "--out", str(folder / "library"), "--models", str(models)],
            cwd=folder, env=env,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True)
        self.lines = []
        self.address = None
        self._ready = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()
        if not self._ready.wait(120) or self.address is None:
            self.stop()
            raise AssertionError("the service did not start:\n" + self.output())

    def _read(self):
        for line in self.process.stdout:
            self.lines.append(line)
            if line.startswith("tunewick service at "):
                self.address = line.split(" at ", 1)[1].strip()
                self._ready.set()
        self._ready.set()

    def output(self):
        return "".join(self.lines[-200:])

    def get(self, path):
        with urllib.request.urlopen(self.address + path, timeout=30) as answer:
            return json.loads(answer.read())

    def post(self, path, body):
        request = urllib.request.Request(self.address + path, data=json.dumps(body).encode(), method="POST",
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=30) as answer:
            return json.loads(answer.read())

    def wait(self, check, seconds, what):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            value = check()
            if value:
                return value
            time.sleep(0.2)
        raise AssertionError(f"{what} did not happen in {seconds} s:\n" + self.output())

    def stop(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
        try:
            return self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            return self.process.wait()


def _follow(service, song, seconds=600):
    events = []

    def finished():
        page = service.get(f"/api/sessions/{song}/events?since={len(events)}")
        events.extend(page["events"])
        return page["status"] in ("complete", "failed") and not page["events"]

    service.wait(finished, seconds, "the song's end")
    return events


@pytest.mark.skipif(not PROGRAM.is_file(), reason="the service program is not built (scripts/build)")
def test_a_song_through_the_service_with_the_captured_graph_language_model(tiny_models, tmp_path):
    service = Service(tmp_path / "service", tiny_models)
    try:
        service.wait(lambda: service.get("/api/info").get("readiness") in ("ready", "failed"), 600,
                     "the models' start")
        info = service.get("/api/info")
        assert info["readiness"] == "ready", service.output()
        assert (info["lm_backend"], info["brevix_precision"], info["loop_depth"]) == ("nanovllm", "BF16", 2)
        created = service.post("/api/sessions", {"caption": "a quiet song about the sea", "lyrics":
                                                 "[Verse]\nwaves come in\nwaves go out", "seed": 11,
                                                 "abc": True})
        song = created["id"]
        events = _follow(service, song)
        record = service.get(f"/api/sessions/{song}")
        assert record["status"] == "complete", json.dumps(events[-5:]) + service.output()
        kinds = [event["event"] for event in events]
        ends = [event for event in events if event["event"] == "stage_end"]
        # a plan corrected to the given values ends more than once
        assert list(dict.fromkeys(end["stage"] for end in ends)) == ["plan", "abc", "music"], ends
        # with no duration asked for, each stage ended by its own marker, none by its token limit
        assert all(end["reason"] == "stop" for end in ends), ends
        assert "metadata" in kinds and "audio" in kinds
        log = (tmp_path / "service" / "library" / "logs" / "lm.log").read_text()
        assert "language model ready: 32 logical visits over 24 physical layers, BF16" in log
    finally:
        assert service.stop() == 0, service.output()
