"""The model worker: the one process the resident service starts and talks to.

It reads numbered JSON requests on standard input, one a line, and writes
replies and unsolicited facts on standard output, one a line; nothing else
ever reaches standard output. It loads the chosen model family, proves it
with a private warm-up song, publishes what it can do (the info document),
turns song requests into normalised assignments, runs the group the service
assigns and serves media work over the song files. The service owns every
song record and event log; the worker owns the models and the computation
files and reports each fact only after the write it describes.

Threads: the reading thread runs the quick operations inline (no later
request is read until one returns); PCM ranges run on a pool of one thread,
the other media work on a pool of two (exports, covers, uploads, checks and
scores one at a time under `media_lock`); an assignment runs on its own
execute thread and the model start-up on a bootstrap thread. `lock` guards
`executions`; every line written goes out whole under the protocol's one
write lock.
"""

import argparse
import copy
import fcntl
import functools
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from . import audio_output, backend, lora
from .host import encoding, hardware, logging_setup
from .host.logging_setup import get_logger
from .options import resolve_seed, sampling_defaults, validate_options
from .paths import checked_id, checked_name, version_folder
from .session import BYTES_PER_FRAME, FINAL_STATUSES, Computation, Session, new_id
from .timeline import FRAME_RATE, WINDOW_FRAMES

log = get_logger("engine")

PROTOCOL = 1
# One line, its line feed included.
MAX_LINE = 4 * 1024 * 1024
PARENT_WATCH_SECONDS = 0.25
WARMUP_PRESET = Path(__file__).resolve().parent / "data" / "warmup.json"
WARMUP_SEED = 831001
# The short first window and one full window; with a fixed window two full windows.
WARMUP_FRAMES = 768
WARMUP_FIXED_FRAMES = 1280
LM_WARMUP_SECONDS = 1.28
LEGACY_PAGE = 32
LORA_ERROR_CHARACTERS = 500

MEDIA_LOCKED = ("cover_check", "upload", "export", "cover", "score")
MEDIA_UNLOCKED = ("initialize", "profile")
BREVIX_ONLY = ("retake", "initialize", "profile", "profile_options", "profile_validate")
WEIGHT_BITS = (4, 8, 16)
# Launch options a benchmark process gets when the service gave them.
PROFILE_OPTIONS = ("models", "target", "drafter", "dit", "decoder", "backend", "audio_device", "ar_python",
                   "audio_python", "kv_cache_memory_bytes", "gpu_memory_utilization", "commands")
INVALID_ERRORS = (ValueError, KeyError, TypeError)
BENCHMARK_FAILED = "Benchmark process exited before finishing; check the service log"
RESTORE_FAILED = "Could not restore the resident models; check the service log"


# ---- protocol ---------------------------------------------------------------


class ProtocolEnd(Exception):
    """Input the worker cannot read on from: the exchange is over."""


def _error_text(error):
    return str(error) or type(error).__name__


def error_reply(number, error):
    kind = "invalid" if isinstance(error, INVALID_ERRORS) else "execution"
    return {"version": 1, "request": number, "error": _error_text(error), "error_type": kind}


class Protocol:
    """The private protocol stream: whole lines, checked, under one write lock."""

    def __init__(self, stream):
        self.stream = stream
        self.lock = threading.Lock()
        self._broken = False

    @staticmethod
    def line(message):
        # A space after every comma and colon; NaN and infinities are refused.
        text = json.dumps(message, ensure_ascii=False, allow_nan=False)
        data = text.encode("utf-8", "backslashreplace") + b"\n"
        if len(data) > MAX_LINE:
            raise ValueError("Engine message exceeds 4 MiB")
        return data

    def _write(self, data):
        with self.lock:
            try:
                self.stream.write(data)
                self.stream.flush()
            except (OSError, ValueError) as error:
                # The service is gone; the parent watch or the end of input ends us.
                if not self._broken:
                    self._broken = True
                    log.error("cannot write to the service: {}", error)

    def publish(self, message):
        """Write one fact; a message that cannot be sent fails its caller."""
        self._write(self.line(message))

    def fact(self, kind, **fields):
        message = {"version": 1, "kind": kind}
        message.update(fields)
        self.publish(message)

    def answer(self, number, produce):
        """Run `produce` and write its outcome as the reply to request `number`."""
        try:
            message = {"version": 1, "request": number, "result": produce()}
        except Exception as error:
            message = error_reply(number, error)
        try:
            data = self.line(message)
        except (ValueError, TypeError) as error:
            # too long, not finite or not JSON at all: the refusal is the reply
            data = self.line(error_reply(number, error))
        self._write(data)


