"""The controls a language-model process applies to its running jobs: hold, resume and cancel.

`Controls` holds the process's hold flag and one `Cancel` per running job;
a runtime reads its job's cancel once per token and, when it is set, raises
`Paused`, which the stages end as a paused song.

Threading: the process's reader thread calls `pause`, `resume` and
`cancel`; job threads call `wait_released`, `register` and `release`. One
lock guards the flag and the table; a `Cancel` is an event, safe to set
from any thread.
"""

import threading
import time
from pathlib import Path

from ..host import logging_setup

log = logging_setup.logger


class Paused(Exception):
    """Raised by a runtime when its job is cancelled; the stages end as paused."""


class Cancel:
    """One job's cancel flag, read once per token.

    For a runtime whose native program watches files, setting it also creates
    the job's cancel file.
    """

    def __init__(self, path=None, watched=False):
        self.path = Path(path) if path else None
        self.watched = watched
        self._flag = threading.Event()

    def set(self):
        self._flag.set()
        if self.watched and self.path is not None:
            try:
                self.path.touch()
            except OSError as error:
                log.warning("could not create the cancel file {}: {}", self.path, error)

    def exists(self):
        return self._flag.is_set()


class Controls:
    """The process's hold flag and the cancels of its jobs."""

    def __init__(self):
        self._lock = threading.Lock()
        self._released = threading.Condition(self._lock)
        self.hold = False
        self.cancels = {}
        # cancels that arrived before their job registered
        self.early = set()

    def pause(self):
        with self._lock:
            self.hold = True

    def resume(self):
        with self._lock:
            self.hold = False
            self._released.notify_all()

    def wait_released(self, cancel):
        """Block while held (a cancel ends the wait); returns the seconds held."""
        with self._lock:
            if not self.hold:
                return 0.0
            start = time.monotonic()
            while self.hold and not cancel.exists():
                self._released.wait(0.05)
            return time.monotonic() - start

    def register(self, key, cancel):
        with self._lock:
            self.cancels[key] = cancel
            if key in self.early:
                self.early.discard(key)
                cancel.set()

    def release(self, key, cancel):
        with self._lock:
            if self.cancels.get(key) is cancel:
                del self.cancels[key]

    def cancel(self, key):
        with self._lock:
            target = self.cancels.get(key)
            if target is None:
                self.early.add(key)
            else:
                target.set()
