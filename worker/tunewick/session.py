"""One song version on disk: committed audio, recovery points and events.

A version's folder is `<song library>/versions/<id>/`. `Session` keeps the
language model's resumable state, the timeline and the append-only audio
file `audio.f32`; a plain session (the warm-up song, the one-song command,
a benchmark) also writes its own event log and `state.npz`. `Computation` is
the session the service drives: every event becomes an execution fact and
its recovery point is the per-attempt file `compute-<attempt>.npz`.

Threading: each session has one re-entrant lock. Appends, events, facts,
checkpoints, the pipeline's acceptance of a window and a retake's snapshot
all take it, so a retake copies a consistent cursor and audio file while the
source is still running.
"""

# numpy is imported inside the functions that use it: every module of the
# package must import on a machine without the numeric libraries.

import copy
import errno
import json
import math
import os
import threading
import time
import uuid


from . import files
from .options import validate_options
from .paths import checked_id, checked_name, version_folder, version_file
from .timeline import FRAME_RATE, SAMPLE_RATE, SAMPLES_PER_FRAME, Timeline

BYTES_PER_FRAME = 8
PROGRESS_INTERVAL_SECONDS = 0.2
LEGACY_CHECKPOINT = "state.npz"
# Families whose audio is not made window by window from stored latents.
WHOLE_SONG_MODELS = ("orvane-1.5", "yue2", "orvane-1.0", "audiocpp")
FINAL_STATUSES = ("paused", "complete", "failed")


def new_id():
    return uuid.uuid4().hex


def needs_latent(options):
    """Whether published audio must have latents behind it (the product model's windows)."""
    return not options.get("upload") and options.get("model") not in WHOLE_SONG_MODELS


def retake_options(options, seed):
    """The source's options checked again with the new seed."""
    values = validate_options(dict(options, seed=seed))
    for key in ("loop_depth", "lora"):
        if key in options:
            values[key] = options[key]
    return values


def _fsync(path, mode="rb"):
    with open(path, mode) as handle:
        os.fsync(handle.fileno())


def _score_boundary(score, prefix):
    """The prefix ends after a bar line, a repeat or right after the K: header line."""
    trimmed = prefix.rstrip()
    if trimmed.endswith(("|", "]", ":")):
        return True
    if not trimmed.rsplit("\n", 1)[-1].startswith("K:"):
        return False
    rest = score[len(trimmed):]
    return rest == "" or rest.startswith(("\n", "\r"))


