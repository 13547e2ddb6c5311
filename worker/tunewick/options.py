"""The generation options of one song version, checked before any model starts.

`validate_options` turns a request (command line, studio page, benchmark or
retake) into the stored options object. Every refusal is a ValueError whose
text reaches the client; a value of the wrong kind fails with the
conversion's own message.
"""

import copy
import math
import re
import secrets

from . import solver
from .cover.transpose import shift_vocal, transpose
from .lm.contract import prepare_user_prompt, usable_caption
from .lm.abc import completed_abc_prefix

MAX_TEXT_CHARACTERS = 4096
MAX_PLAN_CAPTION_CHARACTERS = 2048
MIN_SECONDS = 0.08
MAX_SECONDS = 600
MIN_BPM = 0.08
MAX_BPM = 300
# Every seed is below this; random ones have 32 bits.
SEED_LIMIT = 2 ** 63
SEED_TOO_LARGE = "Seed must be less than 2^63"

STAGES = ("plan", "abc", "music")
SAMPLING_NAMES = ("temperature", "top_k", "top_p", "penalty", "window")
WHOLE_SAMPLING = ("top_k", "window")

SAMPLING_DEFAULTS = {
    "plan": {"temperature": 1.0, "top_k": 30, "top_p": 0.9, "penalty": 1.0, "window": 0},
    "abc": {"temperature": 0.7, "top_k": 30, "top_p": 0.9, "penalty": 1.005, "window": 100},
    "music": {"temperature": 1.0, "top_k": 100, "top_p": 0.95, "penalty": 1.2, "window": 50},
}
# Inclusive, the same for every stage; the bounds print as the refusal shows them.
SAMPLING_RANGES = {
    "temperature": (0.05, 2.0),
    "top_k": (1, 1000),
    "top_p": (0.01, 1.0),
    "penalty": (1.0, 2.0),
    "window": (0, 100),
}

REDO_FRAMES = (12, 16, 32)
BREVIX_PRECISIONS = ("BF16", "8-bit", "4-bit", "FP8", "MXFP8")
STREAMING_OFF = ("false", "off", "0")
SCORE_SHIFTS = (("score_semitones", 12), ("score_octaves", 2))

# <|anything without a bar|>: a special token of the model's vocabulary
_SPECIAL_TOKEN = re.compile(r"<\|[^|]*\|>")
_LANGUAGE = re.compile(r"[a-z]{2,3}")


def _missing(value):
    return value is None or value == ""


def _text(value):
    return "" if value is None else str(value)


def _number(value):
    """A request number: ints stay ints, texts read as numbers."""
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return value
    if isinstance(value, str):
        try:
            return int(value)
        except ValueError:
            return float(value)
    return float(value)


def _whole(value):
    """The value as an int when it is a whole number, else None."""
    number = _number(value)
    if isinstance(number, bool):
        number = int(number)
    if isinstance(number, int):
        return number
    if math.isfinite(number) and number.is_integer():
        return int(number)
    return None


def _integer(value):
    """The value as int() reads it (a fraction is cut toward zero, a text must be an integer literal);
    None for a float that is not finite, which no integer rule admits, so the rule's own refusal answers."""
    if isinstance(value, float) and not math.isfinite(value):
        return None
    return int(value)


def _has_markers(text):
    return "<think>" in text or "</think>" in text or _SPECIAL_TOKEN.search(text) is not None


def _seconds(value, name):
    if _missing(value):
        return None
    number = _number(value)
    if not math.isfinite(number) or number < MIN_SECONDS:
        raise ValueError(f"{name} must be finite and at least 0.08")
    return min(number, MAX_SECONDS)


def _plan_value(value, name):
    text = _text(value).strip()
    if not text:
        return None
    # Each value becomes one line of the model's plan.
    if "\r" in text or "\n" in text or _has_markers(text):
        raise ValueError(f"{name} must be a single value without model markers")
    return text


def resolve_seed(seed):
    if _missing(seed):
        return secrets.randbits(32)
    if isinstance(seed, float):
        if seed < 0:
            return secrets.randbits(32)
        if seed == math.inf:
            raise ValueError(SEED_TOO_LARGE)
    number = int(seed)
    if number < 0:
        return secrets.randbits(32)
    return number


