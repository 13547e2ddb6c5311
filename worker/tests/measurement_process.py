"""A real measurement process (`python -m tunewick.profile`), started as the worker starts it.

`Measurement` runs it isolated with the worker's own command line, keeps
every line of its standard output parsed in order and its standard error
for the failure message; `tiny_commands` writes a commands file for the
tests' tiny language-model and audio processes with songs of a few seconds.
"""

import json
import os
import subprocess
import sys
import threading
import time
from pathlib import Path

from tiny.tokenizer import MUSIC_FIRST
from tunewick.benchmarks import MEASURE, PACKAGE_ROOT

WORKER = Path(__file__).resolve().parents[1]
TINY = Path(__file__).resolve().parent / "tiny"
PLAN = ("<think>\nbpm: 100\ncaption: a tiny song\nduration: 4\nkeyscale: C major\nlanguage: en\n"
        "timesignature: 4\n</think>")


def tiny_commands(folder, frames=100, songs=24, lm=None, audio=None, lm_command=None):
    """A commands file: every song's music is `frames` scripted codes, for up to `songs` songs."""
    music = [[MUSIC_FIRST + (index * 7 + song) % 4000 for index in range(frames)] for song in range(songs)]
    config = {"plan": PLAN, "script": {"music": music}}
    config.update(lm or {})
    commands = {"lm": lm_command or [sys.executable, str(TINY / "lm.py"), json.dumps(config)],
                "audio": [sys.executable, str(TINY / "audio.py"), json.dumps(audio or {})]}
    path = Path(folder) / "commands.json"
    path.write_text(json.dumps(commands), encoding="utf-8")
    return path


def environment(**extra):
    env = dict(os.environ, PYTHONPATH=f"{WORKER}{os.pathsep}{WORKER / 'standins'}")
    env.update(extra)
    return env


class Measurement:
    def __init__(self, run_folder, *arguments, env=None, package_root=PACKAGE_ROOT):
        self.folder = Path(run_folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self.marker = self.folder / "cancel"
        self.lines = []
        self.events = []
        self.command = [sys.executable, "-I", "-c", MEASURE, str(package_root), "--cancel", str(self.marker),
                        *arguments]
        self.stderr_path = self.folder.parent / (self.folder.name + ".stderr")
        self._stderr = open(self.stderr_path, "w", encoding="utf-8")
        self.process = subprocess.Popen(self.command, stdout=subprocess.PIPE, stderr=self._stderr,
                                        env=env or environment(), cwd="/")
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.process.stdout:
            self.lines.append(raw)
            self.events.append(json.loads(raw))

    def wait_for(self, predicate, timeout, what):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for event in list(self.events):
                if predicate(event):
                    return event
            if self.process.poll() is not None and not self._reader.is_alive():
                break
            time.sleep(0.05)
        raise AssertionError(f"no {what} within {timeout} s: {self.stderr()[-3000:]}")

    def finish(self, timeout):
        try:
            code = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError(f"the measurement process did not end in {timeout} s: {self.stderr()[-3000:]}")
        self._reader.join(10)
        self._stderr.close()
        return code

    def stderr(self):
        return self.stderr_path.read_text(encoding="utf-8", errors="replace")

    def of(self, kind):
        return [event["data"] for event in self.events if event["event"] == kind]

    def rows(self):
        """Each row as a reader that merges the row events into the plan's rows sees it."""
        rows = [dict(row) for row in self.of("plan")[0]["rows"]]
        for change in self.of("row"):
            rows[change["index"]].update(change)
        return rows

    def result(self):
        assert self.events and self.events[-1]["event"] == "result", self.stderr()[-3000:]
        return self.events[-1]["data"]