class Session:
    """One version's computation on disk."""

    def __init__(self, root, options, id=None, elapsed=0.0):
        self.root = root
        self.id = new_id() if id is None else checked_id(id)
        self.directory = version_folder(root, self.id)
        self.directory.mkdir(exist_ok=True)
        self.options = options
        self.timeline = Timeline(options.get("redo", 16), bool(options.get("fixed_window")))
        self.state = None
        self.events = []
        self.lock = threading.RLock()
        self.status = "created"
        self.started = time.monotonic() - float(elapsed or 0)
        self.first_pcm = False
        self._last_progress = None
        self.cancel = self.directory / "cancel"
        self.cancelled = threading.Event()
        self.on_cancel = None
        self.pcm = self.directory / "audio.f32"
        # Restoring must tell a missing audio file from an empty one.
        self._created_audio = not self.pcm.exists()
        self.pcm.touch()

    # clock and cancel

    def elapsed(self):
        return round(time.monotonic() - self.started, 3)

    def request_cancel(self):
        with self.lock:
            if self.cancelled.is_set():
                return
            self.cancelled.set()
            if self.on_cancel is not None:
                self.on_cancel()

    # events

    def emit(self, event, **fields):
        """Records the event at the session's clock, or at the `elapsed` the fields carry."""
        with self.lock:
            record = {"event": event, "id": self.id, "seq": len(self.events) + 1, "elapsed": self.elapsed()}
            record.update(fields)
            with open(self.directory / "events.jsonl", "a", encoding="utf-8") as handle:
                handle.write(json.dumps(record, ensure_ascii=False) + "\n")
            self.events.append(record)
            return record

    def music_progress(self, count, total, first_window=None, finished=False):
        if first_window is not None and self.options.get("streaming", True) is not False:
            if self.timeline.committed > 0:
                return
            total = first_window if total is None else min(first_window, total)
            count = min(count, total)
            stage = "first_window"
        else:
            stage = "music"
        if finished:
            total = count
        self._progress(stage, count, total)

    def dit_progress(self, step, total):
        """A whole-song render's diffusion steps, as generation progress of the stage "dit"."""
        self._progress("dit", step, total)

    def _progress(self, stage, current, total):
        with self.lock:
            now = time.monotonic()
            last = self._last_progress
            if last is not None and last[0] == stage and last[2] == total:
                if current == last[1]:
                    return
                reached = total is not None and current >= total
                if current > last[1] and not reached and now - last[3] < PROGRESS_INTERVAL_SECONDS:
                    return
            self._last_progress = (stage, current, total, now)
            self.emit("generation_progress", stage=stage, current=current, total=total)

    # audio

    def append(self, start, values, retained=False):
        import numpy as np

        values = np.ascontiguousarray(values, dtype="<f4")
        if values.ndim != 2 or values.shape[1] != 2:
            raise ValueError("PCM must be stereo frames")
        frames = len(values)
        if frames == 0:
            return
        with self.lock:
            with open(self.pcm, "ab") as handle:
                if handle.seek(0, os.SEEK_END) != start * BYTES_PER_FRAME:
                    raise ValueError("PCM append would overwrite the committed prefix")
                # Flushed to disk by the next checkpoint, not here.
                handle.write(values.data)
            self._created_audio = False
            # One reading of the clock for both events: the first sound is heard when its audio
            # arrives, and a second reading could put it after the song's last audio (a song
            # rendered whole is a single append).
            at = self.elapsed()
            self.emit("audio", start=start, end=start + frames, sample_rate=SAMPLE_RATE, retained=retained,
                      elapsed=at)
            if not retained and not self.first_pcm:
                self.first_pcm = True
                self.emit("first_pcm", samples=frames, elapsed=at)

    def committed_audio(self):
        """The committed frames as a read-only map (empty when none)."""
        import numpy as np

        self._check_audio_length()
        committed = self.timeline.committed
        if committed == 0:
            return np.zeros((0, 2), dtype=np.float32)
        return np.memmap(self.pcm, dtype="<f4", mode="r", shape=(committed, 2))

    def _check_audio_length(self):
        committed = self.timeline.committed
        if self._created_audio and committed > 0:
            # the empty file was made by this object, not by a run
            if os.path.getsize(self.pcm) == 0:
                self.pcm.unlink()
            raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), str(self.pcm))
        # A longer file holds audio that a run wrote after its last checkpoint
        # and before it was cut off (a killed service): that tail was never
        # committed, so the committed frames are still whole and readable. A
        # run that takes the checkpoint over cuts it back (`drop_uncommitted`).
        if os.path.getsize(self.pcm) < committed * BYTES_PER_FRAME:
            raise ValueError("stored PCM length does not match the saved cursor")

    def drop_uncommitted(self):
        """Cuts the audio file back to the committed frames, before a run appends at its cursor."""
        with self.lock:
            if self._created_audio:
                return
            size = self.timeline.committed * BYTES_PER_FRAME
            if os.path.getsize(self.pcm) > size:
                os.truncate(self.pcm, size)

    def _settle_first_packet(self, stored):
        """Published audio of the product model must have latents behind it."""
        import numpy as np

        timeline = self.timeline
        width = timeline.latent_width
        if stored is not None:
            timeline.first_packet_latent = np.asarray(stored, dtype=np.float32)
        if timeline.committed == 0 or len(timeline.latent) or not needs_latent(self.options):
            return
        first = stored if stored is not None and len(stored) else None
        scratch = self.directory / "window.npy"
        if first is None and scratch.exists():
            first = np.load(scratch, allow_pickle=False)
        frames = math.ceil(timeline.committed / SAMPLES_PER_FRAME)
        if first is None or first.ndim != 2 or first.shape[1] != width or len(first) < frames:
            raise ValueError("stored first-packet latent does not cover the published audio")
        timeline.first_packet_latent = np.array(first[:frames], dtype=np.float32)

    # recovery points

    def _arrays(self):
        import numpy as np

        timeline = self.timeline
        return {
            "latent": np.asarray(timeline.latent, dtype=np.float32),
            "pending": np.asarray(timeline.pending, dtype=np.float32),
            "first_packet_latent": np.asarray(timeline.first_packet_latent, dtype=np.float32),
        }

    def save(self):
        import numpy as np

        with self.lock:
            metadata = {
                "id": self.id,
                "options": self.options,
                "state": self.state,
                "status": self.status,
                "committed": self.timeline.committed,
                "retake": self.timeline.retake,
            }
            temporary = self.directory / "state.tmp.npz"
            with open(temporary, "wb") as handle:
                np.savez(handle, metadata=np.array(json.dumps(metadata, ensure_ascii=False)), **self._arrays())
            os.replace(temporary, self.directory / LEGACY_CHECKPOINT)

    def _take_checkpoint(self, path, extra=()):
        """Takes the state and timeline of a checkpoint archive; returns its
        metadata and those of the `extra` arrays that it holds."""
        import numpy as np

        with np.load(path, allow_pickle=False) as archive:
            metadata = json.loads(str(archive["metadata"][()]))
            self.state = metadata.get("state")
            timeline = self.timeline
            timeline.latent = archive["latent"]
            timeline.validate_latent()
            timeline.pending = np.asarray(archive["pending"], dtype=np.float32)
            first = archive["first_packet_latent"] if "first_packet_latent" in archive.files else None
            found = {name: archive[name] for name in extra if name in archive.files}
        timeline.committed = int(metadata.get("committed") or 0)
        timeline.retake = bool(metadata.get("retake"))
        self._settle_first_packet(first)
        self._check_audio_length()
        return metadata, found

    @staticmethod
    def saved_metadata(path):
        import numpy as np

        # An archive member is read only when asked for, so the arrays stay on disk.
        with np.load(path, allow_pickle=False) as archive:
            return json.loads(str(archive["metadata"][()]))

    @classmethod
    def restore(cls, root, id):
        """A plain session rebuilt from its `state.npz`."""
        path = version_file(root, id, LEGACY_CHECKPOINT)
        session = Session(root, Session.saved_metadata(path)["options"], id=id)
        metadata, _ = session._take_checkpoint(path)
        timeline = session.timeline
        status = metadata.get("status") or "created"
        session.status = "paused" if status == "running" else status
        log = session.directory / "events.jsonl"
        if log.exists():
            with open(log, encoding="utf-8") as handle:
                session.events = [json.loads(line) for line in handle if line.strip()]
        if session.events:
            session.started = time.monotonic() - float(session.events[-1].get("elapsed") or 0)
        session.first_pcm = timeline.committed > 0
        return session

    # retakes

    def new_branch(self, root, options):
        return Session(root, options)

    def _last_abc_text(self):
        for event in reversed(self.events):
            if event.get("event") == "abc":
                return event.get("text")
        return None

    def _emit_retained_plan(self, branch, state):
        branch.emit("plan", text=state.get("plan") or "")
        branch.emit("metadata", metadata=state.get("metadata") or {})

    def fork(self, root, seed, seconds):
        """Audio retake: a new version that keeps the audio before `seconds`."""
        with self.lock:
            state = self.state
            if not state or state.get("stage") != "music":
                raise ValueError("audio Retake requires a music-token generation cursor")
            committed = self.timeline.committed
            seconds = float(seconds)
            if not 0 <= seconds <= committed / SAMPLE_RATE:
                raise ValueError("cut is outside the committed audio")
            # The tolerance keeps a typed 3.28 s from landing a frame short.
            frame = math.floor(seconds * FRAME_RATE + 1e-9)
            frame -= frame % 2
            old = self.committed_audio()
            state = copy.deepcopy(state)
            first, last = state["music_id_range"]
            keep = 0
            if frame > 0:
                count = 0
                for index, token in enumerate(state["ids"]):
                    if first <= token <= last:
                        count += 1
                        if count == frame:
                            keep = index + 1
                            break
                else:
                    raise ValueError("cut is outside the retained music-token ID prefix")
            # Separators inside the kept prefix survive with their music ids.
            state["ids"] = state["ids"][:keep]
            state["music_tokens"] = state["music_tokens"][:frame]
            state.pop("lm_complete", None)
            timeline = self.timeline.fork(frame, old)
            branch = self.new_branch(root, retake_options(self.options, seed))
            branch.timeline = timeline
            branch.append(0, old[:frame * SAMPLES_PER_FRAME], retained=True)
            branch.state = state
            self._emit_retained_plan(branch, state)
            if state.get("abc"):
                branch.emit("abc", text=state["abc"])
                branch.emit("stage_end", stage="abc", reason="retained")
            branch.emit("fork", source=self.id, cut_frame=frame, seconds=frame / FRAME_RATE, seed=seed)
            branch.save()
            return branch

    def fork_score(self, root, seed, prefix):
        """Score retake: a new version that writes the score again after `prefix`."""
        with self.lock:
            state = self.state
            if not state or not state.get("condition") or not self.options.get("abc"):
                raise ValueError("ABC Retake requires an existing score")
            score = state.get("abc") or self._last_abc_text()
            if (not isinstance(prefix, str) or not prefix or not isinstance(score, str)
                    or not score.startswith(prefix) or not _score_boundary(score, prefix)):
                raise ValueError("The selected bars are not a complete prefix of the original score")
            state = copy.deepcopy(state)
            if (state.get("stage") != "abc" or state.get("lm_complete")) and "abc_prompt_ids" in state:
                state["prefix"] = list(state["abc_prompt_ids"])
                state["ids"] = list(state.get("abc_tokens") or [])
            state.pop("abc", None)
            state.pop("lm_complete", None)
            state["stage"] = "abc"
            state["music_tokens"] = []
            # The language model cuts its ids to exactly this text when it resumes.
            state["abc_cut"] = prefix
            branch = self.new_branch(root, retake_options(self.options, seed))
            branch.state = state
            self._emit_retained_plan(branch, state)
            branch.emit("fork", source=self.id, seed=seed)
            branch.save()
            return branch


