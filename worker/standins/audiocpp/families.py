"""The model families the stand-in server runs: their parameters, their spec and the sound they answer with.

Each family lists its parameters in the server's own form (`name`, `type`
"int" | "float" | "enum" | "string" | "bool" | "file", and `default`,
`min`, `max`, `values`, `required` where they apply), the tasks and
delivery modes of its spec, and the rate and channels of the audio file it
returns. The sets are small but shaped like an engine's: bounds wider than
a client may use, a file input no client reaches, speech at 24 kHz mono,
effects at 44.1 kHz.
"""

from dataclasses import dataclass


def number(kind, name, default, low, high):
    return {"name": name, "type": kind, "default": default, "min": low, "max": high}


def choice(name, default, values):
    return {"name": name, "type": "enum", "default": default, "values": list(values)}


def text(name, default="", required=False):
    param = {"name": name, "type": "string", "default": default}
    if required:
        param["required"] = True
    return param


def switch(name, default=False):
    return {"name": name, "type": "bool", "default": default}


SEED = number("int", "seed", 0, 0, 4_294_967_295)
STREAM = [number("int", "stream_frames_per_event", 64, 8, 1000), choice("stream_chunk_policy", "fixed", ("fixed", "eager"))]


@dataclass(frozen=True)
class Family:
    params: tuple
    tasks: tuple
    modes: tuple = ("offline", "streaming")
    rate: int = 48_000
    channels: int = 2
    # the length of a song without a duration: seconds, or seconds per word of the text
    seconds: float = 30.0
    seconds_per_word: float = 0.0

    def param(self, name):
        return next((p for p in self.params if p["name"] == name), None)


FAMILIES = {
    # the product's own model, natural-duration build
    "tunewick": Family(
        params=(text("lyrics"), number("float", "duration_sec", 30.0, 1.0, 600.0), switch("natural_duration"),
                SEED, number("int", "num_inference_steps", 8, 1, 64), choice("sampler_mode", "euler", ("euler", "heun")),
                number("float", "guidance_scale", 1.0, 0.0, 10.0), *STREAM),
        tasks=("music",), seconds_per_word=0.25),
    "heartmula": Family(
        params=(text("lyrics", required=True), text("tags"), number("float", "duration_sec", 60.0, 10.0, 240.0), SEED,
                number("float", "temperature", 1.0, 0.0, 2.0), number("int", "top_k", 50, 1, 5000), *STREAM),
        tasks=("music",)),
    "stable_audio": Family(
        params=(text("prompt"), text("negative_prompt"), number("float", "duration_sec", 10.0, 1.0, 47.0), SEED,
                number("int", "num_inference_steps", 100, 1, 250), number("float", "guidance_scale", 7.0, 0.0, 50.0),
                {"name": "init_audio", "type": "file", "default": None}),
        tasks=("music", "sfx"), modes=("offline",), rate=44_100),
    "kokoro_tts": Family(
        params=(choice("voice_id", "af_heart", ("af_heart", "am_adam")), number("float", "speed", 1.0, 0.25, 4.0),
                text("language", "en")),
        tasks=("tts",), modes=("offline",), rate=24_000, channels=1, seconds_per_word=0.3),
    "pocket_tts": Family(
        params=(choice("voice_id", "alba", ("alba", "marius")), number("float", "temperature", 0.7, 0.0, 1.0), SEED),
        tasks=("tts",), rate=24_000, channels=1, seconds_per_word=0.3),
}
