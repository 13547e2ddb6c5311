"""What one benchmark song measured, a row's summary and the run's picks.

`Sample` is the song session of a benchmark: the pipeline runs it like any
song and its audio is appended to its file the normal way, but it keeps
only the timing events in memory and never writes an event log or a
checkpoint, since a benchmark always starts from its fixed input.
`Sample.result(origin)` turns those events into numbers: times on the
song's clock (seconds since its session was made) and spans of the language
model's stages on the row's clock, whose zero is `origin`. `summarize` folds a row's samples,
`recommendations` picks the best rows of a run, `failure` classifies an
error as out-of-memory or not.

Threading: the pipeline calls `emit` from its reader and render threads and
the live publisher calls `live_sample` from its own; both take the
session's lock, so a live sample never sees half an event.
"""

import re

from ..session import Session
from ..timeline import SAMPLE_RATE

STAGES = ("plan", "abc", "music")
WINDOW_EVENTS = ("dit", "decoder", "dit_condition")
# The only events a sample keeps; the score text and the token progress are dropped.
TIMING_EVENTS = ("stage_end", "dit", "decoder", "dit_condition", "audio", "first_pcm", "error", "warning",
                 "status", "retry")
WINDOW_KEYS = ("start", "end", "seconds", "elapsed", "ready_elapsed", "mlx_memory_mib", "nfe")
ENDED_STATUSES = ("complete", "failed", "paused")
REASON_CHARACTERS = 1500
EVIDENCE_CHARACTERS = 1000
NO_PCM = "Generation completed without playable PCM"

# Allocator failures of the frameworks and runtimes a model process may use.
OOM = re.compile("|".join((
    r"out of (?:device |gpu |system |host )?memory",
    r"OutOfMemory",
    r"bad_alloc",
    r"cannot allocate memory",
    r"insufficient memory",
    r"MemoryError",
    r"no available memory for the cache blocks",
    r"less than desired GPU memory utilization",
    r"failed to allocate (?:a |compute |backend )?buffer",
    r"VK_ERROR_OUT_OF_(?:DEVICE|HOST)_MEMORY",
    r"kIOGPUCommandBufferCallbackErrorOutOfMemory",
)), re.IGNORECASE)


def ratio(amount, seconds):
    """amount / seconds, or None unless seconds is positive."""
    if seconds is None or amount is None or not seconds > 0:
        return None
    return amount / seconds


def occupied(intervals):
    """Length of the union of (start, end) intervals."""
    total = 0.0
    reach = None
    for start, end in sorted(intervals):
        if reach is None or start > reach:
            total += end - start
            reach = end
        elif end > reach:
            total += end - reach
            reach = end
    return total


def median(values):
    values = sorted(values)
    if not values:
        return None
    middle = len(values) // 2
    if len(values) % 2:
        return values[middle]
    return (values[middle - 1] + values[middle]) / 2


def failure(stage, message, error_type="", diagnostics=""):
    """{status, stage, reason, evidence}: "oom" only on an allocator's word, never on a killed process alone."""
    lines = [line.strip() for line in (diagnostics or "").splitlines() if OOM.search(line)]
    evidence = lines[-1][:EVIDENCE_CHARACTERS] if lines else None
    message = message or ""
    error_type = error_type or ""
    oom = bool(OOM.search(message) or OOM.search(error_type) or evidence)
    return {"status": "oom" if oom else "error", "stage": stage,
            "reason": (message or error_type)[:REASON_CHARACTERS], "evidence": evidence}


def _round(value):
    return None if value is None else round(value, 3)


