"""The private audio.cpp server: the recipe as the worker reads it, the server's start and its HTTP replies.

The audio.cpp engine is a program outside this system. The worker starts
one server per recipe with a configuration of exactly that one model,
listening only on a Unix-domain socket in a temporary folder of its own, and
asks it over HTTP/1.1 for finished audio. Only the local recipe chooses the
model, its weights and its device; nothing a client sends reaches a path, a
route or the program. What is relied on of the server: the configuration
keys written here, `GET /v1/models`, `POST /v1/tasks/run` (a JSON object
whose `audio` is a base64 sound file) and `POST /v1/tasks/stream` (lines of
"data: " events ending with a done event).

The connection never follows a redirect and never goes through a proxy,
and every reply is read against a cap, so a misbehaving server can cost
the worker no more than `MAX_REPLY` bytes at a time. The server gets the
worker's environment without the model hubs' tokens: it has no business
with the user's accounts.

Threading: a `Server` belongs to the worker's song executor; only
`interrupt` may be called from another thread (a song's cancel), and it
only kills the child, leaving the wait and the folder to the executor's
`close`.
"""

import base64
import binascii
import contextlib
import http.client
import io
import json
import math
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path

from ...host.logging_setup import get_logger

log = get_logger("audiocpp")

MAX_REPLY = 268_435_456
# the largest model list and the largest piece of a stream line read at once
MAX_READ = 1 << 20
ERROR_BODY = 2048
STREAM_ERROR_CHARACTERS = 500
LOAD_SECONDS = 600
RETRY_SECONDS = 0.15
QUIET_SECONDS = 5
BODY_SECONDS = 1800
PORT = 8080
THREADS = 4
SAMPLE_RATE = 48_000
MAX_SECONDS = 601
DONE = b'"task.stream.done"'
DONE_WINDOW = 100

KINDS = ("music", "tts", "sfx")
BACKENDS = ("metal", "cuda", "vulkan", "cpu", "hip")
MODES = ("offline", "streaming")
ID = re.compile(r"[A-Za-z0-9_-]{1,64}")
FAMILY = re.compile(r"[a-z0-9_]{1,80}")
# The model hubs' credentials, which the engine never needs.
HUB_TOKENS = ("HF_TOKEN", "HF_TOKEN_PATH", "MODELSCOPE_API_TOKEN")
NOT_RUNNABLE = "Install audiocpp_server or set TUNEWICK_AUDIOCPP_SERVER"
FAILED_TO_LOAD = "audio.cpp failed to load the selected model. Check the service log"
INCOMPATIBLE = "Incompatible audio.cpp server or missing model spec"
BAD_AUDIO = "Invalid audio.cpp audio format or length"


# ---- the recipe ----------------------------------------------------------------


def recipe(models, id):
    """The recipe `<models>/audio.cpp/<id>.json` with its `path` made absolute; every key kept."""
    if not isinstance(id, str) or not ID.fullmatch(id):
        raise ValueError("Invalid audio.cpp model ID")
    path = Path(models) / "audio.cpp" / f"{id}.json"
    with open(path, encoding="utf-8") as handle:
        data = json.load(handle)
    if not isinstance(data, dict):
        raise ValueError(f"{path} does not hold a JSON object")
    family, backend, weights = data["family"], data["backend"], data["path"]
    kind = data.get("kind", "music")
    if not isinstance(family, str) or not FAMILY.fullmatch(family) or kind not in KINDS:
        raise ValueError("Choose an audio.cpp music, tts or sfx recipe")
    if backend not in BACKENDS:
        raise ValueError("Unsupported audio.cpp device")
    if data.get("mode", "offline") not in MODES:
        raise ValueError("Expected offline or streaming")
    data["path"] = str(_weights(path.parent, weights))
    return data


def _weights(folder, weights):
    if isinstance(weights, str) and weights:
        try:
            resolved = (folder / weights).resolve(strict=True)
        except (OSError, RuntimeError):
            resolved = None
        if resolved is not None and (resolved.is_dir() or (resolved.is_file() and resolved.suffix == ".gguf")):
            return resolved
    raise ValueError("Choose a local GGUF file or model directory")


# ---- the connection ------------------------------------------------------------


class LocalConnection(http.client.HTTPConnection):
    """HTTP/1.1 to "unix:<socket path>" or to a TCP host; no redirects, no proxy."""

    def __init__(self, host, port, timeout):
        self.socket_path = host[len("unix:"):] if host.startswith("unix:") else None
        super().__init__("localhost" if self.socket_path is not None else host, port, timeout=timeout)

    def connect(self):
        if self.socket_path is None:
            super().connect()
            return
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.settimeout(self.timeout)
            sock.connect(self.socket_path)
        except BaseException:
            sock.close()
            raise
        self.sock = sock


# ---- audio -----------------------------------------------------------------------