def validate_sampling(values):
    nested = values.get("sampling")
    sampling = {}
    for stage in STAGES:
        group = nested.get(stage) if isinstance(nested, dict) else None
        sampling[stage] = {}
        for name in SAMPLING_NAMES:
            if isinstance(group, dict) and name in group:
                value = group[name]
            else:
                value = values.get(f"sampling.{stage}.{name}")
            if _missing(value):
                sampling[stage][name] = SAMPLING_DEFAULTS[stage][name]
                continue
            number = _number(value)
            low, high = SAMPLING_RANGES[name]
            if not low <= number <= high:
                raise ValueError(f"sampling {name} must be between {low} and {high}")
            if name in WHOLE_SAMPLING:
                whole = _whole(number)
                if whole is None:
                    raise ValueError(f"sampling {name} must be a whole number")
                sampling[stage][name] = whole
            else:
                sampling[stage][name] = float(number)
    return sampling


def score_metas(abc):
    """The plan's spelling of a score's key, metre and tempo, each from its first line."""
    metas = {}
    for line in abc.splitlines():
        if "keyscale" not in metas:
            key = re.fullmatch(r"K:\s*([A-G])([#b]?)\s*(minor|major|min|maj|m)?\s*", line)
            if key:
                accidental = {"": "", "#": "#", "b": "♭"}[key[2]]
                mode = "minor" if key[3] in ("m", "min", "minor") else "major"
                metas["keyscale"] = f"{key[1]}{accidental} {mode}"
                continue
        if "timesignature" not in metas:
            metre = re.fullmatch(r"M:\s*(\d+)\s*/\s*(\d+)\s*", line)
            if metre:
                metas["timesignature"] = str(int(metre[1]))
                continue
        if "bpm" not in metas:
            tempo = re.fullmatch(r"Q:\s*(\d+)\s*/\s*(\d+)\s*=\s*(\d+(?:\.\d+)?)\s*", line)
            if tempo and int(tempo[2]) != 0:
                bpm = float(tempo[3]) * 4 * int(tempo[1]) / int(tempo[2])
                metas["bpm"] = int(bpm) if bpm.is_integer() else round(bpm, 1)
    return metas


def _score_shift(value, name, limit):
    if _missing(value):
        return 0
    whole = _whole(value)
    if whole is None or abs(whole) > limit:
        raise ValueError(f"{name} must be a whole number from -{limit} to {limit}")
    return whole


def _score(values, text):
    semitones, octaves = (_score_shift(values.get(name), name, limit) for name, limit in SCORE_SHIFTS)
    # Stored moved, so a retake does not move it again.
    moved = shift_vocal(transpose(text, semitones), octaves)
    prefix = completed_abc_prefix(moved)
    if not prefix:
        raise ValueError("The musical score needs a K: header and at least one complete bar")
    return prefix + "\n"


def _texts(values):
    caption = _text(values.get("caption")).strip()
    lyrics = _text(values.get("lyrics")).strip()
    if not caption or len(caption) + len(lyrics) > MAX_TEXT_CHARACTERS:
        raise ValueError("caption is required and combined text must fit 4096 characters")
    return {"caption": caption, "lyrics": lyrics}


def _stages(values):
    """Whether the score and the music stages run; each is on unless switched off."""
    return {name: True if values.get(name) is None else bool(values.get(name)) for name in ("abc", "music")}


def _durations(values):
    duration = _seconds(values.get("duration"), "duration")
    max_duration = _seconds(values.get("max_duration"), "max_duration")
    if duration is not None and max_duration is not None:
        duration = min(duration, max_duration)
    return {"duration": duration, "max_duration": max_duration}


def _plan_fields(values):
    """The plan values the user fixes: tempo, key, metre and, when given, the language."""
    bpm = values.get("bpm")
    if _missing(bpm):
        bpm = None
    else:
        bpm = _number(bpm)
        if not math.isfinite(bpm) or not MIN_BPM <= bpm <= MAX_BPM:
            raise ValueError("bpm must be finite and between 0.08 and 300")
    fields = {"bpm": bpm, "keyscale": _plan_value(values.get("keyscale"), "keyscale"),
              "timesignature": _plan_value(values.get("timesignature"), "timesignature")}
    language = _text(values.get("language")).strip().lower()
    if language:
        if not _LANGUAGE.fullmatch(language):
            raise ValueError("language must be a code such as en or ko")
        fields["language"] = language
    return fields