class Sample(Session):
    """One benchmark song: a session that keeps timing events in memory only."""

    def __init__(self, root, options, key):
        super().__init__(root, options)
        self.key = key
        self.live = None

    def emit(self, event, **fields):
        with self.lock:
            elapsed = self.elapsed()
            if event == "lm_progress":
                self._live_progress(fields, elapsed)
                return None
            if event not in TIMING_EVENTS:
                return None
            record = {"event": event, "elapsed": elapsed}
            record.update(fields)
            self.events.append(record)
            if event == "stage_end" and self.live is not None and self.live["stage"] == fields.get("stage"):
                self.live = None
            return record

    def save(self):
        # A benchmark song is never resumed: no checkpoint.
        pass

    def _live_progress(self, fields, elapsed):
        stage = fields.get("stage")
        tokens = int(fields.get("tokens") or 0)
        seconds = float(fields.get("seconds") or 0.0)
        live = self.live
        tok_s = None
        start = elapsed - seconds
        if live is not None and live["stage"] == stage and tokens >= live["tokens"]:
            delta = seconds - live["seconds"]
            tok_s = ratio(tokens - live["tokens"], delta)
            if delta > 0:
                start = live["start"]
        self.live = {"stage": stage, "tokens": tokens, "seconds": seconds, "start": round(start, 3), "tok_s": tok_s}

    # results

    def result(self, origin):
        with self.lock:
            sample = {
                "id": self.key,
                "seed": self.options.get("seed"),
                "target_seconds": self.options.get("duration"),
                "queue_seconds": round(self.started - origin, 3),
                "audio_seconds": self.timeline.committed / SAMPLE_RATE,
                "stages": {},
                "windows": [],
                "first_pcm_seconds": None,
                "playback_wait_seconds": 0.0,
                "warnings": [],
                "status": "ok" if self.status == "complete" else self.status,
            }
            playing_until = None
            for record in self.events:
                event = record["event"]
                if event == "stage_end":
                    self._stage(sample["stages"], record, origin)
                elif event in WINDOW_EVENTS:
                    window = {"event": event}
                    window.update((key, record[key]) for key in WINDOW_KEYS
                                  if key in record and not (event == "dit_condition" and key in ("start", "end")))
                    sample["windows"].append(window)
                elif event == "audio":
                    arrived = record["elapsed"]
                    if playing_until is not None and arrived > playing_until:
                        sample["playback_wait_seconds"] = round(sample["playback_wait_seconds"]
                                                                + arrived - playing_until, 3)
                    playing_until = max(arrived, playing_until or arrived) + (
                        (record["end"] - record["start"]) / SAMPLE_RATE)
                    sample["audio_complete_seconds"] = arrived
                elif event == "first_pcm":
                    sample["first_pcm_seconds"] = record["elapsed"]
                elif event == "status":
                    sample["generation_seconds"] = record["elapsed"]
                elif event == "error":
                    sample.update(failure(record.get("stage") or "unknown", record.get("message"),
                                          record.get("error_type") or ""))
                elif event == "warning":
                    sample["warnings"].append(record.get("message"))
            if sample["status"] == "ok" and self.timeline.committed == 0:
                sample.update(failure("audio", NO_PCM))
            return sample

    @staticmethod
    def _stage(stages, record, origin):
        entry = stages.setdefault(record.get("stage"), {"tokens": 0, "seconds": 0.0, "tok_s": None, "spans": []})
        tokens = int(record.get("tokens") or 0)
        entry["tokens"] += tokens
        entry["seconds"] = round(entry["seconds"] + float(record.get("seconds") or 0.0), 3)
        entry["tok_s"] = ratio(entry["tokens"], entry["seconds"])
        started, ended = record.get("started_at"), record.get("ended_at")
        if started is None or ended is None:
            return
        first_at = record.get("first_output_at")
        first_tokens = record.get("first_output_tokens")
        span = {"start": round(started - origin, 3), "end": round(ended - origin, 3), "reason": record.get("reason"),
                "first_output_seconds": None if first_at is None else round(first_at - started, 3),
                "first_output_tokens": first_tokens, "decode_tok_s": None}
        if first_at is not None:
            span["decode_tok_s"] = ratio(tokens - int(first_tokens or 0), ended - first_at)
        entry["spans"].append(span)

    def live_sample(self, origin):
        with self.lock:
            sample = self.result(origin)
            if self.status not in ENDED_STATUSES:
                sample.pop("generation_seconds", None)
            sample["live_stage"] = None if self.live is None else dict(self.live)
            sample["elapsed"] = self.elapsed()
            return sample

    def reclassify(self, diagnostics):
        """The failure again, with the log text of its stage: an allocator's line there makes it "oom"."""
        stage, message, error_type = self.failed_stage() or ("unknown", "", "")
        return failure(stage or "unknown", message, error_type, diagnostics)

    def emit_error(self, stage, error):
        """Record an error the pipeline could not record itself (its group never started)."""
        with self.lock:
            self.emit("error", message=str(error), stage=stage, error_type=type(error).__name__)
            self.status = "failed"

    def failed_stage(self):
        """(stage, message, error type) of the last error event, else None."""
        with self.lock:
            for record in reversed(self.events):
                if record["event"] == "error":
                    return record.get("stage"), record.get("message"), record.get("error_type") or ""
            return None


