"""The audio.cpp whole-song adapter: songs, speech and sound effects from a private audio.cpp server.

With `--audiocpp <recipe id>` the worker's only pipeline is `Pipeline`. It
starts the recipe's server (`server`), publishes what the loaded model
accepts (`describe`, the `audiocpp_fields` a client may set), checks song
requests against it (`normalize`), builds the server request and appends
the returned audio to the song. The server stays loaded between songs.

A cancel kills the server in the middle of its reply: a killed server keeps
nothing to continue from. The next render starts a new one and replays the
song from the start with its saved seed, comparing every already committed
frame bit for bit before anything new is appended, so a song resumes only
when the server gives the same samples again; nothing committed is ever
rewritten.

Threading: renders run on the worker's song executor, one at a time; a
cancel arrives on another thread and calls the song's hook, which only
kills the server (`Server.interrupt`), and the executor's read then fails.
"""

import math
import os
import re

from ..whole_song import Interrupted, WholeSong, assignment, audio_options
from ...songs import canonical, digest
from ...timeline import SAMPLE_RATE, SAMPLES_PER_FRAME
from . import server as engine

MODEL = "audiocpp"
KINDS = ("music", "tts", "sfx")
# The bounds of the numeric controls a client may set; the server's own narrow them.
NUMBERS = {
    "speed": (0.5, 2),
    "num_steps": (1, 150),
    "loop_depth": (1, 3),
    "num_inference_steps": (1, 100),
    "temperature": (0, 5),
    "top_k": (1, 1024),
    "guidance_scale": (0, 30),
    "stream_frames_per_event": (32, 768),
}
# Controls a client may set when the server offers them as a list of values or a switch.
CHOICES = ("language", "voice_id", "sampler_mode", "stream_chunk_policy", "generate_score", "enable_thinking")
TEXTS = ("negative_prompt", "instruct", "language")
MAX_TEXT = 512
MAX_DURATION = 600
SEED_LIMIT = 4_294_967_295
MAX_FRAMES = 601 * SAMPLE_RATE
BYTES_PER_FRAME = 8
POCKET = ("pocket_tts", "pocket_tts_small")
LYRICS_REQUIRED = ("heartmula", "yue2")
VOICE = re.compile(r"[A-Za-z0-9_-]+")
INVALID = "Invalid audio.cpp parameter: {}"


def _number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value)


def fields(params, streaming):
    """What a client may set, in the server's order: name → {type, default, and min/max, values or max_length}."""
    found = {}
    for name, param in params.items():
        if name.startswith("stream_") and not streaming:
            continue
        kind = param.get("type")
        field = {"type": kind, "default": param.get("default")}
        values = param.get("values")
        if name in NUMBERS and kind in ("int", "float"):
            lowest, highest = NUMBERS[name]
            low, high = param.get("min"), param.get("max")
            field["min"] = max(lowest, low) if _number(low) else lowest
            field["max"] = min(highest, high) if _number(high) else highest
        elif name in CHOICES and kind == "enum" and isinstance(values, list) and values:
            field["values"] = list(values)
        elif name in TEXTS and kind == "string":
            field["max_length"] = MAX_TEXT
        elif not (name in CHOICES and kind == "bool"):
            # file inputs, artefact outputs and the rest: clients never reach them
            continue
        found[name] = field
    return found


def _valid(value, field):
    kind = field["type"]
    if kind == "string":
        return isinstance(value, str) and len(value) <= field["max_length"]
    if kind == "bool":
        return isinstance(value, bool)
    if kind == "enum":
        return isinstance(value, str) and value in field["values"]
    if not _number(value) or not field["min"] <= value <= field["max"]:
        return False
    return kind != "int" or isinstance(value, int)


def checked_options(values, fields):
    """The client's controls, each a field of the right type within its bounds."""
    if not isinstance(values, dict):
        raise ValueError("audio.cpp options must be an object")
    for key, value in values.items():
        field = fields.get(key)
        if field is None:
            raise ValueError(f"Unsupported audio.cpp parameter: {key}")
        if not _valid(value, field):
            raise ValueError(INVALID.format(key))
    return dict(values)


def normalize(values):
    """A request that comes before the server is loaded."""
    raise ValueError("Models are not ready")