def _request(line):
    """(number, op, data) of one request line; None for the shutdown line."""
    try:
        message = json.loads(line)
    except ValueError as error:
        raise ProtocolEnd(f"Engine request is not JSON: {error}") from None
    if not isinstance(message, dict):
        raise ProtocolEnd("Engine request is not a JSON object")
    version = message.get("version")
    if type(version) is not int or version != PROTOCOL:
        raise ProtocolEnd("Incompatible engine protocol")
    op = message.get("op")
    if op == "shutdown":
        return None
    number = message.get("request")
    if type(number) is not int or number < 0:
        raise ProtocolEnd("Engine request without a request number")
    return number, op, message.get("data", {})


def serve(stream, protocol, executor, media, playback):
    """Read requests until the shutdown line or the end of input; 0, or 1 for broken input."""
    while True:
        line = stream.readline(MAX_LINE + 1)
        if not line:
            log.info("the request stream ended")
            return 0
        if len(line) > MAX_LINE:
            log.error("Engine request exceeds 4 MiB")
            return 1
        if not line.strip():
            continue
        try:
            request = _request(line)
        except ProtocolEnd as error:
            log.error("{}", error)
            return 1
        if request is None:
            log.info("shutting down at the service's request")
            return 0
        number, op, data = request
        if op == "pcm":
            playback.submit(protocol.answer, number, functools.partial(executor.pcm, data))
        elif op in MEDIA_LOCKED:
            media.submit(protocol.answer, number, functools.partial(executor.media, op, data))
        elif op in MEDIA_UNLOCKED:
            media.submit(protocol.answer, number, functools.partial(executor.handle, op, data))
        else:
            protocol.answer(number, functools.partial(executor.handle, op, data))


# ---- helpers ----------------------------------------------------------------


def _fields(data):
    if not isinstance(data, dict):
        raise TypeError("data must be an object")
    return data


def _present(value):
    return value not in (None, "", False)


def _canonical(value):
    return json.dumps(value, sort_keys=True, separators=(", ", ": "), ensure_ascii=True)


