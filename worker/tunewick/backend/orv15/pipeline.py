"""The Orvane 1.5 whole-song adapter: options, the models, the codes of a song and its render.

`normalize` admits a request; `OrvPipeline` loads the language model and
the audio models (`load_lm`, `load_audio`; in staged mode one at a time)
and runs a song: `write_codes` plans the length when none is given, samples
duration x 5 codes (streamed songs render windows as the codes arrive,
see `streaming`) or takes them from a cover's source (`cover`), and saves
them with the song's state, so a paused song resumes without the language
model once its codes are complete; `render` then finishes the stream or
renders the whole song offline (`decode`). A turbo DiT runs with the turbo
correction of its latents after every step (`run_diffusion`). Both modes
publish with one loudness rule (`streaming.published`).

Threading: the adapter runs on the worker's executor thread; MLX runs move
to one thread of their own through the whole-song base.
"""

import gc
import time
from pathlib import Path
from types import SimpleNamespace

from ...host.loading import model_load, report_model_loads
from ...lm.conditions import INSTRUMENTAL, dit_language
from ..whole_song import Interrupted, WholeSong, assignment, audio_options
from . import audio, cover, lm
from .diffusion import audio_conditions, check_pcm, cover_prompts, run_diffusion, turbo_correction
from .streaming import FRAME_RATE, OrvStream, published

# shared with the MLX variant and the benchmark through this module
__all__ = ["MODEL", "OrvPipeline", "audio_conditions", "check_pcm", "cover_prompts", "decode", "normalize",
           "run_diffusion", "turbo_correction"]

MODEL = audio.MODEL
DEFAULT_DIT = "xl-sft"
MIN_SECONDS, MAX_SECONDS = 10, 600
FIRST_WINDOW_CODES = 70
MUSIC_SAMPLING = {"music": {"temperature": 0.85, "top_p": 0.9, "top_k": 0, "penalty": 1.0, "window": 0}}
MLX_CACHE_BYTES = 2 * 2 ** 30


def setup_hint(lm_size, dit, vae, models):
    return (f"Prepare Orvane 1.5 with tunewick setup --model {MODEL} --orv-lm {lm_size} --orv-dit {dit} "
            f"--orv-vae {vae} --models \"{models}\"")


def beats_per_bar(timesignature):
    """The number before "/" of a time signature, a whole number from 1 to 32."""
    text = str(timesignature).split("/", 1)[0].strip()
    try:
        beats = float(text)
    except ValueError:
        beats = 0.0
    # the range first: int() of an infinity or NaN raises its own error instead of this refusal
    if not 1 <= beats <= 32 or not beats.is_integer():
        raise ValueError("Invalid beats per bar")
    return int(beats)


def normalize(values, lm_size, dit, root, vae="official"):
    """The whole-song assignment of one request."""
    values = dict(values)
    source_seconds = None
    reference = values.get("reference_id")
    if reference not in (None, ""):
        source_seconds = cover.source_seconds(cover.source_path(root, reference))
        if values.get("duration") in (None, "", -1):
            values["duration"] = source_seconds
    options = audio_options(values, MIN_SECONDS, MAX_SECONDS, streaming=bool(values.get("streaming", False)))
    if source_seconds is not None:
        if options.get("duration") is not None and options["duration"] > source_seconds:
            raise ValueError("Cover duration exceeds the reference song")
        options.update(reference_id=reference, cover_noise_strength=cover.NOISE_STRENGTH)
        if values.get("reference_checkpoint"):
            options["reference_checkpoint"] = values["reference_checkpoint"]
    params = audio.sampling_params(dit.endswith("turbo"))
    options.update(steps=params["steps"], cfg_scale=params["guidance"], sampler="flow_match_euler")
    if options.get("timesignature") not in (None, ""):
        beats_per_bar(options["timesignature"])
    options["sampling"] = MUSIC_SAMPLING
    return assignment(options, values.get("batch"), model=MODEL, orv_lm=lm_size, orv_dit=dit, orv_vae=vae)


def decode(pipe, params, data, seed, cancelled, progress):
    """The whole song's PCM [samples, 2] from a finished code state."""
    import numpy as np
    import torch

    lm.validate(data)
    if lm.is_cancelled(cancelled):
        raise Interrupted()
    generator = torch.Generator("cpu").manual_seed(int(seed))
    duration = int(data["metadata"]["duration"])
    latents = timesteps = None
    if data.get("cover_noise_strength"):
        points = cover.schedule(params, data["cover_noise_strength"])
        noise = pipe.prepare_latents(1, duration * FRAME_RATE, pipe.transformer.dtype, pipe.device, generator)
        latents = cover.initial_state(noise, data["source_latent"], points[0])
        timesteps = points[:-1]
    audios = run_diffusion(pipe, params, audio_conditions(data), generator, latents, timesteps, cancelled, progress)
    pcm = check_pcm(np.ascontiguousarray(np.asarray(audios[0], dtype=np.float32).T), duration)
    return published(pcm)