class Pipeline(WholeSong):
    backend = MODEL

    def __init__(self, args):
        self.name = args.audiocpp
        self.recipe = engine.recipe(args.models, self.name)
        self.device = self.recipe["backend"]
        self.family = self.recipe["family"]
        self.kind = self.recipe.get("kind", "music")
        self.version = os.environ.get("TUNEWICK_AUDIOCPP_VERSION") or "external"
        self.streaming = self.recipe.get("mode") == "streaming"
        self.server = engine.Server(self.recipe)
        self.params = self.server.start()
        try:
            self.fields = fields(self.params, self.streaming)
            self._offer_voices()
        except BaseException:
            self.server.close()
            raise
        # A changed recipe file or build gives another hash: its songs cannot be resumed.
        self.revision = digest(canonical([self.recipe, self.version]))

    def _offer_voices(self):
        voices = self.recipe.get("voices")
        if self.family not in POCKET or not voices:
            return
        if not isinstance(voices, list) or not all(isinstance(v, str) and VOICE.fullmatch(v) for v in voices):
            raise ValueError("Invalid Pocket TTS voice list")
        self.fields["voice_id"] = {"type": "enum", "default": voices[0], "values": list(voices)}

    # what the model accepts

    def _duration(self):
        return self.params.get("duration_sec")

    def _ceiling(self):
        """The longest song in whole seconds: durations are whole, whatever type the server's bound has."""
        high = (self._duration() or {}).get("max")
        return math.floor(min(MAX_DURATION, high)) if _number(high) else MAX_DURATION

    def describe(self):
        duration = self._duration()
        default = None if self.family == "tunewick" or duration is None else duration.get("default")
        return {
            "audiocpp": self.name,
            "family": self.family,
            "streaming": self.streaming,
            "audio_kind": self.kind,
            "audiocpp_version": self.version,
            "duration_default": default,
            "duration_max": self._ceiling(),
            "supports_lyrics": "lyrics" in self.params,
            "supports_duration": "duration_sec" in self.params,
            "audiocpp_fields": self.fields,
        }

    def model_revision(self):
        return {"model": MODEL, "audiocpp": self.name, "family": self.family, "recipe_hash": self.revision,
                "audio_kind": self.kind, "audiocpp_version": self.version}

    def normalize(self, values):
        if values.get("max_duration") not in (None, ""):
            raise ValueError("audio.cpp does not support a separate maximum duration")
        streaming = self.streaming and values.get("streaming") is not False
        options = audio_options(values, 1, self._ceiling(), streaming=streaming)
        if options["seed"] > SEED_LIMIT:
            raise ValueError("audio.cpp seed must fit an unsigned 32-bit integer")
        self._check_text_and_length(options)
        raw = values.get("audiocpp_options")
        options["audiocpp_options"] = checked_options({} if raw is None else raw, self.fields)
        options["steps"], options["sampler"] = self._steps_and_sampler(options["audiocpp_options"])
        return assignment(options, values.get("batch"), **self.model_revision())

    def _check_text_and_length(self, options):
        lyrics = self.params.get("lyrics")
        if options["lyrics"] and lyrics is None:
            raise ValueError("This audio.cpp model does not accept lyrics")
        if not options["lyrics"] and ((lyrics or {}).get("required") or self.family in LYRICS_REQUIRED):
            raise ValueError("This audio.cpp model requires lyrics")
        duration, given = self._duration(), options.get("duration")
        if given is not None:
            if duration is None:
                raise ValueError("This audio.cpp model does not accept duration")
            low = duration.get("min")
            if given < (low if _number(low) else 0):
                raise ValueError("Duration below the audio.cpp model minimum")
        elif self.family == "tunewick" and "natural_duration" not in self.params:
            raise ValueError("This audio.cpp build defaults to 30 seconds. Install the natural-duration build or "
                             "set a duration")

    def _steps_and_sampler(self, chosen):
        steps_name = "num_steps" if "num_steps" in self.fields else "num_inference_steps"

        def value(name):
            if name in chosen:
                return chosen[name]
            field = self.fields.get(name)
            return None if field is None else field["default"]

        return value(steps_name), value("sampler_mode")

    # one song

    def request(self, options):
        """The server request of a song: its checked controls, seed, lyrics, duration and the family's own keys."""
        controls = checked_options(options.get("audiocpp_options") or {}, self.fields)
        caption, lyrics = options["caption"], options.get("lyrics") or ""
        if "seed" in self.params:
            controls["seed"] = options["seed"]
        if lyrics:
            controls["lyrics"] = lyrics
        if options.get("duration") is not None:
            controls["duration_sec"] = options["duration"]
        elif self.family == "tunewick":
            controls["natural_duration"] = True
        text = caption
        request = {}
        if self.family == "stable_audio":
            controls["prompt"] = caption
        elif self.family == "minimax_h3":
            controls.update(height=32, width=32, return_video=False)
        elif self.family == "heartmula":
            controls["tags"] = caption
            text = lyrics
        elif self.family == "yue2":
            controls["style"] = caption
            text = lyrics
        elif self.family in POCKET and "voice_id" in self.fields:
            request["voice_id"] = controls.pop("voice_id", self.fields["voice_id"]["default"])
        return {"text": text, "options": controls, **request}

    def render(self, session):
        options = session.options
        if options.get("audiocpp") != self.name or options.get("recipe_hash") != self.revision:
            raise ValueError("Select the original audio.cpp recipe before resuming")
        if session.cancelled.is_set():
            raise Interrupted()
        with session.lock:
            session.on_cancel = self.server.interrupt
        try:
            try:
                self._ensure_server(session)
                self._replay(session, self.request(options))
            except BaseException as error:
                self.server.close()
                if session.cancelled.is_set():
                    raise Interrupted() from error
                raise
        finally:
            with session.lock:
                session.on_cancel = None

    def _ensure_server(self, session):
        if session.cancelled.is_set():
            raise Interrupted()
        if not self.server.running():
            # gone after a cancel or on its own: a new one, which must be the same model
            if self.server.start() != self.params:
                raise RuntimeError("audio.cpp capabilities changed. Restart the service")
        if session.cancelled.is_set():
            raise Interrupted()

    def _replay(self, session, request):
        """Appends what the server returns past the committed frames, which it must repeat exactly."""
        import numpy as np

        offset = 0
        with open(session.pcm, "rb") as saved:
            for block in self.server.audio(request, self.streaming):
                if session.cancelled.is_set():
                    raise Interrupted()
                block = np.ascontiguousarray(block, dtype="<f4")
                committed = session.timeline.committed
                length = len(block)
                skip = max(0, min(length, committed - offset))
                if skip and saved.read(skip * BYTES_PER_FRAME) != block[:skip].tobytes():
                    raise RuntimeError("audio.cpp replay differs from saved audio. Start a new song")
                offset += length
                if offset > MAX_FRAMES:
                    raise RuntimeError("audio.cpp returned too much audio")
                if length > skip:
                    session.append(committed, block[skip:])
                    session.timeline.committed = offset
                    session.music_progress(offset // SAMPLES_PER_FRAME, None)
        if offset < session.timeline.committed:
            raise RuntimeError("audio.cpp replay ended before the saved audio")

    def close(self):
        self.server.close()
