"""Model start-up of the worker: load, prove, reload at another width.

`Models.bootstrap` loads the chosen model family: for the product's own model
it starts the resident model processes, proves them with a private warm-up
song and reads what they said of themselves into the info document; the
whole-song families and the audio.cpp path build their adapter. `wake`
starts a deferred bootstrap; `initialize` reloads the language model at
another weight width and restores the old one when that fails. The
bootstrap runs on its own thread (`start_bootstrap`) or inline, as a
benchmark's restore runs it.
"""

import json
import shutil
import tempfile
import threading
from pathlib import Path

from . import backend, lora, optional
from .host import hardware
from .host.logging_setup import get_logger
from .options import validate_options
from .protocol import error_text, fields, system_error_number
from .session import Session, new_id
from .timeline import FRAME_RATE

log = get_logger("engine")

WARMUP_PRESET = Path(__file__).resolve().parent / "data" / "warmup.json"
WARMUP_SEED = 831001
# The short first window and one full window; with a fixed window two full windows.
WARMUP_FRAMES = 768
WARMUP_FIXED_FRAMES = 1280
LM_WARMUP_SECONDS = 1.28
LORA_ERROR_CHARACTERS = 500
WEIGHT_BITS = (4, 8, 16)


def width(precision):
    """The weight width a precision name stands for, else None."""
    if precision == "BF16":
        return 16
    if isinstance(precision, str) and precision.endswith("-bit") and precision[:-4].isdigit():
        return int(precision[:-4])
    return None


def precision(bits):
    return "BF16" if bits == 16 else f"{bits}-bit"


def _preset():
    with open(WARMUP_PRESET, encoding="utf-8") as handle:
        return json.load(handle)


