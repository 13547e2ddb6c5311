"""Runs song versions through the resident language-model and audio processes.

The language-model process writes the plan, the optional score and the
music tokens; the audio process runs the DiT (music tokens to latents) and
the decoder (latents to 48 kHz stereo PCM). While the music tokens stream
in, each audio window is rendered as soon as its tokens exist, and every
accepted window is appended to the song's audio file before it is
announced. A small GPU can instead run the two in turns (staged mode) or
hold the language model while a window renders (low-VRAM mode).

Threading: `run` runs on the caller's thread; `run_group` adds one thread
per version and a router thread. The `audio` lock keeps one DiT or decoder
request in the audio process at a time across a group; session state,
timeline and audio file change only under the session's lock.
"""

# numpy is imported inside the functions that use it: every module of the
# package must import on a machine without the numeric libraries.

import math
import os
import queue
import threading
import time
from pathlib import Path


from .host.logging_setup import get_logger
from .process import MusicCounter, Worker
from .session import new_id
from .timeline import CODEC_TAIL, CONTEXT, FRAME_RATE, SAMPLE_RATE, SAMPLES_PER_FRAME, WINDOW_FRAMES

log = get_logger("pipeline")

MLX_LM_MODULE = "tunewick.backend.mlx.lm"
MLX_AUDIO_MODULE = "tunewick.backend.mlx.worker"


class _Song:
    """What one version's run needs to remember."""

    def __init__(self, session, alone):
        self.session = session
        self.alone = alone
        self.job_id = None
        # the language model still holds the version's job
        self.lm_holds = False
        self.condition_sent = None
        self.stage = "ar"


def _cancelled(session):
    return session.cancelled.is_set()


def _distinct(workers):
    seen = []
    for worker in workers:
        if all(worker is not other for other in seen):
            seen.append(worker)
    return seen


