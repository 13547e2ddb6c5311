"""The Orvane 1.0 family: its constants and what the PyTorch and MLX back ends share.

The 1.0 generation has no music language model: a text encoder reads the
caption, the DiT's lyric encoder reads the lyric ids, the DiT denoises a
mel autoencoder's latent, and a vocoder turns the mel spectrograms into
44.1 kHz audio, resampled here to 48 kHz. `normalize` admits a request,
`lyrics_ids` turns lyrics into the lyric tokenizer's ids, `guidance_active`
says which steps run guided, `resample` checks and converts the audio.
Importing this module loads no tensor library.

The family's code lives here whichever back end runs it: `pipeline` on
PyTorch with its networks (`transformer.OrvaneTransformer2DModel` with the
lyric encoder `conformer.ConformerEncoder`, `vocoder.ADaMoSHiFiGANV1`, both
keeping the parameter names of the release weights, and `weights`, which
builds one from its release folder), and `mlx` on Apple silicon.
"""

import math
import random
import re
from pathlib import Path

from ..whole_song import assignment, audio_options

MODEL = "orvane-1.0"
RATE = 44_100
STRIDE = 8 * 512
STEPS = 60
GUIDANCE = 15.0
OMEGA = 0.9 + 0.2 / (1 + math.exp(-1))
MIN_SECONDS = 10
MAX_SECONDS = 240
MAX_LYRIC_IDS = 4096
VOCABULARY = Path(__file__).with_name("vocab.json")

STOP, SPACE, START = 0, 2, 261
PLAN_FIELDS = ("bpm", "keyscale", "timesignature")
_CJK = re.compile("[\u4e00-\u9fff]")
_WHITE = re.compile(r"\s+")


def frames(seconds):
    """Latent frames of a song of this many seconds."""
    return math.ceil(seconds * RATE / STRIDE)


def normalize(values):
    """The whole-song assignment of one Orvane 1.0 request; a missing duration is drawn from the seed."""
    values = dict(values)
    options = audio_options(values, MIN_SECONDS, MAX_SECONDS)
    if options.get("duration") is None:
        limit = options.get("max_duration") or MAX_SECONDS
        # fixed before the song is queued, so a resumed song renders as long again
        options["duration"] = random.Random(options["seed"]).randint(min(30, limit), limit)
    if any(options.get(name) not in (None, "") for name in PLAN_FIELDS):
        raise ValueError("For Orvane 1.0, include tempo, key and meter in the description")
    options.pop("sampling", None)
    options.update(sampler="flow_match_euler", steps=STEPS, cfg_scale=GUIDANCE)
    return assignment(options, values.get("batch"), model=MODEL)


def guidance_active(step, steps):
    """The middle half of the steps runs guided."""
    return steps // 4 <= step < 3 * steps // 4


def _line_text(line, language):
    from pypinyin import Style, lazy_pinyin

    tag = language
    if line.startswith("[") or language == "zxx":
        tag = "en"
    if _CJK.search(line) and tag != "ja":
        line = " ".join(lazy_pinyin(line, style=Style.TONE3, neutral_tone_with_five=True))
        tag = "zh-cn"
    elif tag == "zh":
        tag = "en"
    return f"[{tag}]" + _WHITE.sub("[SPACE]", line)


def lyrics_ids(tokenizer, lyrics):
    """The lyric ids: [START], then each line tagged with its language and followed by [SPACE]."""
    from ...lm.conditions import dit_language

    if not isinstance(lyrics, str) or not lyrics.strip():
        return [STOP]
    language = dit_language(None, lyrics)
    ids = [START]
    for line in lyrics.split("\n"):
        line = line.strip().lower().replace('"', "")
        if line:
            ids.extend(tokenizer.encode(_line_text(line, language)).ids)
        ids.append(SPACE)
    if len(ids) > MAX_LYRIC_IDS:
        raise ValueError("Shorten the lyrics for Orvane 1.0")
    return ids


def resample(stereo, seconds):
    """The vocoder's 44.1 kHz stereo [samples, 2] as exactly `seconds` of 48 kHz float32 within [-1, 1]."""
    import numpy as np
    from scipy import signal

    audio = np.asarray(stereo, dtype=np.float64)[:seconds * RATE]
    audio = signal.resample_poly(audio, 160, 147, axis=0) if len(audio) else audio
    if audio.shape != (seconds * 48_000, 2) or not np.isfinite(audio).all() or not np.abs(audio).max() > 0:
        raise RuntimeError("Invalid Orvane 1.0 audio")
    return np.clip(audio, -1.0, 1.0).astype(np.float32)
