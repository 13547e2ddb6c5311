"""What the model families that render a whole song in one pass share.

Those families (and the audio.cpp recipes) run inside the worker instead of
in resident model processes. `audio_options` admits their generation
options, `assignment` builds the normalised assignment the worker returns
for `normalize`, `WholeSong.run` publishes the rendered audio and the
outcome of one song, and `MetalOwner` keeps an MLX pipeline on the one
thread that loaded it.
"""

import math
import threading
from concurrent.futures import ThreadPoolExecutor

from ..options import validate_options
from ..songs import canonical, digest

REFUSED = "Select Brevix for ABC output or use a supported reference song"


class Interrupted(Exception):
    """Raised by a render that stops because its song was cancelled."""


def _asks_for_a_score(values):
    score = values.get("score")
    return bool(score and str(score).strip()) or bool(values.get("abc")) or values.get("music") is False


def audio_options(values, minimum, maximum, streaming=False):
    """The validated options of a whole-song request; durations are whole seconds within the family's range."""
    values = dict(values)
    if _asks_for_a_score(values):
        raise ValueError(REFUSED)
    if values.get("duration") == -1:
        values.pop("duration")
    values.update(abc=False, concurrency=1, streaming=streaming, sampler="midpoint", steps=16, cfg_scale=1)
    options = validate_options(values)
    for name in ("duration", "max_duration"):
        value = options.get(name)
        if value is None:
            continue
        asked = values.get(name)
        if isinstance(asked, (int, float)) and not isinstance(asked, bool):
            # the option check caps a length at 600 s; a family's range is checked on what was asked
            value = asked
        if not math.isfinite(value) or value != int(value) or not minimum <= value <= maximum:
            raise ValueError(f"Choose a {name} of {minimum}–{maximum} whole seconds")
        options[name] = int(value)
    return options


def assignment(options, batch, **revision):
    """The worker's answer to `normalize` for one whole-song request."""
    count = 1 if batch in (None, "") else int(batch)
    return {
        "options": dict(options, **revision),
        "batch_count": count or 1,
        "schema": 1,
        "model_revision": dict(revision),
        "group_key": digest(canonical(revision)),
        "capacity": 1,
    }


class WholeSong:
    """Base of a whole-song adapter: `render(session)` returns the PCM (or appends it itself) and `close()`."""

    can_initialize = False
    staged = False
    backend = None
    device = None

    def render(self, session):
        raise NotImplementedError

    def close(self):
        pass

    def run(self, session):
        try:
            session.status = "running"
            session.emit("status", status="running", seed=session.options.get("seed"))
            try:
                pcm = self.render(session)
                if session.cancelled.is_set():
                    raise Interrupted()
                if pcm is not None:
                    session.append(0, pcm)
                    session.timeline.committed = len(pcm)
                elif session.timeline.committed == 0:
                    raise RuntimeError("Empty audio stream")
                session.status = "complete"
            except Interrupted:
                if not session.cancelled.is_set():
                    raise
                session.status = "paused"
        finally:
            try:
                if self.staged:
                    # the models leave memory after each song
                    self.close()
            finally:
                session.save()


def _name_thread():
    threading.current_thread().name = "metal"


class MetalOwner:
    """An MLX adapter that lives on one thread named "metal": every call into it runs there."""

    can_initialize = False
    backend = "mlx"

    def __init__(self, factory, *arguments):
        from .mlx import device_name

        self.device = device_name()
        self._pool = ThreadPoolExecutor(1, initializer=_name_thread)
        try:
            self.adapter = self._pool.submit(factory, *arguments).result()
        except BaseException:
            self._pool.shutdown(wait=True)
            raise
        self.staged = bool(getattr(self.adapter, "staged", False))

    def run(self, session):
        return self._pool.submit(self.adapter.run, session).result()

    def close(self):
        try:
            self._pool.submit(self.adapter.close).result()
        finally:
            self._pool.shutdown(wait=True)
