"""A real `python -m tunewick.engine` process, driven over its standard streams.

Every line the worker writes is kept in arrival order, raw and parsed, so a
test can check the framing as well as the order of replies and facts. Every
wait is bounded.
"""

import json
import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

WORKER = Path(__file__).resolve().parents[1]
TINY = Path(__file__).resolve().parent / "tiny"
MAX_LINE = 4 * 1024 * 1024


def commands(lm=None, audio=None, lm_extra=()):
    """The command lines of the tiny language-model and audio processes with these settings."""
    return {"lm": [sys.executable, str(TINY / "lm.py"), json.dumps(lm or {}), *lm_extra],
            "audio": [sys.executable, str(TINY / "audio.py"), json.dumps(audio or {})]}


def commands_file(folder, lm=None, audio=None, lm_extra=()):
    """A commands file for the tiny language-model and audio processes."""
    path = Path(folder) / "commands.json"
    path.write_text(json.dumps(commands(lm, audio, lm_extra)), encoding="utf-8")
    return path


def environment(home, **extra):
    env = {key: value for key, value in os.environ.items()
           if key not in ("TUNEWICK_DEFER_MODELS", "TUNEWICK_SUPERVISOR_PID", "TUNEWICK_LOOP_DEPTH")}
    env.update(PYTHONPATH=f"{WORKER}{os.pathsep}{WORKER / 'standins'}", XDG_CONFIG_HOME=str(Path(home) / "config"),
               XDG_DATA_HOME=str(Path(home) / "data"))
    env.update(extra)
    return env


def engine_command(out, *arguments):
    return [sys.executable, "-m", "tunewick.engine", "--out", str(out), "--models", str(Path(out) / "models"),
            *arguments]


class EngineProcess:
    def __init__(self, out, *arguments, env=None, log=None):
        self.out = Path(out)
        self.log_path = Path(log) if log else self.out.parent / f"{self.out.name}-engine.log"
        self.log = open(self.log_path, "ab")
        self.process = subprocess.Popen(engine_command(out, *arguments), stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=self.log, env=env,
                                        start_new_session=True)
        self.raw = []
        self.messages = []
        self.arrived = []
        self.changed = threading.Condition()
        self.number = 0
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            message = json.loads(line)
            with self.changed:
                self.raw.append(line)
                self.messages.append(message)
                self.arrived.append(time.monotonic())
                self.changed.notify_all()
        with self.changed:
            self.changed.notify_all()

    # writing

    def send_line(self, data):
        self.process.stdin.write(data)
        self.process.stdin.flush()

    def send(self, op, data=None):
        self.number += 1
        message = {"version": 1, "request": self.number, "op": op}
        if data is not None:
            message["data"] = data
        self.send_line(json.dumps(message, separators=(",", ":")).encode() + b"\n")
        return self.number

    # reading

    def wait(self, predicate, timeout=60, since=0):
        """The first message from index `since` on that satisfies `predicate`."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                for message in self.messages[since:]:
                    if predicate(message):
                        return message
                left = deadline - time.monotonic()
                if left <= 0 or (not self.reader.is_alive() and self.process.poll() is not None):
                    raise AssertionError(f"no such message within {timeout} s; log: {self.tail()}")
                self.changed.wait(min(left, 0.1))

    def reply(self, number, timeout=60):
        return self.wait(lambda m: m.get("request") == number, timeout)

    def call(self, op, data=None, timeout=60):
        reply = self.reply(self.send(op, data), timeout)
        assert "result" in reply, reply
        return reply["result"]

    def fact(self, kind, timeout=60, since=0, **fields):
        return self.wait(lambda m: m.get("kind") == kind and all(m.get(k) == v for k, v in fields.items()),
                         timeout, since)

    def facts(self, job):
        with self.changed:
            return [m for m in self.messages if m.get("job") == job]

    def count(self):
        with self.changed:
            return len(self.messages)

    def ready(self, timeout=120):
        return self.fact("capabilities", timeout)["data"]

    def tail(self):
        self.log.flush()
        return self.log_path.read_text(errors="replace")[-3000:]

    # ending

    def exit_code(self, timeout=30):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def close(self):
        if self.process.poll() is None:
            try:
                self.send_line(b'{"version":1,"request":0,"op":"shutdown"}\n')
                self.process.stdin.close()
            except OSError:
                pass
            if self.exit_code(30) is None:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait(5)
        self.reader.join(5)
        self.log.close()


def alive(pid):
    """Whether the process exists and is not a zombie waiting for its reaper."""
    try:
        with open(f"/proc/{pid}/stat") as handle:
            return handle.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def group_members(group):
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as handle:
                fields = handle.read().rsplit(")", 1)[1].split()
        except (FileNotFoundError, ProcessLookupError):
            continue
        if fields[0] != "Z" and int(fields[2]) == group:
            members.append(int(entry))
    return members