class Pipeline:
    """The resident model processes of the product's own model."""

    def __init__(self, commands, logs, staged=False, on_load=None, quiet=True):
        self.commands = {name: list(argv) for name, argv in commands.items()}
        self.logs = Path(logs)
        self.logs.mkdir(parents=True, exist_ok=True)
        self.can_initialize = MLX_LM_MODULE in self.commands.get("lm", [])
        self.staged = bool(staged)
        self.pause_lm = os.environ.get("TUNEWICK_LOW_VRAM") == "1"
        self.on_load = on_load
        self.quiet = quiet
        self.workers = {}
        self.audio = threading.Lock()
        self.warmup = False
        self.environment = {}
        try:
            self.start(*(("lm",) if self.staged else ("lm", "dit", "decoder")))
        except BaseException:
            self.close()
            raise

    # processes

    def _spawn(self, key):
        return Worker(self.commands[key], self.logs / f"{key}.log", self.on_load, self.quiet, key, self.environment)

    def _worker(self, name):
        worker = self.workers.get(name)
        if worker is None:
            raise RuntimeError(f"the {name} worker is not running")
        return worker

    def start(self, *names):
        for name in names:
            current = self.workers.get(name)
            if current is not None and not current.exited:
                continue
            if name in ("dit", "decoder") and name not in self.commands and "audio" in self.commands:
                log.info("starting the audio worker (DiT and decoder load together)")
                worker = self._spawn("audio")
                self.workers["dit"] = self.workers["decoder"] = worker
                continue
            if name not in self.commands:
                continue
            log.info("starting the {} worker (loading its models)", name)
            self.workers[name] = self._spawn(name)

    def restart_exited(self):
        """Start again every process that has exited, so one failed song does not fail the next."""
        exited = sorted(name for name, worker in self.workers.items() if worker.exited)
        if not exited:
            return
        log.warning("model worker(s) {} exited; starting them again", ", ".join(exited))
        for worker in _distinct(self.workers[name] for name in exited):
            worker.detach()
        for name in exited:
            del self.workers[name]
        self.start(*exited)

    def stop(self, *names):
        targets = _distinct(self.workers[name] for name in names if name in self.workers)
        if not targets:
            return
        log.info("stopping the {} worker(s) and unloading their models", ", ".join(n for n in names if n in self.workers))
        for worker in targets:
            worker.close()
            for name in [name for name, other in self.workers.items() if other is worker]:
                del self.workers[name]

    def take_stage(self, stage):
        if stage == "lm":
            log.info("handing the device to the language model")
            self.stop("dit", "decoder")
            self.start("lm")
        else:
            log.info("language model finished; handing the device to the DiT and decoder")
            self.stop("lm")
            self.start("dit", "decoder")

    def open_lm(self, bits):
        """A new language-model process at another weight width (the caller puts it in place)."""
        if not self.can_initialize:
            raise ValueError("This service cannot change the model precision")
        self.environment["TUNEWICK_WEIGHT_BITS"] = str(bits)
        if self.staged:
            self.stop("dit", "decoder")
        elif MLX_AUDIO_MODULE in self.commands.get("audio", []):
            current = self.workers.get("dit")
            ready = None if current is None or current.exited else current.wait_ready()
            if ready is None or ready.get("text_encoder_bits") != bits:
                # it drops its old encoder weights and cached conditions
                self.stop("dit", "decoder")
                self.start("dit", "decoder")
                self._worker("dit").wait_ready()
        log.info("loading the language model at {}-bit weights", bits)
        return self._spawn("lm")

    @property
    def max_batch(self):
        lm = self.workers.get("lm")
        if self.staged or lm is None or lm.ready is None:
            return 1
        return int(lm.ready.get("max_batch") or 1)

    def call_audio(self, name, request):
        message = dict(request)
        if self.warmup:
            message["_warmup"] = True
        with self.audio:
            return self._worker(name).call(message)

    def close(self):
        for worker in _distinct(self.workers.values()):
            try:
                worker.close()
            except Exception as error:
                log.error("could not close the {} worker: {}", worker.name, error)
        self.workers.clear()

    # one version

    def _job(self, session):
        job = {"options": session.options, "state": session.state, "cancel": str(session.cancel), "job_id": new_id()}
        if self.warmup:
            job["_warmup"] = True
        return job

    def run(self, session, packets=None):
        self._run(_Song(session, packets is None), packets)

    def _run(self, song, packets):
        session = song.session
        options = session.options
        messages = packets
        reader = None
        status = "failed"
        try:
            if song.alone:
                self.restart_exited()
            with session.lock:
                session.status = "running"
                session.emit("status", status="running", seed=options["seed"])
            log.info("song {} starts: seed {} | {}", session.id[:8], options["seed"], options["caption"][:80])
            state = session.state
            if song.alone and state and state.get("lm_complete"):
                if self.staged:
                    self.take_stage("audio")
                self._render_ready(song, closed=True)
                status = "paused" if _cancelled(session) else "complete"
            else:
                if song.alone:
                    if self.staged:
                        self.take_stage("lm")
                    lm = self._worker("lm")
                    job = self._job(session)
                    song.job_id = job["job_id"]
                    lm.send(job)
                    song.lm_holds = True
                    self._forward_cancel(session, song.job_id)
                    messages, reader = lm.stream()
                    if options.get("music", True) and not self.staged and "dit" in self.workers:
                        # the encoders' weights are paged in during the plan
                        self.call_audio("dit", {"prefetch_condition": True})
                else:
                    song.lm_holds = True
                if state and state.get("condition"):
                    self._prepare_condition(song, state["condition"])
                status = self._follow(song, messages)
        except Exception as error:
            status = "failed"
            log.error("song {} failed in {}: {}", session.id[:8], song.stage, error)
            fields = {"message": str(error)}
            if options.get("profile_timing"):
                invalid = isinstance(error, (ValueError, KeyError, TypeError))
                # a benchmark's pipeline names the audio model whose call failed
                stage = getattr(error, "profile_stage", None) or song.stage
                fields.update(stage=stage, error_type="invalid" if invalid else "execution")
            session.emit("error", **fields)
            if song.lm_holds:
                self._abandon(song, messages)
        finally:
            if reader is not None:
                reader.join()
            self._stop_forwarding(session)
            try:
                self._collect_condition(song)
            except Exception as error:
                session.emit("warning", message=f"DiT condition preparation: {error}")
            with session.lock:
                session.status = status
                committed = session.timeline.committed
                session.emit("status", status=status, samples=committed)
                session.save()
            log.info("song {} {}: {} samples ({:.1f} s of audio)", session.id[:8], status, committed,
                     committed / SAMPLE_RATE)

    def _follow(self, song, messages):
        """Handle the language model's messages for one version until its result."""
        session = song.session
        options = session.options
        while True:
            message = messages.get()
            if isinstance(message, BaseException):
                song.lm_holds = False
                raise message
            event = message.get("event")
            fields = {key: value for key, value in message.items() if key not in ("event", "job")}
            if event == "error":
                song.lm_holds = False
                raise RuntimeError(fields.get("message") or "the language model failed")
            if event == "checkpoint":
                with session.lock:
                    session.state = fields.get("state")
            elif event == "abc_prefix":
                session.emit("abc", text=fields.get("text"))
            elif event == "delta":
                self._delta(song, fields)
            elif event == "metadata":
                session.emit("metadata", **fields)
                metadata = fields.get("metadata") or {}
                condition = fields.get("condition") or {}
                log.info("plan: {} bpm, {}, {}, {} s", metadata.get("bpm"), metadata.get("keyscale"),
                         metadata.get("timesignature"), condition.get("duration_seconds"))
                self._prepare_condition(song, condition)
            elif event == "stage_end":
                log.info("language model {} stage ended: {} after {} tokens in {} s", fields.get("stage"),
                         fields.get("reason"), fields.get("tokens"), fields.get("seconds"))
                for name in ("first_music", "last_music"):
                    if f"{name}_at" in fields:
                        fields[f"{name}_elapsed"] = round(fields.pop(f"{name}_at") - session.started, 3)
                session.emit("stage_end", **fields)
            elif event == "lm_progress":
                seconds = fields.get("seconds") or 0
                if seconds:
                    log.info("{}: {:.1f} tokens/s", fields.get("stage"), (fields.get("tokens") or 0) / seconds)
                else:
                    log.info("{}: sampling starts", fields.get("stage"))
                session.emit("lm_progress", **fields)
            elif event == "result":
                song.lm_holds = False
                self._stop_forwarding(session)
                result = fields.get("status")
                if result == "complete":
                    self._music_progress(song, finished=True)
                    if self.staged and options.get("music", True) and not _cancelled(session):
                        session.emit("stage_handoff", stage="audio")
                        self.take_stage("audio")
                self._render_ready(song, closed=True)
                with session.lock:
                    count = len((session.state or {}).get("music_tokens") or [])
                log.info("language model {} ({} music tokens)", result, count)
                return "paused" if _cancelled(session) else result
            else:
                session.emit(event, **fields)

    def _delta(self, song, fields):
        session = song.session
        stage = fields.get("stage")
        with session.lock:
            state = session.state
            state["ids"].extend(fields.get("ids") or [])
            if stage == "music":
                state["music_tokens"].extend(fields.get("music_tokens") or [])
        if stage == "music":
            self._music_progress(song)
            if not _cancelled(session) and not self.staged:
                self._render_ready(song, closed=False)
                song.stage = "ar"
        elif stage == "plan":
            if "metadata" in fields:
                session.emit("metadata_preview", metadata=fields["metadata"])
        elif stage == "abc":
            session.emit("abc", text=fields.get("text"))

    def _music_progress(self, song, finished=False):
        session = song.session
        with session.lock:
            state = session.state or {}
            count = len(state.get("music_tokens") or [])
            if not count or session.timeline.committed > 0:
                return
            seconds = (state.get("condition") or {}).get("duration_seconds") or session.options.get("duration")
        target = math.floor(seconds * FRAME_RATE) if seconds else None
        first_window = WINDOW_FRAMES if session.options.get("fixed_window") else CONTEXT
        session.music_progress(count, target, first_window, finished)

    # cancels

    def _forward_cancel(self, session, job_id):
        lm = self.workers.get("lm")

        def send():
            try:
                lm.send({"control": "cancel", "job_id": job_id})
            except Exception:
                # the process has exited and the job with it
                pass

        with session.lock:
            session.on_cancel = send
            if _cancelled(session):
                send()

    def _stop_forwarding(self, session):
        with session.lock:
            session.on_cancel = None

    def _abandon(self, song, messages):
        """Free the language model of a failed version: cancel its job and drain its messages."""
        song.lm_holds = False
        lm = self.workers.get("lm")
        if lm is not None and song.job_id is not None:
            try:
                lm.send({"control": "cancel", "job_id": song.job_id})
            except Exception:
                return
        if messages is None:
            return
        while True:
            message = messages.get()
            if isinstance(message, BaseException) or message.get("event") in ("error", "result"):
                return

    # DiT condition

    def _prepare_condition(self, song, condition):
        session = song.session
        if (not session.options.get("music", True) or _cancelled(session) or self.staged
                or song.condition_sent is not None or not condition):
            return
        worker = self.workers.get("dit")
        if worker is None:
            return
        session.emit("dit_condition_start")
        message = {"prepare_condition": condition}
        if self.warmup:
            message["_warmup"] = True
        started = time.monotonic()
        if song.alone:
            # collected before the next DiT request, so nothing else reaches the process first
            worker.send(message)
            song.condition_sent = started
            return
        with self.audio:
            result = worker.call(message)
        self._condition_ready(song, result, time.monotonic() - started)

    def _collect_condition(self, song):
        if song.condition_sent is None:
            return
        song.condition_sent = None
        started = time.monotonic()
        with self.audio:
            result = self._worker("dit").receive()
        self._condition_ready(song, result, time.monotonic() - started)

    def _condition_ready(self, song, result, waited):
        session = song.session
        result = dict(result or {})
        finished_at = result.pop("finished_at", None)
        ready = None if finished_at is None else round(float(finished_at) - session.started, 3)
        session.emit("dit_condition", ready_elapsed=ready, wait_seconds=round(waited, 3), **result)
        log.info("DiT condition encoded in {:.2f} s (waited {:.2f} s)", float(result.get("seconds") or 0), waited)

    # audio

    def _render_ready(self, song, closed):
        session = song.session
        options = session.options
        if not options.get("music", True):
            return
        with session.lock:
            state = session.state
            if not state or not state.get("condition"):
                return
            timeline = session.timeline
            whole = options.get("streaming", True) is False and not len(timeline.latent) and not timeline.retake
            tokens = len(state.get("music_tokens") or [])
        if whole:
            if closed and tokens and not _cancelled(session):
                self._render_whole(song)
            return
        while not _cancelled(session):
            with session.lock:
                timeline = session.timeline
                window = timeline.next_window(len(session.state["music_tokens"]), closed)
                if window is None:
                    if closed:
                        begin, tail = timeline.finish()
                        session.append(begin, tail)
                    return
            self._collect_condition(song)
            if _cancelled(session):
                return
            lm = self.workers.get("lm")
            hold = self.pause_lm and not closed and lm is not None and song.lm_holds
            if hold:
                lm.send({"control": "pause"})
            try:
                self._render_window(song, window)
            finally:
                if hold:
                    # the model decodes several times faster than real time and catches up
                    lm.send({"control": "resume"})

    def _scratch(self, session):
        folder = session.directory
        return folder / "overlap.npy", folder / "window.npy", folder / "decoded.npy"

    def _dit_request(self, session, tokens, condition, reference, redo, out):
        options = session.options
        return {"music_tokens": tokens, "condition": condition, "seed": options["seed"], "reference": str(reference),
                "redo": redo, "out": str(out), "sampler": options.get("sampler"), "steps": options.get("steps"),
                "cfg_scale": options.get("cfg_scale")}

    def _render_window(self, song, window):
        import numpy as np

        session = song.session
        song.stage = "audio"
        seed = session.options["seed"]
        overlap_path, window_path, decoded_path = self._scratch(session)
        with session.lock:
            timeline = session.timeline
            reference = timeline.reference(window)
            tokens = list(session.state["music_tokens"][window.start:window.end])
            condition = session.state["condition"]
        np.save(overlap_path, reference)
        result = self.call_audio("dit", self._dit_request(session, tokens, condition, overlap_path, window.redo,
                                                          window_path)) or {}
        session.emit("dit", start=window.start, end=window.end, locked=window.locked, redo=window.redo, **result)
        log.info("DiT window {}-{}: {} frames, {} steps in {:.2f} s ({})", window.start, window.end,
                 result.get("frames"), result.get("steps"), float(result.get("seconds") or 0), result.get("sampler"))
        if _cancelled(session):
            return
        self._worker("decoder").wait_ready()
        first_seconds = None
        with session.lock:
            first_piece = (window.start == 0 and window.overlap == 0 and window.stable_pcm_end > 0
                           and timeline.committed == 0 and not len(timeline.pending))
        if first_piece:
            # the listener hears the first packet while the rest of the window decodes
            first = self.call_audio("decoder", {"latent": str(window_path), "seed": seed, "out": str(decoded_path),
                                                "first_piece": True}) or {}
            piece = np.load(decoded_path, allow_pickle=False)[:window.stable_pcm_end]
            with session.lock:
                if _cancelled(session):
                    return
                session.append(0, piece)
                latent = np.load(window_path, allow_pickle=False)
                timeline.first_packet_latent = np.array(latent[:math.ceil(len(piece) / SAMPLES_PER_FRAME)],
                                                        dtype=np.float32)
                timeline.committed = len(piece)
            first_seconds = float(first.get("seconds") or 0)
        with session.lock:
            pcm_start = timeline.committed - window.start * SAMPLES_PER_FRAME
        result = self.call_audio("decoder", {"latent": str(window_path), "seed": seed, "out": str(decoded_path),
                                             "pcm_start": pcm_start}) or {}
        if first_seconds is not None:
            result["seconds"] = float(result.get("seconds") or 0) + first_seconds
            result["first_piece_seconds"] = first_seconds
        session.emit("decoder", start=window.start, end=window.end, **result)
        log.info("decoder window {}-{}: {} samples in {:.2f} s", window.start, window.end, result.get("samples"),
                 float(result.get("seconds") or 0))
        if _cancelled(session):
            return
        tail = result.get("codec_tail")
        with session.lock:
            latent = np.load(window_path, allow_pickle=False)
            pcm = np.load(decoded_path, allow_pickle=False)
            begin, published = timeline.accept(window, latent, pcm, int(result.get("pcm_start") or 0),
                                               CODEC_TAIL if tail is None else int(tail))
            session.append(begin, published)

    def _render_whole(self, song):
        import numpy as np

        session = song.session
        self._collect_condition(song)
        song.stage = "audio"
        seed = session.options["seed"]
        overlap_path, window_path, decoded_path = self._scratch(session)
        with session.lock:
            timeline = session.timeline
            tokens = list(session.state["music_tokens"])
            condition = session.state["condition"]
        frames = len(tokens)
        np.save(overlap_path, np.zeros((0, timeline.latent_width), dtype=np.float32))
        log.info("whole-song DiT pass over {} frames starts", frames)
        request = self._dit_request(session, tokens, condition, overlap_path, 0, window_path)
        request["full_context"] = True
        result = self.call_audio("dit", request) or {}
        session.emit("dit", start=0, end=frames, locked=0, redo=0, **result)
        log.info("DiT window {}-{}: {} frames, {} steps in {:.2f} s ({})", 0, frames, result.get("frames"),
                 result.get("steps"), float(result.get("seconds") or 0), result.get("sampler"))
        if _cancelled(session):
            return
        result = self.call_audio("decoder", {"latent": str(window_path), "seed": seed, "out": str(decoded_path)}) or {}
        session.emit("decoder", start=0, end=frames, **result)
        log.info("whole-song decode: {} samples in {:.2f} s", result.get("samples"), float(result.get("seconds") or 0))
        if _cancelled(session):
            return
        with session.lock:
            timeline.latent = np.load(window_path, allow_pickle=False)
            timeline.validate_latent()
            pcm = np.load(decoded_path, allow_pickle=False)
            session.append(0, pcm)
            timeline.committed = len(pcm)

    # a group

    def run_group(self, sessions):
        """Run several new versions whose language-model stages decode together."""
        self.restart_exited()
        songs = [_Song(session, alone=False) for session in sessions]
        jobs = []
        for song in songs:
            job = self._job(song.session)
            song.job_id = job["job_id"]
            jobs.append(job)
        queues = [queue.Queue() for _ in songs]
        router = None
        try:
            lm = self._worker("lm")
            lm.send({"group": jobs})
        except Exception as error:
            for messages in queues:
                messages.put(error)
        else:
            for song in songs:
                self._forward_cancel(song.session, song.job_id)
            router = threading.Thread(target=self._route, args=(lm, queues), name="lm-router", daemon=True)
            router.start()
        threads = [threading.Thread(target=self._run, args=(song, messages), name=f"song-{index}", daemon=True)
                   for index, (song, messages) in enumerate(zip(songs, queues))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        if router is not None:
            router.join()
        for song in songs:
            self._stop_forwarding(song.session)

    @staticmethod
    def _route(lm, queues):
        waiting = set(range(len(queues)))
        counters = [MusicCounter() for _ in queues]
        try:
            while True:
                message = lm.read()
                event = message.get("event")
                if event == "group_end":
                    break
                index = message.get("job")
                if isinstance(index, int) and not isinstance(index, bool) and 0 <= index < len(queues):
                    counters[index].see(message)
                    queues[index].put(message)
                    if event in ("result", "error"):
                        waiting.discard(index)
                    continue
                # a failure before any version started
                for index in sorted(waiting):
                    queues[index].put(message)
                if event == "error":
                    waiting.clear()
            for index in sorted(waiting):
                queues[index].put(RuntimeError(f"Language model group ended without a result for job {index}"))
        except Exception as error:
            for index in sorted(waiting):
                queues[index].put(error)
