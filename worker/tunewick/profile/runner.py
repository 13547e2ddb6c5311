"""One benchmark run: precision groups loaded once, suite songs measured per row.

`Benchmark.run` chooses the rows, sends the `plan` event and walks the rows
in precision groups (consecutive rows of one back end and width). A group
starts the real model processes through the song pipeline (`MeasuredPipeline`),
proves them with one warm-up song and then measures each of its rows: the
suite's songs in song groups of the row's concurrency, with a memory sampler
running, their audio exported as FLAC afterwards, outside the row's clock.
Every change goes out at once as one JSON line (`Events`); the process knows
nothing of the service that stores them.

A stop is the cancel marker file, the only word the service can send: the
watcher (`Cancellation`) checks it four times a second and cancels the
running songs, and the run tests it between every two units of work, so a
stop ends within the song that is running. Rows already measured keep their
results.

Threads: the main thread measures and sends `plan`, `row` and the phase
changes; the cancel watcher; one memory sampler at a time; while songs run,
a live publisher; the pipeline's own reader and render threads, from which
the load callback and the songs' events arrive. `Events.send` writes each
line whole under one lock.
"""

import json
import os
import shutil
import tempfile
import threading
import time
from pathlib import Path

from .. import audio_output, backend
from ..host import hardware
from ..host.logging_setup import get_logger
from ..pipeline import Pipeline
from . import matrix, suite
from .device import VISIBILITY, Unavailable, configuration, routes
from .memory import Sampler
from .metrics import Sample, failure, recommendations, summarize
from .selection import FIELDS, checked_selector

log = get_logger("profile")

CANCEL_CHECK_SECONDS = 0.25
LIVE_SECONDS = 0.35
LOG_TAIL_BYTES = 8192
REMOVE_ATTEMPTS = 10
REMOVE_WAIT_SECONDS = 0.5
# Variables a group changes besides its configuration's: building MLX commands sets the width.
GROUP_VARIABLES = ("TUNEWICK_WEIGHT_BITS",)
STOPPED = "Stopped by user"
NO_WARMUP_AUDIO = "Warmup produced no audio"


class Events:
    """The measurement events: one JSON object a line, written whole and flushed."""

    def __init__(self, stream):
        self.stream = stream
        self.lock = threading.Lock()

    def send(self, event, data):
        # NaN or an infinity in an event is a fault of this process, never a value to write
        line = json.dumps({"event": event, "data": data}, ensure_ascii=True, allow_nan=False)
        with self.lock:
            self.stream.write(line + "\n")
            self.stream.flush()


def remove_scratch(folder):
    """Delete a scratch folder; a file a model process still holds gets more tries, then it stays."""
    for attempt in range(REMOVE_ATTEMPTS):
        try:
            shutil.rmtree(folder)
            return True
        except FileNotFoundError:
            return True
        except OSError as error:
            if attempt + 1 == REMOVE_ATTEMPTS:
                log.warning("could not remove {}: {}", folder, error)
                return False
            time.sleep(REMOVE_WAIT_SECONDS)
    return False


class Cancellation:
    """Watches the cancel marker and cancels the registered songs once it exists."""

    def __init__(self, marker, interval=CANCEL_CHECK_SECONDS):
        self.marker = Path(marker)
        self.interval = interval
        self.lock = threading.Lock()
        self.songs = []
        self._stop = threading.Event()
        self._thread = None

    def stopped(self):
        return self.marker.exists()

    def start(self):
        self._thread = threading.Thread(target=self._watch, name="cancel-watch", daemon=True)
        self._thread.start()

    def close(self):
        self._stop.set()
        if self._thread is not None:
            self._thread.join()

    def _watch(self):
        while not self._stop.wait(self.interval):
            self.check()

    def check(self):
        with self.lock:
            if self.songs and self.stopped():
                for song in self.songs:
                    song.request_cancel()

    def register(self, songs):
        with self.lock:
            self.songs = list(songs)
        self.check()

    def clear(self):
        with self.lock:
            self.songs = []


class StageError(RuntimeError):
    """A failure of a model call, naming the audio model ("dit", "decoder") that failed."""

    def __init__(self, stage, error):
        super().__init__(str(error))
        self.profile_stage = stage
        self.error_type = type(error).__name__


