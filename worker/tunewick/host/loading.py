"""Timed `model_load` and `model_warmup` events.

The reporter lives in a context variable: threads and tasks that did not
enter `report_model_loads` emit nothing, so a helper thread cannot write a
stray line into someone else's protocol stream.
"""

import contextvars
import json
import time
from collections import defaultdict
from contextlib import contextmanager

from .logging_setup import get_logger

log = get_logger("loader")

_reporter = contextvars.ContextVar("tunewick_load_reporter", default=None)


def _send(output, event, ensure_ascii):
    """A text stream gets one flushed compact JSON line, as the model processes
    write every other line; a callable gets the object."""
    if hasattr(output, "write"):
        output.write(json.dumps(event, ensure_ascii=ensure_ascii, separators=(",", ":")) + "\n")
        output.flush()
    else:
        output(event)


@contextmanager
def report_model_loads(output, backend):
    token = _reporter.set((output, backend))
    try:
        yield
    finally:
        _reporter.reset(token)


@contextmanager
def model_load(name, path):
    reporter = _reporter.get()

    def emit(status, **extra):
        if reporter is None:
            return
        output, backend = reporter
        event = {"event": "model_load", "name": name, "path": str(path), "backend": backend, "status": status}
        event.update(extra)
        _send(output, event, ensure_ascii=False)

    emit("loading")
    log.debug("loading {} from {}", name, path)
    # monotonic: the figure must not depend on when a parent reads the pipe
    start = time.monotonic()
    try:
        yield
    except BaseException as error:
        seconds = time.monotonic() - start
        log.error("{} failed to load after {:.2f} s: {}", name, seconds, error)
        emit("failed", seconds=seconds, error=str(error))
        raise
    seconds = time.monotonic() - start
    log.debug("{} loaded in {:.2f} s", name, seconds)
    emit("loaded", seconds=seconds)


class WarmupTimer:
    """Accumulated warm-up seconds per component of one worker loop."""

    def __init__(self, output):
        self.output = output
        self.totals = defaultdict(float)

    def _emit(self, component, status, **extra):
        event = {"event": "model_warmup", "component": component, "status": status,
                 "seconds": self.totals[component]}
        event.update(extra)
        _send(self.output, event, ensure_ascii=True)

    @contextmanager
    def measure(self, component, enabled=True):
        if not enabled:
            yield
            return
        self._emit(component, "warming")
        start = time.monotonic()
        try:
            yield
        except BaseException as error:
            self.totals[component] += time.monotonic() - start
            self._emit(component, "failed", error=str(error))
            raise
        self.totals[component] += time.monotonic() - start
        self._emit(component, "warmed")