class Computation(Session):
    """The session the service drives: events become execution facts."""

    def __init__(self, root, id, attempt, options, publish, elapsed=0.0):
        self.attempt = checked_id(attempt, "attempt")
        super().__init__(root, options, id=checked_id(id), elapsed=elapsed)
        self.publish = publish
        self.engine_seq = 0
        self.branch_spec = None
        self.finished = False
        self.checkpoint = version_file(root, self.id, f"compute-{self.attempt}.npz")
        self.cover_latent = None
        # Only the newest score event: the score retake reads it.
        self.last_abc = None

    def fact(self, kind, **fields):
        with self.lock:
            self.engine_seq += 1
            message = {"version": 1, "kind": kind, "job": self.id, "attempt": self.attempt,
                       "sequence": self.engine_seq, "elapsed": self.elapsed()}
            message.update(fields)
            self.publish(message)

    def emit(self, event, **fields):
        with self.lock:
            if event == "status":
                # The service derives every other state from the other facts.
                if fields.get("status") == "running":
                    self.fact("started", seed=fields.get("seed"))
                return None
            data = {"event": event, "elapsed": self.elapsed()}
            data.update(fields)
            if event == "abc":
                self.last_abc = data
            self.fact("progress", data=data)
            return data

    def _last_abc_text(self):
        return None if self.last_abc is None else self.last_abc.get("text")

    def save(self):
        import numpy as np

        with self.lock:
            metadata = {
                "version": 1,
                "id": self.id,
                "attempt": self.attempt,
                "options": self.options,
                "state": self.state,
                "committed": self.timeline.committed,
                "retake": self.timeline.retake,
                "first_pcm": self.first_pcm,
            }
            arrays = self._arrays()
            if self.cover_latent is not None and self.status != "complete":
                arrays["cover_latent"] = np.asarray(self.cover_latent)
            with files.replaced(self.checkpoint) as handle:
                np.savez(handle, metadata=np.array(json.dumps(metadata, ensure_ascii=False)), **arrays)
                # The audio reaches the disk before the checkpoint that records its length.
                _fsync(self.pcm, "r+b")
            self.fact("checkpoint", file=self.checkpoint.name, samples=self.timeline.committed, status=self.status)
            # A version can pause while the rest of its group still runs.
            if self.status in FINAL_STATUSES and not self.finished:
                self.finished = True
                self.fact("finished", outcome=self.status)

    def load(self, name):
        """Take over the recovery point `name` of this version's folder."""
        checked_name(name, "checkpoint name")
        with self.lock:
            if name == LEGACY_CHECKPOINT:
                if self._created_audio:
                    self.pcm.unlink()
                legacy = Session.restore(self.root, self.id)
                self.state = legacy.state
                self.timeline = legacy.timeline
                abc = legacy._last_abc_text()
                self.last_abc = None if abc is None else {"event": "abc", "text": abc}
                self.first_pcm = legacy.first_pcm
                self.started = legacy.started
                self._created_audio = False
                return self
            metadata, extra = self._take_checkpoint(self.directory / name, ("cover_latent",))
            if "cover_latent" in extra:
                self.cover_latent = extra["cover_latent"]
            timeline = self.timeline
            stored = metadata.get("first_pcm")
            self.first_pcm = bool(stored) if stored is not None else timeline.committed > 0
            return self

    def new_branch(self, root, options):
        if self.branch_spec is None:
            raise ValueError("A retake needs the new version's id and attempt")
        id, attempt = self.branch_spec
        return Computation(root, id, attempt, options, self.publish)