class MeasuredPipeline(Pipeline):
    """The song pipeline with each failing audio call's model named as its failing stage."""

    def call_audio(self, name, request):
        try:
            return super().call_audio(name, request)
        except Exception as error:
            raise StageError(name, error) from error


class GroupFailure(RuntimeError):
    """Loading or warming a precision group failed at `stage`."""

    def __init__(self, stage, message, error_type=""):
        super().__init__(message)
        self.stage = stage
        self.error_type = error_type


def _log_files(logs, stage):
    names = {"lm_load": ("lm",), "warmup_ar": ("lm",), "ar": ("lm",),
             "audio_load": ("audio", "dit", "decoder"), "audio": ("audio", "dit", "decoder"),
             "dit": ("audio", "dit"), "decoder": ("audio", "decoder")}.get(stage)
    files = sorted(Path(logs).glob("*.log"))
    if names is None:
        return files
    return [path for path in files if path.stem in names]


def log_sizes(logs):
    return {path: path.stat().st_size for path in Path(logs).glob("*.log")}


def log_text(logs, stage, since=None):
    """What the stage's log files hold (after `since`'s sizes), at most the last 8 KiB of each."""
    parts = []
    for path in _log_files(logs, stage):
        try:
            with open(path, "rb") as handle:
                size = handle.seek(0, os.SEEK_END)
                start = max((since or {}).get(path, 0), size - LOG_TAIL_BYTES)
                handle.seek(start)
                parts.append(handle.read().decode("utf-8", errors="replace"))
        except OSError:
            continue
    return "\n".join(parts)


class _Environment:
    """Sets a group's variables and gives every changed one its previous value back."""

    def __init__(self, values):
        self.values = values
        self.saved = {}

    def __enter__(self):
        for name in list(self.values) + list(GROUP_VARIABLES):
            self.saved[name] = os.environ.get(name)
        os.environ.update(self.values)
        return self

    def __exit__(self, *exc):
        for name, value in self.saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value
        return False


def apply_selection(args, selection):
    """A custom run's back end for the launch's, and its device alone visible to the whole run."""
    if not isinstance(selection, dict) or not all(isinstance(selection.get(field), list) for field in FIELDS):
        raise ValueError("Expected profile selection")
    runtime, selector = checked_selector(selection)
    if selection.get("backend") not in (None, "configured"):
        args.backend = selection["backend"]
    if selector is None:
        return
    if runtime == "rocm":
        os.environ.pop("ROCR_VISIBLE_DEVICES", None)
    os.environ[VISIBILITY.get(runtime, "CUDA_VISIBLE_DEVICES")] = selector