class Models:
    def __init__(self, executor):
        self.executor = executor
        self.lora_info = None
        self._warmup_session = None
        # the last ready message of each model process, kept while a stage is stopped
        self.ready = {}
        # the audio process is the registry's, which loads the DiT folder of the launch options
        self.registry_audio = False

    # start-up

    def start_bootstrap(self):
        thread = threading.Thread(target=self.bootstrap, name="bootstrap", daemon=True)
        self.executor.thread = thread
        thread.start()

    def wake(self, data):
        executor = self.executor
        with executor.info_lock:
            if executor.info["readiness"] != "cold":
                return {"accepted": True}
            executor.info["readiness"] = "warming"
        executor.restart_clock()
        self.start_bootstrap()
        return {"accepted": True}

    def _report_hardware(self):
        try:
            self.executor.publish({"version": 1, "kind": "hardware", "data": hardware.detect()})
        except Exception as error:
            log.warning("could not report the hardware: {}", error)

    def load_report(self, event):
        self.executor.publish({"version": 1, "kind": event.get("event"), "data": event})

    def _model_key(self):
        executor = self.executor
        if executor.orv10:
            return "orvane-1.0"
        if executor.yue2:
            return "yue2"
        if executor.orv_dit:
            return "orvane-1.5"
        return "brevix"

    def bootstrap(self):
        """Load the chosen models, prove them and publish the info document."""
        executor = self.executor
        args = executor.args
        threading.Thread(target=self._report_hardware, name="hardware", daemon=True).start()
        log.info("loading the models for the service")
        try:
            if executor.audiocpp:
                self._bootstrap_audiocpp()
            else:
                self.lora_info = lora.configure(args.lora, args.lora_scale, self._model_key(), executor.orv_dit)
                if executor.whole_song:
                    self._bootstrap_whole_song()
                else:
                    self._bootstrap_brevix()
            with executor.info_lock:
                executor.info.pop("lora_error", None)
                executor.info.pop("warmup_errno", None)
        except Exception as error:
            # The client that started the service finds the reason in the
            # service log by this text; keep it as it is.
            log.error("Model warmup failed: {}", error)
            values = {"readiness": "failed"}
            if args.lora:
                values["lora_error"] = error_text(error)[:LORA_ERROR_CHARACTERS]
            executor.set(**values)
            # The service tells a full disk by the system's number, not by these words.
            code = system_error_number(error)
            with executor.info_lock:
                if code is None:
                    executor.info.pop("warmup_errno", None)
                else:
                    executor.info["warmup_errno"] = code
        finally:
            with executor.info_lock:
                if executor.info["readiness"] == "ready" and self.lora_info:
                    executor.info["lora"] = self.lora_info
                else:
                    executor.info.pop("lora", None)
            if executor.pipeline is not None and hasattr(executor.pipeline, "warmup"):
                executor.pipeline.warmup = False
            with executor.lock:
                executor.executions = {}
            executor.stop_clock()
            executor.publish_capabilities()
            session, self._warmup_session = self._warmup_session, None
            if session is not None:
                self._publish_warmup_metrics(session)

    def _bootstrap_brevix(self):
        from .pipeline import Pipeline

        executor = self.executor
        args = executor.args
        commands, self.registry_audio = backend.launch_commands(args)
        executor.pipeline = Pipeline(commands, executor.out / "logs", staged=args.staged,
                                     on_load=self.load_report, quiet=True)
        executor.pipeline.warmup = True
        self._warmup_song()
        self.refresh_info()
        executor.set(readiness="ready")
        info = executor.document()
        log.info("models ready: {} language model on {} audio", info.get("lm_backend"), info.get("audio_backend"))

    def _warmup_song(self):
        executor = self.executor
        fixed = bool(executor.args.fixed_window)
        frames = WARMUP_FIXED_FRAMES if fixed else WARMUP_FRAMES
        values = dict(_preset(), abc=False, music=True, seed=WARMUP_SEED, duration=frames / FRAME_RATE)
        if fixed:
            values["fixed_window"] = True
        options = validate_options(values)
        folder = Path(tempfile.mkdtemp(prefix="warmup-", dir=executor.out))
        try:
            session = Session(folder, options)
            self._warmup_session = session
            with executor.lock:
                executor.executions = {session.id: session}
            if executor.shutting_down.is_set():
                session.request_cancel()
            executor.pipeline.run(session)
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
        executor = self.executor
        kinds = ("dit_condition", "dit", "decoder", "first_pcm", "error")
        executor.publish({"version": 1, "kind": "warmup_metrics", "data": {
            "readiness": executor.readiness(),
            "seconds": round(executor.warmup_finished - executor.warmup_started, 3),
            "seed": session.options.get("seed"),
            "fixed_window": bool(executor.args.fixed_window),
            "stages": [event for event in session.events if event.get("event") in kinds],
        }})

    def refresh_info(self):
        """Read what the model processes said of themselves into the info document."""
        executor = self.executor
        args = executor.args
        pipeline = executor.pipeline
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
            values["brevix_precision"] = precision(args.bits or 4)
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
        if self.registry_audio:
            # the audio process loads the DiT folder: its patch size is the model's
            try:
                with open(Path(args.dit) / "config.json", encoding="utf-8") as handle:
                    values["dit_patch_size"] = json.load(handle)["patch_size"]
            except (OSError, KeyError, ValueError, TypeError) as error:
                # the service must stay reachable for a benchmark
                if executor.readiness() not in ("warming", "failed"):
                    raise
                log.warning("no DiT patch size: {}", error)
        executor.set(**values)

    def _bootstrap_audiocpp(self):
        executor = self.executor
        if executor.args.lora:
            raise ValueError("audio.cpp does not support local LoRA adapters")
        audiocpp = optional.family("audiocpp", "backend.audiocpp")
        pipeline = audiocpp.Pipeline(executor.args)
        executor.pipeline = pipeline
        executor.set(readiness="ready", model="audiocpp", audio_backend="audiocpp", audio_device=pipeline.device,
                     dit_window_frames=None, **pipeline.describe())

    def _bootstrap_whole_song(self):
        executor = self.executor
        args = executor.args
        mlx = args.backend == "mlx"
        values = {"dit_window_frames": None}
        if executor.orv_dit:
            family = optional.family("orvane-1.5", "backend.orv15.pipeline")
            values.update(model=family.MODEL, orv_lm=args.orv_lm, orv_dit=executor.orv_dit,
                          orv_vae=executor.orv_vae, streaming=True)
            factory, extra = family.OrvPipeline, (self.load_report,)
        elif executor.orv10:
            if mlx:
                factory = optional.family("orvane-1.0", "backend.orv10.mlx").Pipeline
            else:
                factory = optional.family("orvane-1.0", "backend.orv10.pipeline").Orv10Pipeline
            values.update(model="orvane-1.0", streaming=False)
            extra = ()
        else:
            if mlx:
                factory = optional.family("yue2", "backend.yue2.mlx").Pipeline
            else:
                factory = optional.family("yue2", "backend.yue2.pipeline").Yue2Pipeline
            values.update(model="yue2", streaming=False)
            extra = ()
        if mlx:
            from .backend.whole_song import MetalOwner

            pipeline = MetalOwner(factory, args, *extra)
            if not executor.orv10:
                values["lm_precision"] = precision(args.bits or 4)
        else:
            pipeline = factory(args, *extra)
        executor.pipeline = pipeline
        values.update(staged=bool(getattr(pipeline, "staged", False)), audio_device=getattr(pipeline, "device", None),
                      lm_backend=getattr(pipeline, "backend", None), readiness="ready")
        executor.set(**values)

    # precision change

    def initialize(self, data):
        executor = self.executor
        args = executor.args
        data = fields(data)
        with executor.lock:
            if executor.executions:
                raise ValueError("Pause or stop the current generation first")
            bits = data["weight_bits"]
            if isinstance(bits, bool) or not isinstance(bits, int) or bits not in WEIGHT_BITS:
                raise ValueError("Choose BF16, 8-bit or 4-bit")
            pipeline = executor.pipeline
            if pipeline is None or not getattr(pipeline, "can_initialize", False):
                raise ValueError("This service cannot change the model precision")
            # no assignment starts while the language model is away
            executor.set(readiness="warming")
        try:
            log.info("applying {}-bit MLX model weights", bits)
            executor.restart_clock()
            old = pipeline.workers.pop("lm", None)
            previous = width((old.ready or {}).get("weight_precision")) if old is not None else None
            previous = previous or args.bits or 4
            if old is not None:
                old.close()
            try:
                pipeline.workers["lm"] = self._warm_lm(bits)
                args.bits = bits
            except Exception as error:
                log.error("MLX model reload failed at {}-bit weights: {}; restoring {}-bit weights", bits, error,
                          previous)
                pipeline.workers["lm"] = self._warm_lm(previous)
                args.bits = previous
            self.refresh_info()
            executor.set(readiness="ready")
            return executor.document()
        except Exception:
            executor.set(readiness="failed")
            raise
        finally:
            executor.stop_clock()
            executor.publish_capabilities()

    def _warm_lm(self, bits):
        executor = self.executor
        worker = executor.pipeline.open_lm(bits)
        folder = Path(tempfile.mkdtemp(prefix="lm-warmup-", dir=executor.out))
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