# the adapter


class _Codes(lm.MusicTokens):
    """The code request's streamer: each code goes on to the song's stream and its progress."""

    def __init__(self, prompt, allowed, session, stream, total):
        super().__init__(prompt, allowed)
        self.session, self.stream, self.total = session, stream, total

    def on_codes(self, codes):
        if self.stream is not None:
            for code in codes:
                self.stream.push(code)
        self.session.music_progress(len(self.ids), self.total, FIRST_WINDOW_CODES)


class OrvPipeline(WholeSong):
    can_initialize = False

    def __init__(self, args, on_load):
        from ...host import accelerator

        self.args, self.on_load = args, on_load
        self.mlx = args.backend == "mlx"
        if self.mlx:
            import mlx.core as mx

            mx.set_cache_limit(MLX_CACHE_BYTES)
            from ..mlx import device_name

            self.backend, self.device, self.lm_device = "mlx", device_name(), None
            self.bits = args.bits or 4
        else:
            accelerator.enable_gpu_compatibility()
            from ..pytorch.devices import select_device

            # names, not device objects: the info document is JSON
            self.device = str(select_device(args.audio_device))
            self.lm_device = args.lm_device or self.device
            self.backend = args.lm_backend or "transformers"
        self.models = Path(args.models)
        self.root = self.models / "orv15"
        self.lm_size, self.dit, self.vae = args.orv_lm, args.orv_dit, args.orv_vae or "official"
        self.lm_folder = self.root / f"orvane-5Hz-lm-{self.lm_size}"
        self.staged = bool(args.staged)
        self.model = self.pipe = self.params = None
        self.tokenizer = lm.load_tokenizer(self.lm_folder)
        self.allowed = lm.audio_ids(self.tokenizer)
        if self.staged:
            if self.backend == "vllm":
                raise ValueError("Staged generation requires Transformers")
            self.params = self._recipe()
            if args.lora:
                # the adapter must fit these weights before the first song needs them
                self.load_audio()
                self._drop_audio()
        else:
            self.load_lm()
            self.load_audio()

    # models

    def _recipe(self):
        try:
            return audio.recipe(self.root, self.dit)
        except audio.MissingRelease:
            raise ValueError(setup_hint(self.lm_size, self.dit, self.vae, self.models)) from None

    def load_lm(self):
        with report_model_loads(self.on_load, self.backend), model_load("Language model", self.lm_folder):
            if self.backend == "mlx":
                from ..mlx.weights import Qwen

                self.model = Qwen(self.lm_folder, self.bits)
            elif self.backend == "vllm":
                args = self.args
                options = SimpleNamespace(lm_device=self.lm_device, kv_cache_memory_bytes=args.kv_cache_memory_bytes,
                                          gpu_memory_utilization=args.gpu_memory_utilization)
                self.model = lm.load_vllm(self.lm_folder, lm.CONTEXT, options)
            else:
                self.model = lm.load_lm(self.lm_folder, self.lm_device)

    def load_audio(self):
        folder = self.root
        with report_model_loads(self.on_load, "mlx" if self.mlx else "pytorch"), model_load("DiT + decoder", folder):
            try:
                if self.mlx:
                    from ... import optional

                    family = optional.part("backend.orv15.mlx", "The Orvane 1.5 MLX audio models")
                    self.pipe = family.Audio(self.root, self.dit, self.staged, self.vae)
                    self.params = self.pipe.params
                else:
                    self.pipe, self.params = audio.load_audio(self.root, self.dit, self.device, self.vae)
                    self.pipe.set_progress_bar_config(disable=True)
            except audio.MissingRelease:
                raise ValueError(setup_hint(self.lm_size, self.dit, self.vae, self.models)) from None

    def _drop_lm(self):
        self.model = None
        self._collect()

    def _drop_audio(self):
        self.pipe = None
        self._collect()

    def _collect(self):
        gc.collect()
        if self.mlx:
            import mlx.core as mx

            mx.clear_cache()
            return
        import torch

        if torch.cuda.is_available():
            torch.cuda.empty_cache()

    def close(self):
        self.model = self.pipe = None
        self._collect()

    # a song

    def _metadata(self, session):
        options = session.options
        lyrics = options.get("lyrics") or "[Instrumental]"
        language = dit_language(options.get("language"), lyrics)
        metadata = {"caption": options.get("caption", ""), "duration": options.get("duration"),
                    "language": "unknown" if language == INSTRUMENTAL else language}
        for key in ("bpm", "keyscale"):
            if options.get(key) not in (None, ""):
                metadata[key] = options[key]
        if options.get("timesignature") not in (None, ""):
            metadata["timesignature"] = beats_per_bar(options["timesignature"])
        return metadata, lyrics

    def _duration(self, session, metadata, lyrics):
        saved = (session.state or {}).get("metadata") or {}
        if isinstance(saved.get("duration"), int):
            return saved["duration"]
        if self.model is None:
            self.load_lm()
        return lm.plan_duration(self.tokenizer, self.model, self.backend, metadata, lyrics,
                                session.options.get("max_duration"), session.cancelled)

    def _stream(self, session, state):
        total = int(state["metadata"]["duration"]) * lm.RATE
        data = cover.decode_request(session) if session.options.get("cover_noise_strength") else dict(state)
        if self.mlx:
            renderer = self.pipe.decoder_class(self.pipe, self.params, data, session.options["seed"],
                                               session.cancelled, session.dit_progress)
        else:
            from .streaming import Decoder

            renderer = Decoder(self.pipe, self.params, data, session.options["seed"], session.cancelled,
                               session.dit_progress)
        prefix = state.get("stream_prefix") or []
        if not isinstance(prefix, list) or len(prefix) > total:
            raise ValueError("Cannot resume because the LM changed the saved music prefix")
        return OrvStream(session, total, prefix, renderer)

    def write_codes(self, session):
        options = session.options
        metadata, lyrics = self._metadata(session)
        if metadata["duration"] is None:
            metadata["duration"] = self._duration(session, metadata, lyrics)
        session.emit("metadata", metadata=metadata)
        prefix = (session.state or {}).get("stream_prefix") or []
        state = {"format": lm.FORMAT, "metadata": metadata, "lyrics": lyrics}
        if prefix:
            state["stream_prefix"] = list(prefix)
        started = time.monotonic()
        if options.get("cover_noise_strength"):
            if self.pipe is None:
                self.load_audio()
            state["codes"] = cover.cover_codes(session, self.pipe, self.backend)
            lm.validate(state)
            session.state = state
            session.save()
            session.emit("stage_end", stage="music", seconds=round(time.monotonic() - started, 3),
                         tokens=len(state["codes"]), reason="cover")
            return None
        if self.model is None:
            self.load_lm()
        session.state = state
        total = int(metadata["duration"]) * lm.RATE
        stream = None
        if options.get("streaming") and not self.staged:
            if self.pipe is None:
                self.load_audio()
            stream = self._stream(session, state)
        streamer = _Codes(lm.prompt_ids(self.tokenizer, metadata["caption"], lyrics, metadata), self.allowed,
                          session, stream, total)
        ids = lm.sample(SimpleNamespace(backend=self.backend, seed=options["seed"]), streamer.prompt, self.allowed,
                        total, self.model, streamer, session.cancelled)
        if session.cancelled.is_set():
            raise Interrupted()
        codes = [int(item) - self.allowed[0] for item in ids]
        final = {"format": lm.FORMAT, "metadata": metadata, "lyrics": lyrics, "codes": codes}
        lm.validate(final)
        decoding = stream.decode_seconds if stream is not None else 0.0
        session.emit("stage_end", stage="music", seconds=round(time.monotonic() - started - decoding, 3),
                     tokens=len(codes), reason="length")
        with session.lock:
            session.state = final
            session.save()
        return stream

    def render(self, session):
        stream = None
        if not (session.state or {}).get("codes"):
            stream = self.write_codes(session)
            if self.staged and not session.options.get("cover_noise_strength"):
                self._drop_lm()
        if self.pipe is None:
            self.load_audio()
        state = session.state
        if session.options.get("streaming"):
            if stream is None:
                stream = self._stream(session, state)
            stream.finish(state["codes"])
            return None
        if self.mlx:
            data = cover.decode_request(session)
            return self.pipe.offline(data, session.options["seed"], session.cancelled, session.dit_progress)
        return decode(self.pipe, self.params, cover.decode_request(session), session.options["seed"],
                      session.cancelled, session.dit_progress)