class Benchmark:
    """One run over the chosen rows; `run` answers (run status, recommendations)."""

    def __init__(self, args, events, cancellation, scratch, default_suite, probe_factory, device_detect):
        self.args = args
        self.events = events
        self.cancel = cancellation
        self.scratch = Path(scratch)
        self.default_suite = default_suite
        self.probe_factory = probe_factory
        self.detect = device_detect
        self.rows = []
        self.oom = []
        self.device = None
        self.probe = None
        self.suite = None

    # events

    def change(self, row, **fields):
        row.update(fields)
        data = {"index": row["index"]}
        data.update(fields)
        self.events.send("row", data)

    def progress(self, data):
        self.events.send("progress", data)

    # the run

    def run(self, selection=None, full=False):
        if selection is not None:
            apply_selection(self.args, selection)
        self.suite = suite.for_selection(selection, default=self.default_suite)
        self.device = self.detect(self.args)
        self.probe = self.probe_factory(self.device)
        backends = routes(self.args, self.device)
        self.rows = matrix.choose(matrix.matrix(backends, self.device, self.args), selection, full, self.args,
                                  self.device)
        mode = "custom" if selection is not None else ("full" if full else "quick")
        self.events.send("plan", {"profile_mode": mode, "selection": selection, "device": self.device,
                                  "suite": self.suite, "recipe": suite.recipe(), "rows": self.rows})
        for group in matrix.precision_groups(self.rows):
            if self.cancel.stopped():
                break
            try:
                self.measure_precision(group)
            except Unavailable as error:
                for row in group:
                    if row["status"] == "pending":
                        self.change(row, status="unavailable", reason=str(error))
            except Exception as error:
                log.error("precision group of row {} failed: {}", group[0]["index"], error)
                for row in group:
                    if row["status"] in ("pending", "running"):
                        self.change(row, status="error", reason=str(error) or type(error).__name__)
        stopped = self.cancel.stopped()
        if stopped:
            for row in self.rows:
                if row["status"] in ("pending", "running"):
                    self.change(row, status="skipped", skip_kind="user_stop", reason=STOPPED)
        return self.status(stopped), recommendations(self.rows)

    def status(self, stopped):
        if stopped:
            return "stopped"
        if any(row["status"] in ("ok", "oom") or (row.get("summary") or {}).get("succeeded") for row in self.rows):
            return "complete"
        if any(row["status"] == "error" for row in self.rows):
            return "failed"
        return "unavailable"

    # a precision group

    def _eligible(self, group):
        eligible = []
        for row in group:
            reason = matrix.skip_reason(row, self.oom)
            if reason is None:
                eligible.append(row)
            elif row["status"] == "pending":
                self.change(row, status="skipped", reason=reason)
        return eligible

    def measure_precision(self, group):
        eligible = self._eligible(group)
        if not eligible:
            return
        first = eligible[0]
        adjusted, variables, metadata = configuration(self.args, self.device, first["backend"], first["bits"])
        folder = None
        with _Environment(variables):
            try:
                self.scratch.mkdir(parents=True, exist_ok=True)
                folder = Path(tempfile.mkdtemp(prefix="tmp", dir=self.scratch))
                (folder / "logs").mkdir()
                commands = backend.launch_commands(adjusted)[0]
                self._group(eligible, commands, metadata, folder)
            finally:
                if folder is not None:
                    remove_scratch(folder)

    def _group(self, eligible, commands, metadata, folder):
        first = eligible[0]
        logs = folder / "logs"
        self.progress({"index": first["index"], "phase": "load", "sample_ids": []})
        loading = _Loading(self, first["index"])
        details = dict(metadata)
        baseline = self.probe.gpu_mib()
        loading.begin()
        pipeline = None
        sampler = None
        stage = "lm_load"
        try:
            pipeline = MeasuredPipeline(commands, logs, on_load=loading.report, quiet=True)
            with Sampler(self.probe, pipeline, baseline=baseline) as sampler:
                ready = pipeline.workers["lm"].wait_ready()
                stage = "audio_load"
                audio = pipeline.workers["dit"].wait_ready()
                pipeline.workers["decoder"].wait_ready()
                details.update(load_seconds=round(time.monotonic() - loading.started, 3),
                               max_batch=pipeline.max_batch, lm=ready, audio=audio)
                if self.cancel.stopped():
                    return
                stage = "warmup"
                self.progress({"index": first["index"], "phase": "warmup", "sample_ids": []})
                warm = self._warmup(pipeline, folder, details)
            details["load_memory"] = sampler.report()
            if self.cancel.stopped():
                return
            self._check_warmup(warm)
            details["startup"] = loading.ready()
            self._rows(eligible, pipeline, details, folder)
        except Exception as error:
            if pipeline is None:
                # the commands did not start: the group's rows fail as one
                raise
            self._load_failed(eligible, error, stage, details, sampler, logs)
        finally:
            self.cancel.clear()
            if pipeline is not None:
                pipeline.close()

    def _warmup(self, pipeline, folder, details):
        song = Sample(folder, suite.warmup_options(), suite.WARMUP_KEY)
        self.cancel.register([song])
        started = time.monotonic()
        pipeline.warmup = True
        try:
            pipeline.run(song)
        finally:
            pipeline.warmup = False
            self.cancel.clear()
        details["warmup_seconds"] = round(time.monotonic() - started, 3)
        return song

    def _check_warmup(self, song):
        if song.status == "complete" and song.timeline.committed > 0:
            return
        failed = song.failed_stage()
        if failed is None:
            raise GroupFailure("warmup", NO_WARMUP_AUDIO)
        stage, message, error_type = failed
        stage = {None: "warmup", "ar": "warmup_ar"}.get(stage, stage)
        raise GroupFailure(stage, message or NO_WARMUP_AUDIO, error_type)

    def _load_failed(self, eligible, error, stage, details, sampler, logs):
        if isinstance(error, GroupFailure):
            stage, error_type = error.stage, error.error_type
        else:
            error_type = type(error).__name__
        memory = sampler.report() if sampler is not None else None
        details.setdefault("load_memory", memory)
        failed = next((row for row in eligible if row["status"] in ("running", "pending")), eligible[0])
        classified = failure(stage, str(error), error_type, log_text(logs, stage))
        log.error("row {} failed at {}: {}", failed["index"], stage, classified["reason"])
        self.change(failed, status=classified["status"], stage=classified["stage"], reason=classified["reason"],
                    evidence=classified["evidence"], configuration=details, memory=memory)
        if classified["status"] == "oom":
            self.oom.append((failed, stage))
        for row in eligible:
            if row is not failed and row["status"] == "pending":
                self.change(row, status="skipped",
                            reason=f"Configuration failed in group {failed['index'] + 1} ({stage})")

    # rows

    def _rows(self, eligible, pipeline, details, folder):
        for row in eligible:
            if self.cancel.stopped():
                return
            reason = matrix.skip_reason(row, self.oom)
            if reason is not None:
                self.change(row, status="skipped", reason=reason)
                continue
            if row["concurrency"] > pipeline.max_batch:
                self.change(row, status="unsupported",
                            reason=f"Worker supports AR concurrency ≤ {pipeline.max_batch}")
                continue
            self.change(row, status="running", configuration=details)
            try:
                self.measure_row(row, pipeline, details, folder)
            except Exception as error:
                log.error("measuring row {} failed: {}", row["index"], error)
                classified = failure("measurement", str(error), type(error).__name__)
                self.change(row, status=classified["status"], stage=classified["stage"],
                            reason=classified["reason"], evidence=classified["evidence"])

    def measure_row(self, row, pipeline, details, folder):
        songs_folder = Path(tempfile.mkdtemp(prefix="row", dir=folder))
        logs = folder / "logs"
        load_memory = details.get("load_memory") or {}
        samples, groups, kept = [], [], []
        sampler = Sampler(self.probe, pipeline, baseline=load_memory.get("baseline_device_used_mib"),
                          startup_peak=load_memory.get("peak_device_used_mib"))
        with sampler:
            origin = time.monotonic()
            suite_samples = self.suite["samples"]
            for start in range(0, len(suite_samples), row["concurrency"]):
                if self.cancel.stopped():
                    break
                part = suite_samples[start:start + row["concurrency"]]
                songs = [Sample(songs_folder, suite.song_options(sample, row["mode"], row["concurrency"]),
                                sample["id"]) for sample in part]
                before = log_sizes(logs)
                self.cancel.register(songs)
                self._sing(row, pipeline, songs, origin, sampler)
                groups.append(len(songs))
                for song in songs:
                    sample = song.result(origin)
                    if sample["status"] == "error":
                        sample.update(song.reclassify(log_text(logs, sample.get("stage"), before)))
                    samples.append(sample)
                    if sample["status"] == "ok":
                        kept.append((song, sample))
                self.change(row, samples=list(samples), groups=list(groups), memory=sampler.readings())
                if any(sample["status"] == "oom" and sample.get("stage") == "ar" for sample in samples):
                    self.oom.append((row, "ar"))
                    break
            wall = time.monotonic() - origin
        self._export(row, kept)
        self._finish(row, samples, groups, wall, sampler, origin)

    def _sing(self, row, pipeline, songs, origin, sampler):
        self.progress({"index": row["index"], "phase": "generate", "sample_ids": [song.key for song in songs]})
        publisher = _Publisher(self, row["index"], songs, origin, sampler)
        publisher.start()
        try:
            if len(songs) == 1:
                pipeline.run(songs[0])
            else:
                pipeline.run_group(songs)
        except Exception as error:
            for song in songs:
                if song.status not in ("complete", "failed", "paused"):
                    song.emit_error("ar", error)
        finally:
            publisher.stop()
            self.cancel.clear()

    def _export(self, row, kept):
        if not kept:
            return
        self.progress({"index": row["index"], "phase": "export", "sample_ids": [song.key for song, _ in kept]})
        for song, sample in kept:
            if self.cancel.stopped():
                return
            started = time.monotonic()
            try:
                audio_output.write_audio(song.committed_audio(), song.directory / "song.flac", "flac")
            except Exception as error:
                sample.update(failure("export", str(error), type(error).__name__))
                continue
            sample["export_seconds"] = round(time.monotonic() - started, 3)

    def _finish(self, row, samples, groups, wall, sampler, origin):
        summary = summarize(samples, wall)
        stopped = self.cancel.stopped()
        oom = next((sample for sample in samples if sample["status"] == "oom"), None)
        bad = next((sample for sample in samples if sample["status"] not in ("ok", "paused")), None)
        if stopped:
            status = "stopped"
        elif oom is not None or bad is not None:
            status = (oom or bad)["status"]
        else:
            good = sum(sample["status"] == "ok" for sample in samples)
            status = "ok" if good == len(self.suite["samples"]) else "error"
        reason = (oom or bad or {}).get("reason")
        if status == "ok":
            self._speedups(row, summary)
        memory = sampler.report()
        memory["by_stage"] = sampler.phase_peaks(samples, origin)
        self.change(row, status=status, reason=reason, samples=samples, summary=summary, memory=memory,
                    groups=groups)

    def _speedups(self, row, summary):
        if row["concurrency"] == 1:
            return
        single = next((other for other in self.rows if other is not row and other["status"] == "ok"
                       and other["concurrency"] == 1 and all(other[key] == row[key]
                                                             for key in ("backend", "bits", "mode"))), None)
        if single is None:
            return
        base = single.get("summary") or {}
        if base.get("ar_batch_seconds") and summary.get("ar_batch_seconds"):
            summary["ar_speedup"] = base["ar_batch_seconds"] / summary["ar_batch_seconds"]
        if base.get("ar_batch_tok_s") and summary.get("ar_batch_tok_s"):
            summary["ar_throughput_speedup"] = summary["ar_batch_tok_s"] / base["ar_batch_tok_s"]