def _times(samples, key):
    return [sample[key] for sample in samples if sample.get(key) is not None]


def summarize(samples, wall_seconds):
    """The row's summary over its samples with status "ok"."""
    good = [sample for sample in samples if sample.get("status") == "ok"]
    audio = sum(sample["audio_seconds"] for sample in good)
    generation = _times(good, "generation_seconds")
    music_ends = [span["end"] for sample in good for span in sample["stages"].get("music", {}).get("spans", [])]
    ar_batch = max(music_ends) if music_ends else None
    tokens = sum(sample["stages"].get(stage, {}).get("tokens", 0) for sample in good for stage in STAGES)
    stages = {}
    for stage in STAGES:
        stage_tokens = sum(sample["stages"].get(stage, {}).get("tokens", 0) for sample in good)
        spans = [(span["start"], span["end"]) for sample in good
                 for span in sample["stages"].get(stage, {}).get("spans", [])]
        active = round(occupied(spans), 3)
        stages[stage] = {"tokens": stage_tokens, "active_seconds": active, "tok_s": ratio(stage_tokens, active)}

    def window_seconds(kind):
        return round(sum(float(window.get("seconds") or 0.0) for sample in good for window in sample["windows"]
                         if window["event"] == kind), 3)

    return {
        "succeeded": len(good),
        "attempted": len(samples),
        "wall_seconds": _round(wall_seconds),
        "audio_seconds": audio,
        "realtime": ratio(audio, wall_seconds) if good else None,
        "mean_seconds": sum(generation) / len(generation) if generation else None,
        "median_seconds": median(generation),
        "slowest_seconds": max(generation) if generation else None,
        "first_pcm_median": median(_times(good, "first_pcm_seconds")),
        "ar_batch_seconds": ar_batch,
        "ar_batch_tok_s": ratio(tokens, ar_batch),
        "stages": stages,
        "dit_seconds": window_seconds("dit"),
        "decoder_seconds": window_seconds("decoder"),
    }


def _best(rows, metric, largest=False):
    candidates = [row for row in rows if (row.get("summary") or {}).get(metric) is not None]
    if not candidates:
        return None
    # min and max keep the first of equal values: a tie goes to the row that comes first in the run
    pick = max if largest else min
    best = pick(candidates, key=lambda row: row["summary"][metric])
    return {"row": best["index"], "metric": metric, "value": best["summary"][metric]}


def recommendations(rows):
    good = [row for row in rows if row.get("status") == "ok"]
    single = [row for row in good if row.get("concurrency") == 1]
    highest = {}
    for row in good:
        key = " / ".join(str(row.get(name)) for name in ("backend", "precision", "mode"))
        highest[key] = max(highest.get(key, 0), row.get("concurrency") or 0)
    return {
        "single_song": _best(single, "median_seconds"),
        "first_audio": _best(single, "first_pcm_median"),
        "batch": _best(good, "realtime", largest=True),
        "max_ar_concurrency": highest,
    }