def _plan_caption(values, lyrics):
    """The caption that replaces the plan's, and whether the later stages' prompts carry it."""
    in_prompt = values.get("plan_caption_prompt")
    if in_prompt is None:
        in_prompt = False
    elif not isinstance(in_prompt, bool):
        # a string such as "false" must never switch it on
        raise ValueError("plan_caption_prompt must be true or false")
    plan_caption = " ".join(_text(values.get("plan_caption")).split())
    if not plan_caption:
        if in_prompt:
            raise ValueError("plan_caption_prompt needs plan_caption")
        return {}
    if len(plan_caption) > MAX_PLAN_CAPTION_CHARACTERS:
        raise ValueError("plan_caption must fit 2048 characters")
    if usable_caption(plan_caption) is None:
        raise ValueError("plan_caption must be a description, not a placeholder such as N/A")
    if _has_markers(plan_caption):
        raise ValueError("plan_caption cannot contain model markers such as </think>")
    fields = {"plan_caption": plan_caption}
    if in_prompt:
        prepare_user_prompt(plan_caption, lyrics, strict=True)
        fields["plan_caption_prompt"] = True
    return fields


def _seed(values):
    seed = resolve_seed(values.get("seed"))
    # Past it the model processes cannot seed their generators, and a song
    # would fail in the middle rather than here.
    if seed >= SEED_LIMIT:
        raise ValueError(SEED_TOO_LARGE)
    return {"seed": seed}


def _dit_steps(values):
    """The DiT's repainted frames, its sampler and its number of steps (0 or none: the sampler's own)."""
    redo = values.get("redo")
    redo = 16 if redo is None else _integer(redo)
    if redo not in REDO_FRAMES:
        raise ValueError("redo must be 12, 16 or 32")
    sampler = values.get("sampler")
    sampler = solver.DEFAULT_SAMPLER if sampler is None else sampler
    if sampler not in solver.SAMPLERS:
        raise ValueError("unknown sampler")
    steps = values.get("steps")
    steps = None if _missing(steps) else _whole(steps)
    if steps == 0 or _missing(values.get("steps")):
        steps = solver.default_steps(sampler)
    if steps is None or not 1 <= steps <= 100:
        raise ValueError("DiT steps must be an integer from 1 to 100")
    return {"redo": redo, "sampler": sampler, "steps": steps}


def _recorded_flags(values):
    """The precision a song was made at, the fixed-window mode and streaming; none of them refuses."""
    flags = {}
    precision = values.get("brevix_precision")
    if isinstance(precision, str) and precision in BREVIX_PRECISIONS:
        flags["brevix_precision"] = precision
    if values.get("fixed_window") is True:
        flags["fixed_window"] = True
    streaming = values.get("streaming")
    off = streaming is False or (isinstance(streaming, str) and streaming in STREAMING_OFF) or (
        isinstance(streaming, (int, float)) and not isinstance(streaming, bool) and streaming == 0)
    flags["streaming"] = not off
    return flags


def _guidance(values):
    cfg_scale = values.get("cfg_scale")
    if _missing(cfg_scale):
        return {"cfg_scale": 1.0}
    cfg_scale = float(_number(cfg_scale))
    if not 1 <= cfg_scale <= 20:
        raise ValueError("DiT guidance scale must be between 1 and 20")
    return {"cfg_scale": cfg_scale}


def _take_score(values, options):
    """A given score replaces the score stage, and its key, metre and tempo fill plan values not given."""
    score = _text(values.get("score")).strip()
    if not score:
        return
    score = _score(values, score)
    options["score"] = score
    options["abc"] = True
    for name, value in score_metas(score).items():
        if options[name] is None:
            options[name] = value


def _batches(values):
    concurrency = values.get("concurrency")
    concurrency = 1 if _missing(concurrency) else _integer(concurrency)
    if concurrency == 0:
        concurrency = 1
    if concurrency is None or not 1 <= concurrency <= 4:
        raise ValueError("Concurrency must be 1 to 4")
    score_batch = values.get("score_batch")
    score_batch = 4 if score_batch is None else _integer(score_batch)
    if score_batch not in (4, 8):
        raise ValueError("ABC render batch must be 4 or 8 bars")
    return {"concurrency": concurrency, "score_batch": score_batch}


def validate_options(values):
    """The stored options of a request.

    The steps run in this order, which is both the order in which a request
    with several faults is refused (the first one raises) and the order of
    the stored object's keys.
    """
    values = dict(values or {})
    options = _texts(values)
    options.update(_stages(values))
    options.update(_durations(values))
    options.update(_plan_fields(values))
    options.update(_plan_caption(values, options["lyrics"]))
    options.update(_seed(values))
    options.update(_dit_steps(values))
    options.update(_recorded_flags(values))
    options.update(_guidance(values))
    options["sampling"] = validate_sampling(values)
    _take_score(values, options)
    options.update(_batches(values))
    return options


def sampling_defaults():
    """A copy the caller may change (the info document publishes it)."""
    return copy.deepcopy(SAMPLING_DEFAULTS)
