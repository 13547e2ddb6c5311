"""`tunewick serve` as a test runs it: port 0, a folder of its own, the worker on this interpreter.

The worker package and the stand-in libraries are on the worker's path, as
a user runs the service offline; `extra` adds launch flags and `env`
variables of the service's environment. Its output is kept for the
failure messages.
"""

import json
import os
import signal
import subprocess
import sys
import threading
import time
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
WORKER = ROOT / "worker"
PROGRAM = ROOT / "build" / "tunewick" / "tunewick"


class Service:
    """`tunewick serve` on port 0 in a folder of its own; its output is kept for the failure message."""

    def __init__(self, folder, models, extra=(), env=None):
        folder.mkdir(parents=True, exist_ok=True)
        environment = {key: value for key, value in os.environ.items() if not key.startswith("TUNEWICK_")}
        environment.update(TUNEWICK_PYTHON=sys.executable, PYTHONPATH=f"{WORKER}{os.pathsep}{WORKER / 'standins'}",
                           XDG_CONFIG_HOME=str(folder / "config"), XDG_DATA_HOME=str(folder / "data"),
                           TUNEWICK_RUNTIME_DIR=str(folder / "runtime"))
        environment.update(env or {})
        self.library = folder / "library"
        self.process = subprocess.Popen(
            [str(PROGRAM), "serve", "--port", "0", "--out", str(self.library), "--models", str(models), *extra],
            cwd=folder, env=environment,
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


def follow(service, song, seconds=600):
    events = []

    def finished():
        page = service.get(f"/api/sessions/{song}/events?since={len(events)}")
        events.extend(page["events"])
        return page["status"] in ("complete", "failed") and not page["events"]

    service.wait(finished, seconds, "the song's end")
    return events


def made(service, body, seconds=300):
    """A new song of request `body` once it has ended: its document and its events."""
    created = service.post("/api/sessions", body)
    song = created["sessions"][0]["id"] if "sessions" in created else created["id"]
    events = follow(service, song, seconds)
    return service.get(f"/api/sessions/{song}"), events


def uploaded(service, wave, name):
    """The id of the finished song that the WAV bytes `wave`, uploaded under the file name `name`, became."""
    request = urllib.request.Request(f"{service.address}/api/library/upload", data=wave, method="POST",
                                     headers={"X-Filename": name, "Content-Type": "application/octet-stream"})
    with urllib.request.urlopen(request, timeout=60) as answer:
        reply = json.loads(answer.read())
    return reply.get("id") or reply["session"]["id"]


def family_fixtures(name, make, extra):
    """The module fixtures `release` and `service` of a family's service tests.

    `release` is the family's generated release (`make(folder)` fills it),
    made once for the whole run; `service` is `tunewick serve` with the
    launch flags `extra` on it and its catalogue, once its models are ready.
    A module takes both: `release, service = family_fixtures(...)`.
    """
    import pytest
    from conftest import shared_folder

    @pytest.fixture(scope="module")
    def release(tmp_path_factory):
        return shared_folder(tmp_path_factory, f"{name}-release", make)

    @pytest.fixture(scope="module")
    def service(tmp_path_factory, release):
        running = Service(tmp_path_factory.mktemp(f"{name}-serve"), release, extra=extra,
                          env={"TUNEWICK_CATALOGUE_DIR": str(release / "catalogue")})
        try:
            running.wait(lambda: running.get("/api/info")["readiness"] in ("ready", "failed"), 300, "readiness")
            assert running.get("/api/info")["readiness"] == "ready", running.output()
            yield running
        finally:
            running.stop()

    return release, service


def side_by_side(make, cases):
    """{case: make(case)}, every case made at once on a thread of its own.

    A song through a service of its own waits mostly on its model processes,
    so a module that makes two this way takes as long as the longer one.
    The first case that raised raises here, after every case has ended.
    """
    from concurrent.futures import ThreadPoolExecutor

    with ThreadPoolExecutor(max_workers=len(cases)) as pool:
        futures = {case: pool.submit(make, case) for case in cases}
    return {case: future.result() for case, future in futures.items()}