def samples(text):
    """One PCM block, frames × 2 float32 at 48 kHz, from base64 audio of any container the sound library reads."""
    import numpy as np
    import soundfile

    try:
        data = base64.b64decode(text, validate=True)
    except (binascii.Error, TypeError, ValueError):
        raise ValueError(BAD_AUDIO) from None
    try:
        with soundfile.SoundFile(io.BytesIO(data)) as sound:
            rate, channels, frames = sound.samplerate, sound.channels, sound.frames
            if not (8000 <= rate <= 192_000 and channels in (1, 2) and 0 < frames <= MAX_SECONDS * rate):
                raise ValueError(BAD_AUDIO)
            block = sound.read(dtype="float32", always_2d=True)
    except RuntimeError:
        raise ValueError(BAD_AUDIO) from None
    if not np.isfinite(block).all():
        raise ValueError("Non-finite audio.cpp samples")
    if rate != SAMPLE_RATE:
        from scipy import signal

        common = math.gcd(rate, SAMPLE_RATE)
        block = signal.resample_poly(block, SAMPLE_RATE // common, rate // common, axis=0).astype(np.float32)
    if block.shape[1] == 1:
        block = np.repeat(block, 2, axis=1)
    return np.ascontiguousarray(block, dtype=np.float32)


def server_environment(family, folder):
    """The worker's environment for the server process: without hub tokens, with eSpeak NG for Kokoro."""
    env = {key: value for key, value in os.environ.items() if key not in HUB_TOKENS}
    if family != "kokoro_tts":
        return env
    try:
        import espeakng_loader
    except ImportError:
        return env
    env.setdefault("AUDIOCPP_ESPEAK_LIBRARY", str(espeakng_loader.get_library_path()))
    if not env.get("AUDIOCPP_ESPEAK_DATA"):
        # A short private path keeps the phonemizer from falling back to a
        # data path of the machine it was built on.
        data = Path(espeakng_loader.get_data_path())
        link = Path(folder) / "espeak-ng-data"
        try:
            link.symlink_to(data, target_is_directory=True)
        except OSError:
            shutil.copytree(data, link)
        env["AUDIOCPP_ESPEAK_DATA"] = str(link)
    return env


# ---- the server ----------------------------------------------------------------


class Server:
    """One private server process for one recipe: stopped, or running with its folder."""

    def __init__(self, recipe):
        executable = os.environ.get("TUNEWICK_AUDIOCPP_SERVER", "")
        path = Path(executable)
        if not executable or not path.is_absolute() or not path.is_file():
            raise RuntimeError(NOT_RUNNABLE)
        self.executable = path
        self.recipe = recipe
        self.process = None
        self.folder = None
        self.host = None
        self.port = None
        # the child handle between the executor and a cancel's `interrupt`
        self._lock = threading.Lock()

    def running(self):
        process = self.process
        return process is not None and process.poll() is None

    def start(self):
        """Starts a fresh server and waits until it has loaded the recipe's model; its parameters by name."""
        self.close()
        folder = Path(tempfile.mkdtemp(prefix="tunewick-"))
        self.folder = folder
        try:
            self.host, self.port = "unix:" + str(folder / "s"), PORT
            config = folder / "server.json"
            config.write_text(json.dumps(self._configuration(), ensure_ascii=False), encoding="utf-8")
            process = subprocess.Popen(
                [str(self.executable), "--config", str(config), "--no-ui"], cwd=folder,
                env=server_environment(self.recipe["family"], folder),
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
            with self._lock:
                self.process = process
            return self._loaded_model()
        except BaseException:
            self.close()
            raise

    def _configuration(self):
        recipe = self.recipe
        entry = {key: recipe[key] for key in ("family", "mode", "path", "session_options") if key in recipe}
        entry["id"] = "output"
        kind = recipe.get("kind", "music")
        # minimax_h3 takes spoken prompts through its generation task
        entry["task"] = "tts" if kind == "tts" and recipe["family"] != "minimax_h3" else "gen"
        spec = self._model_spec()
        if spec is not None:
            entry["model_spec_override"] = str(spec)
        return {"host": self.host, "port": self.port, "backend": recipe["backend"], "threads": THREADS,
                "lazy_load": False, "models": [entry]}

    def _model_spec(self):
        folder = self.executable.parent
        name = f"{self.recipe['family']}.json"
        spec = folder / "model_specs" / name
        if not spec.is_file() and folder.name == "MacOS":
            spec = folder.parent / "Resources" / "audiocpp" / "model_specs" / name
        return spec if spec.is_file() else None

    def _loaded_model(self):
        deadline = time.monotonic() + LOAD_SECONDS
        while time.monotonic() < deadline and self.running():
            try:
                with self.request("/v1/models?include_params=true&include_spec=true") as reply:
                    listing = json.loads(reply.read(MAX_READ))
            except (FileNotFoundError, ConnectionRefusedError):
                time.sleep(RETRY_SECONDS)
                continue
            return self._parameters(listing)
        raise RuntimeError(FAILED_TO_LOAD)

    def _parameters(self, listing):
        family = self.recipe["family"]
        models = listing.get("data") if isinstance(listing, dict) else None
        model = models[0] if isinstance(models, list) and len(models) == 1 else None
        if not isinstance(model, dict) or model.get("id") != "output" or model.get("family") != family:
            raise RuntimeError(INCOMPATIBLE)
        params = model.get("params")
        if not isinstance(params, list) or not all(isinstance(p, dict) and isinstance(p.get("name"), str)
                                                   for p in params):
            raise RuntimeError(INCOMPATIBLE)
        spec = model.get("spec") if isinstance(model.get("spec"), dict) else {}
        modes, tasks = spec.get("modes"), spec.get("tasks")
        if isinstance(modes, list) and modes and self.recipe.get("mode", "offline") not in modes:
            raise RuntimeError(f"Unsupported audio.cpp delivery mode for {family}")
        kind = self.recipe.get("kind", "music")
        if isinstance(tasks, list) and tasks and kind not in tasks:
            raise RuntimeError(f"audio.cpp {family} does not declare {kind} support")
        return {p["name"]: p for p in params}

    @contextlib.contextmanager
    def request(self, route, body=None):
        """One exchange; yields the open reply of status 200, and closes the connection after."""
        connection = LocalConnection(self.host, self.port, BODY_SECONDS if body is not None else QUIET_SECONDS)
        try:
            payload = None if body is None else json.dumps(body, ensure_ascii=False).encode("utf-8")
            connection.request("GET" if body is None else "POST", route, body=payload,
                               headers={"Content-Type": "application/json"})
            reply = connection.getresponse()
            if reply.status != 200:
                text = reply.read(ERROR_BODY).decode("utf-8", errors="replace")
                raise RuntimeError(f"audio.cpp HTTP {reply.status}: {text}")
            yield reply
        finally:
            connection.close()

    def audio(self, request, streaming):
        """The PCM blocks of one request: one offline, one per stream event with audio."""
        body = {"model": "output", "request": request}
        if not streaming:
            with self.request("/v1/tasks/run", body) as reply:
                data = reply.read(MAX_REPLY + 1)
            if len(data) > MAX_REPLY:
                raise RuntimeError("Oversized audio.cpp response")
            answer = json.loads(data)
            yield samples(answer.get("audio") if isinstance(answer, dict) else None)
            return
        body["stream_format"] = "sse"
        with self.request("/v1/tasks/stream", body) as reply:
            yield from _stream(reply)

    def interrupt(self):
        """Kills the server at once; the executor's read then fails."""
        with self._lock:
            process = self.process
        if process is not None and process.poll() is None:
            with contextlib.suppress(OSError):
                process.kill()

    def close(self):
        """Kills the server, waits for it and removes its folder."""
        with self._lock:
            process, self.process = self.process, None
        if process is not None:
            if process.poll() is None:
                with contextlib.suppress(OSError):
                    process.kill()
            process.wait()
        folder, self.folder = self.folder, None
        if folder is not None:
            shutil.rmtree(folder, ignore_errors=True)


def _rest_of_line(reply, line):
    """Reads on until the line feed; an end of reply or an event past the cap fails."""
    parts, size = [line], len(line)
    while not parts[-1].endswith(b"\n"):
        more = reply.readline(MAX_READ)
        size += len(more)
        if not more or size > MAX_REPLY:
            raise RuntimeError("Truncated or oversized audio.cpp event")
        parts.append(more)
    return b"".join(parts)


def _drain(reply, line):
    """Skips to the end of a line without keeping it (the done event repeats the whole recording)."""
    while line and not line.endswith(b"\n"):
        line = reply.readline(MAX_READ)


def _stream(reply):
    while True:
        line = reply.readline(MAX_READ)
        if not line:
            raise RuntimeError("audio.cpp stream closed before completion")
        if not line.startswith(b"data: "):
            if line.strip() and not line.startswith(b":"):
                raise RuntimeError("Invalid audio.cpp stream")
            _drain(reply, line)
            continue
        if DONE in line[:DONE_WINDOW]:
            _drain(reply, line)
            return
        text = _rest_of_line(reply, line)[len(b"data: "):].decode("utf-8", errors="replace").strip()
        try:
            event = json.loads(text)
        except ValueError:
            raise RuntimeError("Invalid audio.cpp stream") from None
        if not isinstance(event, dict) or event.get("type") != "task.stream.event":
            raise RuntimeError(f"audio.cpp stream failed: {text[:STREAM_ERROR_CHARACTERS]}")
        payload = event.get("event")
        if isinstance(payload, dict) and payload.get("audio"):
            yield samples(payload["audio"])