def _digest(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def _width(precision):
    """The weight width a precision name stands for, else None."""
    if precision == "BF16":
        return 16
    if isinstance(precision, str) and precision.endswith("-bit") and precision[:-4].isdigit():
        return int(precision[:-4])
    return None


def _precision(bits):
    return "BF16" if bits == 16 else f"{bits}-bit"


def _discard(message):
    pass


def _preset():
    with open(WARMUP_PRESET, encoding="utf-8") as handle:
        return json.load(handle)


def _explicit_options(argv):
    """The long options that appear on the command line, as attribute names."""
    names = set()
    for token in argv:
        if token.startswith("--") and len(token) > 2:
            names.add(token[2:].split("=", 1)[0].replace("-", "_"))
    return names


# ---- the executor -----------------------------------------------------------


class Executor:
    """Models, the running assignment and the operations of the protocol."""

    def __init__(self, args, publish, argv=()):
        self.args = args
        self.publish = publish
        self.orv_dit = args.orv_dit
        self.orv_vae = args.orv_vae
        self.yue2 = args.yue2
        self.orv10 = args.orv10
        self.audiocpp = args.audiocpp
        self.whole_song = bool(self.orv_dit or self.yue2 or self.orv10 or self.audiocpp)
        # before the registry fills in its defaults: a benchmark gets only what was given
        self.launch_args = copy.copy(args)
        self.explicit = _explicit_options(argv)
        self.profile_cancel = None
        self.shutting_down = threading.Event()
        self.out = Path(args.out).absolute()
        self.root = self.out / "versions"
        self.root.mkdir(parents=True, exist_ok=True)
        self.pipeline = None
        self.executions = {}
        self.thread = None
        self.lock = threading.Lock()
        self.media_lock = threading.Lock()
        self.info_lock = threading.Lock()
        self.playback_gains = audio_output.PlaybackGains()
        self.warmup_started = time.monotonic()
        self.warmup_finished = None
        self.lora_info = None
        self._warmup_session = None
        # the last ready message of each model process, kept while a stage is stopped
        self.ready = {}
        self.info = {
            "readiness": "warming",
            "sampling_defaults": sampling_defaults(),
            "max_batch": 1,
            "mode": "live",
            "playback_gain": 1.0,
            "output_target_lufs": audio_output.TARGET_LUFS,
            "brevix_precision": None,
            "lm_backend": None,
            "audio_backend": None,
            "audio_device": None,
            "can_initialize": False,
            "dit_window_frames": WINDOW_FRAMES if args.fixed_window else None,
        }

    # info document

    def _set(self, **values):
        with self.info_lock:
            self.info.update(values)

    def readiness(self):
        with self.info_lock:
            return self.info["readiness"]

    def _restart_clock(self):
        self.warmup_started = time.monotonic()
        self.warmup_finished = None

    def _stop_clock(self):
        self.warmup_finished = time.monotonic()

    def document(self):
        with self.info_lock:
            return copy.deepcopy(self.info)

    def capabilities(self):
        info = self.document()
        finished = self.warmup_finished
        end = time.monotonic() if finished is None else finished
        info["warmup_seconds"] = round(end - self.warmup_started, 1)
        return info

    def _publish_capabilities(self):
        self.publish({"version": 1, "kind": "capabilities", "data": self.capabilities()})

    # operations

    def handle(self, op, data):
        if op in BREVIX_ONLY and self.whole_song:
            raise ValueError("This operation requires Brevix")
        handler = {
            "hello": self.hello,
            "normalize": self.normalize,
            "normalize_next": self.normalize_next,
            "start": self.start_assignment,
            "cancel": self.cancel_assignment,
            "validate": self.validate,
            "import": self.legacy_metadata,
            "retake": self.retake,
            "wake": self.wake,
            "initialize": self.initialize,
            "profile": self.profile,
            "profile_options": self.profile_options,
            "profile_validate": self.profile_validate,
        }.get(op) if isinstance(op, str) else None
        if handler is None:
            raise ValueError(f"Unknown engine operation: {op}")
        return handler(data)

    def hello(self, data):
        return {"protocol": PROTOCOL, "info": self.capabilities()}

    def pcm(self, data):
        return audio_output.pcm(self.root, _fields(data), self.playback_gains)

    def media(self, op, data):
        with self.media_lock:
            return audio_output.media_operation(op, _fields(data), self.root, self.playback_gains)

    # normalise

    def normalize(self, data):
        values = _fields(data)
        plan_only = values.get("music") is False and values.get("abc") is False
        if self.whole_song and (plan_only or _present(values.get("plan_caption"))
                                or _present(values.get("plan_caption_prompt"))):
            raise ValueError("Plan editing requires Brevix")
        if _present(values.get("reference_id")) and not self.orv_dit:
            raise ValueError("Direct source audio requires Orvane 1.5. Use a score for Brevix or YuE2")
        if self.whole_song:
            assignment = self._family_normalize(values)
        else:
            assignment = self._normalize_brevix(values)
        options = assignment["options"]
        options.pop("lora", None)
        adapter = self.document().get("lora")
        if adapter:
            options["lora"] = adapter
            assignment["model_revision"]["lora"] = adapter
            assignment["group_key"] = _digest(assignment["group_key"] + _canonical(adapter))
        return assignment

    def _normalize_brevix(self, values):
        from .lm import loop_config

        values = dict(values)
        values["fixed_window"] = bool(self.args.fixed_window)
        options = validate_options(values)
        info = self.document()
        depth = info.get("loop_depth")
        if depth is None and not self.args.commands:
            depth = loop_config.loop_depth()
        precision = info.get("brevix_precision")
        revision = {"precision": precision}
        if depth is not None:
            revision["loop_depth"] = depth
            options["loop_depth"] = depth
        if precision:
            options["brevix_precision"] = precision
        key = _digest(_canonical([options["sampling"], options["concurrency"], precision]))
        batch = values.get("batch")
        count = 1 if batch in (None, "") else int(batch)
        return {
            "options": options,
            "batch_count": count or 1,
            "schema": 1,
            "model_revision": revision,
            "group_key": key,
            "capacity": min(options["concurrency"], int(info.get("max_batch") or 1)),
        }

    def _family_normalize(self, values):
        if self.audiocpp:
            from .backend import audiocpp

            pipeline = self.pipeline
            if pipeline is not None and hasattr(pipeline, "normalize"):
                return pipeline.normalize(values)
            return audiocpp.normalize(values)
        if self.orv10:
            from .backend.orv10 import pipeline as orv10

            return orv10.normalize(values)
        if self.yue2:
            from .backend.yue2 import native

            return native.normalize(values)
        from .backend.orv15 import pipeline as orv15

        return orv15.normalize(values, self.args.orv_lm, self.orv_dit, self.root, self.orv_vae)

    def normalize_next(self, data):
        data = _fields(data)
        values = _fields(data["input"])
        seed = resolve_seed(values.get("seed"))
        # a given seed s gives s, s+1, …; a random one moves only when it collides
        if seed == data["first_seed"]:
            seed += int(data["index"])
        return self.normalize(dict(values, seed=seed))

    # assignments

    def start_assignment(self, data):
        jobs = _fields(data)["jobs"]
        if not isinstance(jobs, list) or not all(isinstance(job, dict) for job in jobs):
            raise TypeError("jobs must be a list of objects")
        if not jobs:
            raise ValueError("An assignment needs at least one song")
        with self.lock:
            if self.readiness() != "ready" or self.pipeline is None:
                raise ValueError("Models are not ready")
            if self.executions:
                raise ValueError("Executor already has an assignment")
            log.info("starting an assignment of {} song(s)", len(jobs))
            computations = []
            for job in jobs:
                computation = Computation(self.root, job["id"], job["attempt"], job["options"], self.publish,
                                          job.get("elapsed") or 0)
                if job.get("checkpoint"):
                    computation.load(job["checkpoint"])
                computations.append(computation)
            for computation, job in zip(computations, jobs):
                computation.cancelled.clear()
                if job.get("cancel"):
                    computation.request_cancel()
            self.executions = {computation.id: computation for computation in computations}
            thread = threading.Thread(target=self._execute, args=(computations,), name="execute", daemon=True)
            self.thread = thread
            thread.start()
        return {"accepted": True}

    def _execute(self, computations):
        try:
            log.info("assignment: {} song(s), seeds {}", len(computations),
                     ", ".join(str(c.options.get("seed")) for c in computations))
            if len(computations) > 1:
                self.pipeline.run_group(computations)
            else:
                self.pipeline.run(computations[0])
        except Exception as error:
            log.error("assignment failed: {}", error)
            for computation in computations:
                with computation.lock:
                    computation.status = "failed"
                    try:
                        computation.emit("error", message=_error_text(error))
                    except Exception as failure:
                        log.error("could not report the failure of song {}: {}", computation.id[:8], failure)
        finally:
            with self.lock:
                self.executions = {}
            for computation in computations:
                with computation.lock:
                    if not computation.finished:
                        computation.finished = True
                        status = computation.status
                        computation.fact("finished", outcome=status if status in FINAL_STATUSES else "failed")
            self.publish({"version": 1, "kind": "idle"})

    def cancel_assignment(self, data):
        data = _fields(data)
        with self.lock:
            running = self.executions.get(data.get("id"))
            if running is not None and getattr(running, "attempt", None) == data.get("attempt"):
                running.request_cancel()
        return {"accepted": True}

    def cancel_all(self):
        with self.lock:
            running = list(self.executions.values())
        for session in running:
            session.request_cancel()

    # song files

    def validate(self, data):
        data = _fields(data)
        song = checked_id(data["id"])
        folder = version_folder(self.root, song)
        try:
            if data.get("checkpoint"):
                if not folder.is_dir():
                    return {"missing": True}
                # restoring proves the checkpoint, the latent and the audio length
                computation = Computation(self.root, song, data["attempt"], data["options"], _discard,
                                          data.get("elapsed") or 0)
                computation.load(data["checkpoint"])
            elif _fields(data["options"]).get("upload"):
                size = os.path.getsize(folder / "audio.f32")
                if size != audio_output.frame_count(data, "samples") * BYTES_PER_FRAME:
                    raise ValueError("stored PCM length does not match the saved cursor")
            else:
                return {"missing": True}
        except FileNotFoundError:
            return {"missing": True}
        return {"missing": False}

    def legacy_metadata(self, data):
        after = _fields(data).get("after") or ""
        if not isinstance(after, str):
            raise TypeError("after must be a folder name")
        found = sorted(path for path in self.root.glob("*/state.npz") if path.parent.name > after)
        records = []
        for path in found[:LEGACY_PAGE]:
            try:
                header = Session.saved_metadata(path)
                updated = path.stat().st_mtime
            except Exception as error:
                log.warning("skipped the unreadable older song {}: {}", path.parent.name, error)
                continue
            if not isinstance(header, dict):
                continue
            header["state"] = None
            header["updated"] = updated
            records.append(header)
        following = found[LEGACY_PAGE - 1].parent.name if len(found) > LEGACY_PAGE else None
        return {"records": records, "next": following}

    def retake(self, data):
        data = _fields(data)
        spec = _fields(data["source"])
        branch_id = checked_id(data["id"])
        attempt = checked_id(data["attempt"], "attempt")
        seed = data["seed"]
        with self.lock:
            source = self.executions.get(spec["id"])
        if not isinstance(source, Computation):
            source = Computation(self.root, spec["id"], spec["attempt"], spec["options"], self.publish,
                                 spec.get("elapsed") or 0)
            if spec.get("checkpoint"):
                source.load(spec["checkpoint"])
        with source.lock:
            source.branch_spec = (branch_id, attempt)
            try:
                if "abc_prefix" in data:
                    branch = source.fork_score(self.root, seed, data["abc_prefix"])
                    if "music" in data:
                        with branch.lock:
                            branch.options["music"] = bool(data["music"])
                            branch.save()
                else:
                    branch = source.fork(self.root, seed, data["seconds"])
            finally:
                source.branch_spec = None
        return {"options": branch.options, "checkpoint": branch.checkpoint.name, "samples": branch.timeline.committed}

    # model start-up

    def start_bootstrap(self):
        thread = threading.Thread(target=self.bootstrap, name="bootstrap", daemon=True)
        self.thread = thread
        thread.start()

    def wake(self, data):
        with self.info_lock:
            if self.info["readiness"] != "cold":
                return {"accepted": True}
            self.info["readiness"] = "warming"
        self._restart_clock()
        self.start_bootstrap()
        return {"accepted": True}

    def _report_hardware(self):
        try:
            self.publish({"version": 1, "kind": "hardware", "data": hardware.detect()})
        except Exception as error:
            log.warning("could not report the hardware: {}", error)

    def _load_report(self, event):
        self.publish({"version": 1, "kind": event.get("event"), "data": event})

    def _model_key(self):
        if self.orv10:
            return "orvane-1.0"
        if self.yue2:
            return "yue2"
        if self.orv_dit:
            return "orvane-1.5"
        return "brevix"

    def bootstrap(self):
        """Load the chosen models, prove them and publish the info document."""
        threading.Thread(target=self._report_hardware, name="hardware", daemon=True).start()
        log.info("loading the models for the service")
        try:
            if self.audiocpp:
                self._bootstrap_audiocpp()
            else:
                self.lora_info = lora.configure(self.args.lora, self.args.lora_scale, self._model_key(),
                                                self.orv_dit)
                if self.whole_song:
                    self._bootstrap_whole_song()
                else:
                    self._bootstrap_brevix()
            with self.info_lock:
                self.info.pop("lora_error", None)
        except Exception as error:
            log.error("model warm-up failed: {}", error)
            values = {"readiness": "failed"}
            if self.args.lora:
                values["lora_error"] = _error_text(error)[:LORA_ERROR_CHARACTERS]
            self._set(**values)
        finally:
            with self.info_lock:
                if self.info["readiness"] == "ready" and self.lora_info:
                    self.info["lora"] = self.lora_info
                else:
                    self.info.pop("lora", None)
            if self.pipeline is not None and hasattr(self.pipeline, "warmup"):
                self.pipeline.warmup = False
            with self.lock:
                self.executions = {}
            self._stop_clock()
            self._publish_capabilities()
            session, self._warmup_session = self._warmup_session, None
            if session is not None:
                self._publish_warmup_metrics(session)

    def _bootstrap_brevix(self):
        from .pipeline import Pipeline

        args = self.args
        commands = backend.custom_commands(args.commands) if args.commands else backend.worker_commands(args)
        self.pipeline = Pipeline(commands, self.out / "logs", staged=args.staged, on_load=self._load_report,
                                 quiet=True)
        self.pipeline.warmup = True
        self._warmup_song()
        self._refresh_info()
        self._set(readiness="ready")
        info = self.document()
        log.info("models ready: {} language model on {} audio", info.get("lm_backend"), info.get("audio_backend"))

    def _warmup_song(self):
        fixed = bool(self.args.fixed_window)
        frames = WARMUP_FIXED_FRAMES if fixed else WARMUP_FRAMES
        values = dict(_preset(), abc=False, music=True, seed=WARMUP_SEED, duration=frames / FRAME_RATE)
        if fixed:
            values["fixed_window"] = True
        options = validate_options(values)
        folder = Path(tempfile.mkdtemp(prefix="warmup-", dir=self.out))
        try:
            session = Session(folder, options)
            self._warmup_session = session
            with self.lock:
                self.executions = {session.id: session}
            if self.shutting_down.is_set():
                session.request_cancel()
            self.pipeline.run(session)
            self._check_warmup(session, fixed)
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    @staticmethod
    def _check_warmup(session, fixed):
        expected = [(0, 768), (512, 1280)] if fixed else [(0, 256), (0, 768)]
        found = [(event.get("start"), event.get("end")) for event in session.events if event.get("event") == "decoder"]
        good = (len(found) == len(expected) and found[:-1] == expected[:-1]
                and found[-1][0] == expected[-1][0]
                and isinstance(found[-1][1], int) and found[-1][0] < found[-1][1] <= expected[-1][1])
        if good and session.status == "complete":
            return
        errors = [event.get("message") for event in session.events if event.get("event") == "error"]
        raise RuntimeError(f"warmup {session.status}, expected {expected}, got {errors[0] if errors else found}")

    def _publish_warmup_metrics(self, session):
        kinds = ("dit_condition", "dit", "decoder", "first_pcm", "error")
        self.publish({"version": 1, "kind": "warmup_metrics", "data": {
            "readiness": self.readiness(),
            "seconds": round(self.warmup_finished - self.warmup_started, 3),
            "seed": session.options.get("seed"),
            "fixed_window": bool(self.args.fixed_window),
            "stages": [event for event in session.events if event.get("event") in kinds],
        }})

    def _refresh_info(self):
        """Read what the model processes said of themselves into the info document."""
        pipeline = self.pipeline
        for name, key in (("lm", "lm"), ("audio", "dit")):
            worker = pipeline.workers.get(key)
            if worker is not None and worker.ready is not None:
                self.ready[name] = worker.ready
        lm_ready = self.ready.get("lm") or {}
        audio_ready = self.ready.get("audio") or {}
        values = {}
        lm_running = pipeline.workers.get("lm") is not None
        if lm_running and "weight_precision" in lm_ready:
            values["brevix_precision"] = lm_ready.get("weight_precision")
        elif pipeline.staged and pipeline.can_initialize:
            values["brevix_precision"] = _precision(self.args.bits or 4)
        elif "weight_precision" in lm_ready:
            values["brevix_precision"] = lm_ready.get("weight_precision")
        if "loop_depth" in lm_ready:
            values["loop_depth"] = lm_ready["loop_depth"]
        if lm_ready:
            values["lm_backend"] = lm_ready.get("backend")
        if audio_ready:
            values["audio_backend"] = audio_ready.get("backend")
            values["audio_device"] = audio_ready.get("device")
        values["max_batch"] = pipeline.max_batch
        values["can_initialize"] = pipeline.can_initialize
        if not self.args.commands:
            try:
                with open(Path(self.args.dit) / "config.json", encoding="utf-8") as handle:
                    values["dit_patch_size"] = json.load(handle)["patch_size"]
            except (OSError, KeyError, ValueError, TypeError) as error:
                # the service must stay reachable for a benchmark
                if self.readiness() not in ("warming", "failed"):
                    raise
                log.warning("no DiT patch size: {}", error)
        self._set(**values)

    def _bootstrap_audiocpp(self):
        if self.args.lora:
            raise ValueError("audio.cpp does not support local LoRA adapters")
        from .backend import audiocpp

        pipeline = audiocpp.Pipeline(self.args)
        self.pipeline = pipeline
        self._set(readiness="ready", model="audiocpp", audio_backend="audiocpp", audio_device=pipeline.device,
                  dit_window_frames=None, **pipeline.describe())

    def _bootstrap_whole_song(self):
        args = self.args
        mlx = args.backend == "mlx"
        values = {"dit_window_frames": None}
        if self.orv_dit:
            from .backend.orv15 import pipeline as family

            values.update(model=family.MODEL, orv_lm=args.orv_lm, orv_dit=self.orv_dit, orv_vae=self.orv_vae,
                          streaming=True)
            factory, extra = family.OrvPipeline, (self._load_report,)
        elif self.orv10:
            if mlx:
                from .backend.orv10 import mlx as family_mlx

                factory = family_mlx.Pipeline
            else:
                from .backend.orv10 import pipeline as family_torch

                factory = family_torch.Orv10Pipeline
            values.update(model="orvane-1.0", streaming=False)
            extra = ()
        else:
            if mlx:
                from .backend.yue2 import mlx as family_mlx

                factory = family_mlx.Pipeline
            else:
                from .backend.yue2 import native

                factory = native.NativePipeline
            values.update(model="yue2", streaming=False)
            extra = ()
        if mlx:
            from .backend.whole_song import MetalOwner

            pipeline = MetalOwner(factory, args, *extra)
            if not self.orv10:
                values["lm_precision"] = _precision(args.bits or 4)
        else:
            pipeline = factory(args, *extra)
        self.pipeline = pipeline
        values.update(staged=bool(getattr(pipeline, "staged", False)), audio_device=getattr(pipeline, "device", None),
                      lm_backend=getattr(pipeline, "backend", None), readiness="ready")
        self._set(**values)

    # precision change

    def initialize(self, data):
        data = _fields(data)
        with self.lock:
            if self.executions:
                raise ValueError("Pause or stop the current generation first")
            bits = data["weight_bits"]
            if isinstance(bits, bool) or not isinstance(bits, int) or bits not in WEIGHT_BITS:
                raise ValueError("Choose BF16, 8-bit or 4-bit")
            pipeline = self.pipeline
            if pipeline is None or not getattr(pipeline, "can_initialize", False):
                raise ValueError("This service cannot change the model precision")
            # no assignment starts while the language model is away
            self._set(readiness="warming")
        try:
            log.info("applying {}-bit MLX model weights", bits)
            self._restart_clock()
            old = pipeline.workers.pop("lm", None)
            previous = _width((old.ready or {}).get("weight_precision")) if old is not None else None
            previous = previous or self.args.bits or 4
            if old is not None:
                old.close()
            try:
                pipeline.workers["lm"] = self._warm_lm(bits)
                self.args.bits = bits
            except Exception as error:
                log.error("MLX model reload failed at {}-bit weights: {}; restoring {}-bit weights", bits, error,
                          previous)
                pipeline.workers["lm"] = self._warm_lm(previous)
                self.args.bits = previous
            self._refresh_info()
            self._set(readiness="ready")
            return self.document()
        except Exception:
            self._set(readiness="failed")
            raise
        finally:
            self._stop_clock()
            self._publish_capabilities()

    def _warm_lm(self, bits):
        worker = self.pipeline.open_lm(bits)
        folder = Path(tempfile.mkdtemp(prefix="lm-warmup-", dir=self.out))
        try:
            options = validate_options(dict(_preset(), abc=False, music=True, seed=WARMUP_SEED,
                                            duration=LM_WARMUP_SECONDS))
            worker.send({"options": options, "state": None, "cancel": str(folder / "cancel"), "job_id": new_id()})
            while True:
                message = worker.read()
                event = message.get("event")
                if event == "error" or "error" in message:
                    raise RuntimeError(message.get("message") or message.get("error") or "LM warmup failed")
                if event == "result":
                    if message.get("status") != "complete":
                        raise RuntimeError("LM warmup did not finish")
                    return worker
        except BaseException:
            worker.close()
            raise
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    # benchmarks

    def profile_options(self, data):
        from .profile import selection

        return selection.catalog(self.launch_args)

    def profile_validate(self, data):
        from .profile import selection

        return selection.validate(data, selection.catalog(self.launch_args))

    def _profile_command(self, marker, data):
        command = [sys.executable, "-m", "tunewick.profile", "--cancel", str(marker)]
        if data.get("selection") is not None:
            command += ["--selection", json.dumps(data["selection"], ensure_ascii=False)]
        if data.get("full"):
            command.append("--full")
        for name in PROFILE_OPTIONS:
            value = getattr(self.launch_args, name, None)
            if name in self.explicit and value is not None:
                command += ["--" + name.replace("_", "-"), str(value)]
        return command

    def profile(self, data):
        data = _fields(data)
        run = checked_name(data["id"], "benchmark run ID")
        thread = self.thread
        if thread is not None:
            thread.join()
        folder = self.out / "profiles" / run
        folder.mkdir(parents=True, exist_ok=True)
        marker = folder / "cancel"
        self.profile_cancel = marker
        was_ready = self.readiness() == "ready"
        previous = self.document()
        if self.pipeline is not None:
            self.pipeline.close()
            self.pipeline = None
        result = None
        try:
            command = self._profile_command(marker, data)
            log.info("benchmark {} starts", run)
            process = subprocess.Popen(command, stdout=subprocess.PIPE, text=True, encoding="utf-8",
                                       errors="backslashreplace", env=encoding.child_environment())
            with process.stdout:
                for line in process.stdout:
                    try:
                        message = json.loads(line)
                    except ValueError:
                        log.info("benchmark: {}", line.rstrip())
                        continue
                    if not isinstance(message, dict):
                        continue
                    if message.get("event") == "result":
                        result = message.get("data")
                    else:
                        self.publish({"version": 1, "kind": "profile", "id": run, "event": message.get("event"),
                                      "data": message.get("data")})
            status = process.wait()
            if status != 0 or result is None:
                log.error("benchmark {} ended with status {}", run, status)
                raise RuntimeError(BENCHMARK_FAILED)
        finally:
            self.profile_cancel = None
            if was_ready and not self.shutting_down.is_set():
                self._restore_after_benchmark(run, previous)
        if was_ready and self.readiness() != "ready":
            if not isinstance(result, dict):
                result = {"result": result}
            result["restore_error"] = RESTORE_FAILED
        return result

    def _restore_after_benchmark(self, run, previous):
        self.publish({"version": 1, "kind": "profile", "id": run, "event": "progress", "data": {"phase": "restore"}})
        if previous.get("lm_backend") == "mlx":
            width = _width(previous.get("brevix_precision"))
            if width is not None:
                self.args.bits = width
        self._set(readiness="warming")
        self._restart_clock()
        self.bootstrap()

    # end

    def close(self):
        self.cancel_all()
        thread = self.thread
        if thread is not None:
            thread.join()
        pipeline = self.pipeline
        self.pipeline = None
        if pipeline is not None:
            pipeline.close()


# ---- process ----------------------------------------------------------------


def parse_args(argv):
    parser = argparse.ArgumentParser(prog="python -m tunewick.engine",
                                     description="The model worker of the tunewick service.")
    backend.add_model_arguments(parser)
    family = parser.add_mutually_exclusive_group()
    family.add_argument("--audiocpp", metavar="RECIPE", help="run the audio.cpp engine with this recipe")
    family.add_argument("--orv10", action="store_true", help="run the Orvane 1.0 family")
    family.add_argument("--yue2", action="store_true", help="run the YuE2 family")
    family.add_argument("--orv-dit", choices=("turbo", "sft", "xl-turbo", "xl-sft"),
                        help="run the Orvane 1.5 family with this DiT")
    parser.add_argument("--orv-lm", choices=("4B", "0.6B"), default="4B", help="Orvane 1.5 language-model size")
    parser.add_argument("--orv-vae", choices=("official", "velkvae"), default="official", help="Orvane 1.5 VAE")
    parser.add_argument("--out", required=True, help="song library folder")
    parser.add_argument("--commands", help='JSON file {"lm": [argv...], "audio": [argv...]} of model processes')
    parser.add_argument("--lora", help="LoRA adapter file or folder")
    parser.add_argument("--lora-scale", type=float, default=1.0, help="adapter strength")
    parser.add_argument("--fixed-window", action="store_true", help="every DiT window has the full 768 frames")
    return parser.parse_args(argv)


def reserve_stdout():
    """The protocol's own copy of standard output; descriptor 1 then points at standard error."""
    sys.stdout.flush()
    stream = os.fdopen(os.dup(1), "wb")
    os.dup2(2, 1)
    # whatever a library or a child writes to standard output lands in the log
    sys.stdout = sys.stderr
    return stream


def take_engine_lock(out):
    """Held for the life of the process: an orphaned worker keeps a new one from loading models."""
    path = out / "engine.lock"
    handle = open(path, "a")
    try:
        fcntl.flock(handle.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        handle.close()
        raise RuntimeError(f"Another model executor is using the song library {out} ({path} is locked)") from None
    return handle


def supervisor_pid():
    value = os.environ.get("TUNEWICK_SUPERVISOR_PID")
    if value:
        try:
            return int(value)
        except ValueError:
            raise RuntimeError(f"TUNEWICK_SUPERVISOR_PID is not a process id: {value}") from None
    return os.getppid()


def _end_everything():
    # The service gave the worker a group of its own; only then is the group
    # ours to end. Run by hand inside a shell's group, end this process alone
    # (its model processes see their input close and exit).
    if os.getpgrp() == os.getpid():
        os.killpg(os.getpgrp(), signal.SIGTERM)
    else:
        os.kill(os.getpid(), signal.SIGTERM)


def watch_parent(supervisor):
    def watch():
        while True:
            time.sleep(PARENT_WATCH_SECONDS)
            if os.getppid() != supervisor:
                log.error("the service process {} is gone; ending the model processes", supervisor)
                _end_everything()
                return

    thread = threading.Thread(target=watch, name="parent-watch", daemon=True)
    thread.start()
    return thread


def main(argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    args = parse_args(argv)
    encoding.utf8_streams()
    logging_setup.configure("engine")
    protocol = Protocol(reserve_stdout())
    out = Path(args.out).absolute()
    try:
        out.mkdir(parents=True, exist_ok=True)
        lock = take_engine_lock(out)
        supervisor = supervisor_pid()
        if os.getppid() != supervisor:
            raise RuntimeError(f"The supervisor process {supervisor} exited before the model executor started")
    except (OSError, RuntimeError) as error:
        log.error("{}", error)
        return 1
    watch_parent(supervisor)
    executor = Executor(args, protocol.publish, argv)
    if os.environ.get("TUNEWICK_DEFER_MODELS") == "1":
        executor._set(readiness="cold")
    else:
        executor.start_bootstrap()
    media = ThreadPoolExecutor(2, thread_name_prefix="media")
    playback = ThreadPoolExecutor(1, thread_name_prefix="playback")
    code = 1
    try:
        code = serve(sys.stdin.buffer, protocol, executor, media, playback)
    finally:
        executor.shutting_down.set()
        marker = executor.profile_cancel
        if marker is not None:
            Path(marker).touch()
        executor.cancel_all()
        playback.shutdown(wait=True)
        media.shutdown(wait=True)
        executor.close()
        log.info("the model executor has ended")
        lock.close()
    return code


if __name__ == "__main__":
    sys.exit(main())
