"""The model worker: the one process the resident service starts and talks to.

It reads numbered JSON requests on standard input, one a line, and writes
replies and unsolicited facts on standard output, one a line; nothing else
ever reaches standard output. It loads the chosen model family, proves it
with a private warm-up song, publishes what it can do (the info document),
turns song requests into normalised assignments, runs the group the service
assigns and serves media work over the song files. The service owns every
song record and event log; the worker owns the models and the computation
files and reports each fact only after the write it describes.

This module holds the process (start-up checks, parent watch, shutdown
order) and the `Executor`, which owns the worker's shared state and the info
document and hands each operation to its part: `protocol` (framing and the
threads operations run on), `songs` (normalising, assignments, retakes),
`media` (PCM ranges, exports, covers, uploads, scores), `models` (start-up,
wake, precision change) and `benchmarks` (benchmark runs).

Threads: the reading thread runs the quick operations inline (no later
request is read until one returns); PCM ranges run on a pool of one thread,
the other media work on a pool of two; an assignment runs on its own
execute thread and the model start-up on a bootstrap thread. `lock` guards
`executions`; every line written goes out whole under the protocol's one
write lock.
"""

import argparse
import copy
import fcntl
import os
import signal
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from . import audio_output, backend
from .benchmarks import Benchmarks
from .host import encoding, logging_setup
from .host.logging_setup import get_logger
from .media import Media
from .models import Models
from .options import sampling_defaults
from .protocol import PROTOCOL, Protocol, read_requests
from .songs import Songs
from .timeline import WINDOW_FRAMES

log = get_logger("engine")

PARENT_WATCH_SECONDS = 0.25
BREVIX_ONLY = ("retake", "initialize", "profile", "profile_options", "profile_validate")


def _explicit_options(argv):
    """The long options that appear on the command line, as attribute names."""
    names = set()
    for token in argv:
        if token.startswith("--") and len(token) > 2:
            names.add(token[2:].split("=", 1)[0].replace("-", "_"))
    return names


class Executor:
    """The worker's shared state, its info document and the table of its operations."""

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
        self.shutting_down = threading.Event()
        self.out = Path(args.out).absolute()
        self.root = self.out / "versions"
        self.root.mkdir(parents=True, exist_ok=True)
        # the model pipeline, a whole-song adapter, the audio.cpp pipeline or None
        self.pipeline = None
        # version id -> computation of the running assignment (the warm-up song while warming)
        self.executions = {}
        # the last bootstrap or execute thread started
        self.thread = None
        self.lock = threading.Lock()
        self.info_lock = threading.Lock()
        self.warmup_started = time.monotonic()
        self.warmup_finished = None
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
        self.songs = Songs(self)
        self.media = Media(self.root)
        self.models = Models(self)
        self.benchmarks = Benchmarks(self)
        self._operations = {
            "hello": self.hello,
            "normalize": self.songs.normalize,
            "normalize_next": self.songs.normalize_next,
            "start": self.songs.start,
            "cancel": self.songs.cancel,
            "validate": self.songs.validate,
            "import": self.songs.legacy_metadata,
            "retake": self.songs.retake,
            "wake": self.models.wake,
            "initialize": self.models.initialize,
            "profile": self.benchmarks.profile,
            "profile_options": self.benchmarks.profile_options,
            "profile_validate": self.benchmarks.profile_validate,
        }

    # info document

    def set(self, **values):
        with self.info_lock:
            self.info.update(values)

    def readiness(self):
        with self.info_lock:
            return self.info["readiness"]

    def restart_clock(self):
        self.warmup_started = time.monotonic()
        self.warmup_finished = None

    def stop_clock(self):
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

    def publish_capabilities(self):
        self.publish({"version": 1, "kind": "capabilities", "data": self.capabilities()})

    # operations

    def handle(self, op, data):
        if op in BREVIX_ONLY and self.whole_song:
            raise ValueError("This operation requires Brevix")
        if op in Media.OPERATIONS:
            return self.media.handle(op, data)
        handler = self._operations.get(op) if isinstance(op, str) else None
        if handler is None:
            raise ValueError(f"Unknown engine operation: {op}")
        return handler(data)

    def hello(self, data):
        return {"protocol": PROTOCOL, "info": self.capabilities()}

    # end

    def end(self):
        """What leaving the reading loop starts: no new work, the running benchmark and songs told to stop."""
        self.shutting_down.set()
        marker = self.benchmarks.cancel
        if marker is not None:
            Path(marker).touch()
        self.songs.cancel_all()

    def close(self):
        self.songs.cancel_all()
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
        executor.set(readiness="cold")
    else:
        executor.models.start_bootstrap()
    media = ThreadPoolExecutor(2, thread_name_prefix="media")
    playback = ThreadPoolExecutor(1, thread_name_prefix="playback")
    code = 1
    try:
        code = read_requests(sys.stdin.buffer, protocol, executor.handle, media, playback)
    finally:
        executor.end()
        playback.shutdown(wait=True)
        media.shutdown(wait=True)
        executor.close()
        log.info("the model executor has ended")
        lock.close()
    return code


if __name__ == "__main__":
    sys.exit(main())
