"""The DiT's text condition: its caption prompt, lyric prompt and language line."""

import math
import re
import threading
from dataclasses import asdict, dataclass
from typing import Any

from .contract import MUSIC_TOKEN_TASK_INSTRUCTION

# The languages the DiT was trained on, in its own order.
TRAINING_LANGUAGES = (
    "en", "es", "pt", "ja", "fr", "ru", "ko", "de", "it", "tr", "id", "pl", "th", "hi", "sv",
    "vi", "ar", "he", "nl", "zh", "nb", "uk", "el", "tl", "fi", "hu", "cs", "hr", "da", "ca",
    "ro", "ms", "fa", "sr", "pa", "bn", "af", "ta", "az", "sk", "sw", "zu", "lv", "te", "bg",
    "lt", "kk", "is", "ur", "la",
)
INSTRUMENTAL = "zxx"
NOT_A_LANGUAGE = ("unknown", "und", "zxx", "None", "none", "null", "N/A")
MISSING_TEXTS = ("", "-1", "None", "none", "null", "N/A")

_TAG = re.compile(r"\[[^\]]*\]")
_WORD = re.compile(r"\w")
_TIME_SIGNATURE_WORDS = re.compile(r"time signature", re.IGNORECASE)


@dataclass
class Condition:
    caption: str
    lyrics: str
    duration_seconds: float
    bpm: Any = None
    timesignature: Any = None
    keyscale: Any = None
    vocal_language: Any = None
    caption_source: str = "cot"


_identifier = None
_identifier_lock = threading.Lock()


def _language_identifier():
    """Loaded once per process, on first use: the model takes a while to unpickle."""
    global _identifier
    with _identifier_lock:
        if _identifier is None:
            from py3langid.langid import MODEL_FILE, LanguageIdentifier

            identifier = LanguageIdentifier.from_pickled_model(MODEL_FILE, norm_probs=True)
            identifier.set_languages(list(TRAINING_LANGUAGES))
            _identifier = identifier
        return _identifier


def dit_language(planned, lyrics):
    words = _TAG.sub(" ", lyrics if isinstance(lyrics, str) else "")
    if not _WORD.search(words):
        return INSTRUMENTAL
    if planned is not None:
        first = str(planned).split(",")[0].strip()
        if first and first not in NOT_A_LANGUAGE:
            return first
    # Romanised lyrics (Japanese in romaji) cannot be told apart here.
    code, _ = _language_identifier().classify(words)
    return code


def _meta(value):
    if value is None:
        return "N/A"
    if isinstance(value, float) and math.isnan(value):
        return "N/A"
    text = str(value).strip()
    return "N/A" if text in MISSING_TEXTS else text


def _fields(condition):
    if isinstance(condition, Condition):
        return asdict(condition)
    return dict(condition)


def format_condition(condition):
    """(caption prompt, lyric prompt) of a Condition or a mapping of its fields."""
    fields = _fields(condition)
    lyrics = fields.get("lyrics") or ""
    metre = _meta(fields.get("timesignature"))
    if metre != "N/A":
        metre = _TIME_SIGNATURE_WORDS.sub("", metre).strip() or "N/A"
    seconds = math.ceil(fields["duration_seconds"])
    metas = (
        f"- bpm: {_meta(fields.get('bpm'))}\n"
        f"- timesignature: {metre}\n"
        f"- keyscale: {_meta(fields.get('keyscale'))}\n"
        f"- duration: {seconds} seconds\n"
    )
    caption_prompt = (
        "# Instruction\n" + MUSIC_TOKEN_TASK_INSTRUCTION + "\n\n# Caption\n" + fields["caption"]
        + "\n\n# Metas\n" + metas + "<|endoftext|>\n"
    )
    language = dit_language(fields.get("vocal_language"), lyrics)
    lyric_prompt = "# Languages\n" + language + "\n\n# Lyric\n" + lyrics + "<|endoftext|>\n"
    return caption_prompt, lyric_prompt
