"""The handle on one resident model process speaking JSON lines.

A model process (the language model, or the audio process with the DiT and
the decoder) reads one JSON object a line on standard input and writes its
messages, one a line, on standard output; its diagnostics go to its log
file. `Worker` starts it, reads its messages, and turns its end into an
error that names the log, so that the song that was using it fails and the
next one can start it again.

Threading: `read`/`receive`/`stream` belong to one reader at a time;
`send` may be called from any thread (pause, resume and cancel controls come
from other threads than the job's), serialised by `writing`.
"""

import json
import queue
import subprocess
import sys
import threading
import time

from .host.encoding import child_environment
from .host.logging_setup import get_logger

log = get_logger("pipeline")

STREAM_QUEUE = 8192
KILLED_BY_SYSTEM = -9
CLOSE_WAIT_SECONDS = 5
READ_END_WAIT_SECONDS = 1
READY_KEYS = ("backend", "device", "weight_precision", "checkpoint", "max_batch")


class Worker:
    """One model process."""

    def __init__(self, command, log_file, on_load=None, quiet=True, name="worker", environment=None):
        self.name = name
        self.command = list(command)
        self.log_path = log_file
        self.on_load = on_load
        self.quiet = quiet
        self.ready = None
        self.writing = threading.Lock()
        self._ready_lock = threading.Lock()
        self._copier = None
        self.log = open(log_file, "a", encoding="utf-8", errors="backslashreplace", buffering=1)
        env = child_environment()
        env.update(environment or {})
        try:
            self.process = subprocess.Popen(
                self.command,
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                stderr=self.log if quiet else subprocess.PIPE,
                text=True,
                encoding="utf-8",
                errors="backslashreplace",
                bufsize=1,
                env=env,
            )
        except BaseException:
            self.log.close()
            raise
        if not quiet:
            self._copier = threading.Thread(target=self._copy_errors, name=f"{name}-stderr", daemon=True)
            self._copier.start()

    @property
    def exited(self):
        return self.process.poll() is not None

    def _copy_errors(self):
        for line in self.process.stderr:
            try:
                self.log.write(line)
            except ValueError:
                return
            try:
                sys.stderr.write(line)
                sys.stderr.flush()
            except UnicodeEncodeError:
                sys.stderr.write(line.encode("ascii", "backslashreplace").decode("ascii"))
            except (OSError, ValueError):
                # a closed standard error must not stop the copy into the log
                pass

    def _log_load(self, message):
        name = message.get("name") or message.get("component")
        status = message.get("status")
        if message.get("event") == "model_warmup":
            log.debug("{}: {} warm-up {} ({} s)", self.name, name, status, message.get("seconds"))
        elif status == "loading":
            log.info("{}: loading {} from {}", self.name, name, message.get("path"))
        elif status == "loaded":
            log.info("{}: {} loaded in {:.2f} s", self.name, name, float(message.get("seconds") or 0))
        else:
            log.error("{}: {} failed to load: {}", self.name, name, message.get("error"))

    def _ended(self):
        if self._copier is not None:
            self._copier.join(READ_END_WAIT_SECONDS)
        try:
            status = self.process.wait(READ_END_WAIT_SECONDS)
        except subprocess.TimeoutExpired:
            status = self.process.poll()
        reason = " (ended by the system, usually when memory runs out)" if status == KILLED_BY_SYSTEM else ""
        log.error("the {} worker exited: {}{} (see {}); the next song starts it again",
                  self.name, status, reason, self.log_path)
        raise RuntimeError(f"model worker exited: {status}{reason} (see {self.log_path}); the next song starts it again")

    def read(self):
        """The next message with `event`, `result`, `error` or `ready`."""
        while True:
            try:
                line = self.process.stdout.readline()
            except (OSError, ValueError):
                line = ""
            if not line:
                self._ended()
            text = line.strip()
            if not text:
                continue
            try:
                message = json.loads(text)
            except ValueError:
                # start-up messages of libraries that write to standard output
                self.log.write(line)
                continue
            if not isinstance(message, dict):
                continue
            if message.get("event") in ("model_load", "model_warmup"):
                self._log_load(message)
                if self.on_load is not None:
                    self.on_load(message)
                continue
            if any(key in message for key in ("event", "result", "error", "ready")):
                return message

    def wait_ready(self):
        with self._ready_lock:
            if self.ready is not None:
                return self.ready
            while True:
                message = self.read()
                if message.get("event") == "ready" or "ready" in message:
                    break
                if "error" in message or message.get("event") == "error":
                    raise RuntimeError(f"worker startup failed: {_error_text(message)}")
            self.ready = message
            details = ", ".join(f"{key} {message[key]}" for key in READY_KEYS if key in message)
            log.info("{} worker ready{}", self.name, f" ({details})" if details else "")
            return message

    def send(self, message):
        self.wait_ready()
        line = json.dumps(message, ensure_ascii=False) + "\n"
        with self.writing:
            try:
                self.process.stdin.write(line)
                self.process.stdin.flush()
            except (OSError, ValueError):
                # the process is gone; say so the way a read would
                self._ended()

    def receive(self):
        message = self.read()
        if "error" in message or message.get("event") == "error":
            raise RuntimeError(_error_text(message))
        return message.get("result")

    def call(self, message):
        self.send(message)
        return self.receive()

    def stream(self):
        """A queue of the job's messages up to its `result` or `error`, and its reader thread."""
        messages = queue.Queue(STREAM_QUEUE)
        counter = MusicCounter()

        def reader():
            try:
                while True:
                    message = self.read()
                    counter.see(message)
                    messages.put(message)
                    if message.get("event") in ("error", "result"):
                        return
            except Exception as error:
                messages.put(error)

        thread = threading.Thread(target=reader, name=f"{self.name}-stream", daemon=True)
        thread.start()
        return messages, thread

    def detach(self):
        if self._copier is not None:
            self._copier.join(CLOSE_WAIT_SECONDS)
        for pipe in (self.process.stdin, self.process.stdout, self.process.stderr):
            if pipe is not None:
                try:
                    pipe.close()
                except (OSError, ValueError):
                    pass
        self.log.close()

    def close(self, wait=CLOSE_WAIT_SECONDS):
        """End the process: its input closes, then SIGTERM and SIGKILL, each after `wait` seconds."""
        try:
            self.process.stdin.close()
        except (OSError, ValueError):
            pass
        try:
            self.process.wait(wait)
        except subprocess.TimeoutExpired:
            self.process.terminate()
            try:
                self.process.wait(wait)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.detach()


def _error_text(message):
    """An audio reply carries `error`; a language-model event carries `message`."""
    return str(message["error"] if "error" in message else message.get("message"))


class MusicCounter:
    """Counts a job's music tokens as they arrive, for the music stage's end event."""

    def __init__(self):
        self.count = 0
        self.first_at = None
        self.last_at = None

    def see(self, message):
        event = message.get("event")
        if event == "delta" and message.get("stage") == "music":
            codes = message.get("music_tokens") or []
            if codes:
                now = time.monotonic()
                self.count += len(codes)
                if self.first_at is None:
                    self.first_at = now
                self.last_at = now
        elif event == "stage_end" and message.get("stage") == "music" and self.count:
            message.update(music_count=self.count, first_music_at=self.first_at, last_music_at=self.last_at)