class _Loading:
    """The startup document of a precision group, changed by the model processes' load reports."""

    def __init__(self, benchmark, index):
        self.benchmark = benchmark
        self.index = index
        self.lock = threading.Lock()
        self.started = time.monotonic()
        self.document = {"models_root": str(benchmark.args.models), "hardware": hardware.detect(),
                         "readiness": "loading", "models": [], "warmup": {}}

    def begin(self):
        self.started = time.monotonic()

    def report(self, message):
        with self.lock:
            document = self.document
            if message.get("event") == "model_warmup":
                document["readiness"] = "warming"
                document["warmup"][message.get("component")] = message
            else:
                key = (message.get("name"), message.get("backend"), message.get("path"))
                models = document["models"]
                for position, entry in enumerate(models):
                    if (entry.get("name"), entry.get("backend"), entry.get("path")) == key:
                        models[position] = message
                        break
                else:
                    models.append(message)
            phase = "warmup" if document["warmup"] else "load"
            data = {"index": self.index, "phase": phase, "startup": json.loads(json.dumps(document)),
                    "elapsed": round(time.monotonic() - self.started, 3)}
        self.benchmark.progress(data)

    def ready(self):
        with self.lock:
            self.document["readiness"] = "ready"
            self.document["seconds"] = round(time.monotonic() - self.started, 3)
            return json.loads(json.dumps(self.document))


class _Publisher:
    """Live readings of a running song group, every 0.35 s on a thread of its own."""

    def __init__(self, benchmark, index, songs, origin, sampler):
        self.benchmark = benchmark
        self.index = index
        self.songs = songs
        self.origin = origin
        self.sampler = sampler
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._publish, name="live", daemon=True)

    def start(self):
        self._thread.start()

    def stop(self):
        self._stop.set()
        self._thread.join()

    def _publish(self):
        while not self._stop.wait(LIVE_SECONDS):
            try:
                self.benchmark.progress({"index": self.index, "phase": "generate",
                                         "sample_ids": [song.key for song in self.songs],
                                         "live_samples": [song.live_sample(self.origin) for song in self.songs],
                                         "memory": self.sampler.live()})
            except Exception as error:
                # a live reading is for the eye only; the row's events carry the measurement
                log.warning("live progress: {}", error)
