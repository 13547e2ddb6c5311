"""A song made through `tunewick serve` with the generated models and the real audio process.

The service program is the one the build made; its worker is Debian's
Python with the package and the stand-ins on the path (as a user runs it
offline), the language model the tiny scripted process named alone in a
commands file, and the DiT and decoder the registry's PyTorch audio process
on the generated folder.
"""

import json
import os
import re
import signal
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

import numpy as np
import pytest
import torch

from engine_process import TINY
from tunewick.backend.pytorch.decoder import TunewickBrevixAudioDecoder
from tunewick.timeline import SAMPLES_PER_FRAME

WORKER = Path(__file__).resolve().parents[1]
PROGRAM = WORKER.parent / "build" / "tunewick" / "tunewick"
LIMIT = 600

pytestmark = [pytest.mark.long,
              pytest.mark.skipif(not PROGRAM.is_file(), reason=f"{PROGRAM} is not built (scripts/build makes it)")]


class Service:
    def __init__(self, folder, models, options=()):
        commands = folder / "commands.json"
        commands.write_text(json.dumps({"lm": [sys.executable, str(TINY / "lm.py"), "{}"]}))
        env = {key: value for key, value in os.environ.items() if not key.startswith("TUNEWICK_")}
        env.update(TUNEWICK_PYTHON=sys.executable, PYTHONPATH=f"{WORKER}{os.pathsep}{WORKER / 'standins'}",
                   XDG_CONFIG_HOME=str(folder / "config"), XDG_DATA_HOME=str(folder / "data"),
                   TUNEWICK_RUNTIME_DIR=str(folder / "runtime"))
        (folder / "work").mkdir()
        self.library = folder / "library"
        self.log_path = folder / "serve.log"
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(
                [str(PROGRAM), "serve", "--port", "0", "--commands", str(commands), "--out", str(self.library),
                 "--models", str(models), *options], cwd=folder / "work", stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                env=env, start_new_session=True)
        self.address = self._announced()

    def log(self):
        return self.log_path.read_text(errors="replace")

    def _announced(self):
        deadline = time.monotonic() + LIMIT
        while time.monotonic() < deadline:
            found = re.search(r"tunewick service at (http://127\.0\.0\.1:\d+)", self.log())
            if found:
                return found.group(1)
            assert self.process.poll() is None, self.log()
            time.sleep(0.1)
        raise AssertionError(f"the service never announced itself: {self.log()[-3000:]}")

    def get(self, path):
        with urllib.request.urlopen(self.address + path, timeout=30) as reply:
            return reply.read()

    def json(self, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.address + path, data=data, headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=30) as reply:
            return json.loads(reply.read())

    def until(self, path, check):
        deadline = time.monotonic() + LIMIT
        while time.monotonic() < deadline:
            document = self.json(path)
            if check(document):
                return document
            assert self.process.poll() is None, self.log()[-3000:]
            time.sleep(0.2)
        raise AssertionError(f"{path} never got there: {document}; {self.log()[-3000:]}")

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                return self.process.wait(60)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait(10)
        return self.process.returncode


@pytest.fixture(scope="module")
def service(tmp_path_factory, tiny_models):
    running = Service(tmp_path_factory.mktemp("serve"), tiny_models)
    yield running
    running.stop()


def _song(service, seed):
    created = service.json("/api/sessions", {"caption": "a small waltz", "duration": 12, "seed": seed})
    song = created["id"]
    done = service.until(f"/api/sessions/{song}", lambda d: d.get("status") in ("complete", "failed", "stopped"))
    assert done["status"] == "complete", service.log()[-3000:]
    return song


def test_the_service_makes_songs_on_the_real_audio_networks(service, tiny_models):
    info = service.until("/api/info", lambda d: d.get("readiness") in ("ready", "failed"))
    assert info["readiness"] == "ready", service.log()[-3000:]
    assert (info["audio_backend"], info["audio_device"]) == ("pytorch", "cpu")
    first, second = _song(service, 5), _song(service, 5)
    frames = 12 * 48000
    audio = [service.get(f"/api/sessions/{song}/pcm?start=0&end={frames}") for song in (first, second)]
    assert len(audio[0]) == frames * 8 and audio[0] == audio[1]
    raw = (service.library / "versions" / first / "audio.f32").read_bytes()
    assert raw == (service.library / "versions" / second / "audio.f32").read_bytes()
    # the committed audio is what the decoder makes of the song's latent
    checkpoint = next((service.library / "versions" / first).glob("compute-*.npz"))
    with np.load(checkpoint, allow_pickle=False) as saved:
        latent = torch.from_numpy(saved["latent"])
    decoded = TunewickBrevixAudioDecoder(tiny_models / "decoder", "cpu").decode(latent)
    assert len(raw) == 300 * SAMPLES_PER_FRAME * 8
    assert np.allclose(np.frombuffer(raw, "<f4").reshape(-1, 2), decoded.numpy(), atol=1e-6)
    assert service.stop() == 0
