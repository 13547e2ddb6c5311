"""The YuE2 family: its constants, the import of its pipeline package and what both back ends share.

YuE2 comes as a pure Python pipeline package in a wheel inside the `yue2`
models folder. `load_yue2` imports it without installing it, and only after
the wheel has matched the catalogue's digest: the wheel is copied into a
private folder first and hashed there, and the import reads that copy, so
a file swapped after the check can never be the code that runs. The copy
stays until the process ends, since the archive is read again for every
module imported from it.

The functions below turn a request into the package's request and
semantic limits and account for the codes; `pipeline` runs them on PyTorch.
Importing this module loads neither the tensor library nor the wheel.
"""

import atexit
import hashlib
import importlib
import re
import shutil
import sys
import tempfile
from dataclasses import replace
from pathlib import Path

from ... import catalogue
from ...lm.abc import completed_abc_prefix
from ..whole_song import Interrupted, assignment, audio_options

MODEL = "yue2"
TAIL = 64
TILE = 128
HALO = 16
MIN_SECONDS = 1
MAX_SECONDS = 360
CODE_RATE = 25
SAMPLES_PER_CODE = 1920
MODES = ("full", "melody", "off")
PLAN_FIELDS = ("bpm", "keyscale", "timesignature")

CONTEXT_EXCEEDED = "YuE2 context exceeded. Shorten the score, lyrics or duration."
# A guitar chord over the melody ("Am7", "F#m", "Bb"), within one line.
_CHORD = re.compile(r'"[A-G][#b]?[^"\n]*"')
_READ_BLOCK = 1 << 20

# digest -> the package imported from a verified copy with that digest
_imported = {}


# the package


def wheel_file():
    """(file name, SHA-256) of the pipeline wheel, the one ".whl" file of the yue2 folder in the catalogue."""
    wheels = [file for file in catalogue.component_files(MODEL) if file["path"].endswith(".whl")]
    if len(wheels) != 1:
        raise ValueError("The model inventory must list exactly one YuE2 wheel")
    return wheels[0]["path"], wheels[0].get("sha256")


def _private_copy(source):
    """A copy of `source` in a folder only this user can open, and the SHA-256 of exactly the bytes copied."""
    folder = tempfile.mkdtemp(prefix="tunewick-yue2-")
    atexit.register(shutil.rmtree, folder, True)
    target = Path(folder) / source.name
    digest = hashlib.sha256()
    with open(source, "rb") as reader, open(target, "xb") as writer:
        for block in iter(lambda: reader.read(_READ_BLOCK), b""):
            digest.update(block)
            writer.write(block)
    return target, digest.hexdigest()


def load_yue2(root):
    """The pipeline package `yue2`, imported from a verified private copy of the wheel in `root`."""
    name, expected = wheel_file()
    source = Path(root) / name
    invalid = ValueError(f"Invalid {source}. Run tunewick setup --model yue2")
    try:
        copy, digest = _private_copy(source)
    except OSError:
        raise invalid from None
    if expected is None or digest != expected:
        shutil.rmtree(copy.parent, ignore_errors=True)
        raise invalid
    if digest in _imported:
        # the same verified bytes are imported already
        shutil.rmtree(copy.parent, ignore_errors=True)
        return _imported[digest]
    for module in [name for name in sys.modules if name == "yue2" or name.startswith("yue2.")]:
        del sys.modules[module]
    sys.path.insert(0, str(copy))
    try:
        package = importlib.import_module("yue2")
        importlib.import_module("yue2.protocol")
        importlib.import_module("yue2.pipeline")
    finally:
        sys.path.remove(str(copy))
    _imported[digest] = package
    return package


# requests


def _given(value):
    return value is not None and not (isinstance(value, str) and not value.strip())


def normalize(values):
    """The whole-song assignment of one YuE2 request."""
    values = dict(values)
    score = values.pop("score", None)
    has_score = _given(score)
    mode = values.pop("yue2_cot", None)
    if mode in (None, ""):
        mode = "melody" if has_score else "full"
    if mode not in MODES:
        raise ValueError("YuE2 planning must be full, melody or off")
    if has_score:
        if mode == "off":
            raise ValueError("A reference score requires full or melody planning")
        if not isinstance(score, str) or not completed_abc_prefix(score):
            raise ValueError("The musical score needs a K: header and at least one complete bar")
    # the score conditions YuE2; it asks for no score track of its own
    values["abc"] = False
    options = audio_options(values, MIN_SECONDS, MAX_SECONDS)
    options["yue2_cot"] = mode
    if has_score:
        options["score"] = score.strip()
    if any(_given(options.get(name)) for name in PLAN_FIELDS):
        raise ValueError("For native YuE2, include tempo, key and meter in the description")
    options.pop("sampling", None)
    return assignment(options, values.get("batch"), model=MODEL)


def song_request(protocol, options):
    """The package's request for a song's options."""
    mode = options.get("yue2_cot") or "full"
    score = options.get("score") or None
    if score and mode == "melody":
        score = _CHORD.sub("", score)
    return protocol.SongRequest(options.get("caption") or "", options.get("lyrics") or "[Instrumental]",
                                seed=int(options.get("seed") or 0), cot=mode, abc=score)


def semantic_sampling(protocol, options, defaults, prefix):
    """The semantic limits: 25 codes a second of the duration (else of the longest song), within the context."""
    duration = options.get("duration")
    seconds = duration or options.get("max_duration") or MAX_SECONDS
    limit = int(seconds) * CODE_RATE
    if len(prefix) + limit > protocol.CONTEXT:
        raise ValueError(CONTEXT_EXCEEDED)
    minimum = limit if duration else min(defaults.min_tokens, limit)
    return replace(defaults, max_tokens=limit, min_tokens=minimum)


def report_codes(session, count, sampling, finished=False):
    target = sampling.max_tokens if session.options.get("duration") else None
    session.music_progress(count, target, finished=finished)


def finish_codes(session, codes, sampling):
    """Keeps the finished codes in the song's state, or stops the song that was cancelled."""
    if session.cancelled.is_set():
        raise Interrupted()
    if not sampling.min_tokens <= len(codes) <= sampling.max_tokens:
        raise RuntimeError("Unexpected YuE2 semantic length")
    report_codes(session, len(codes), sampling, finished=True)
    session.state["codes"] = [int(code) for code in codes]
    session.emit("metadata", caption=session.options.get("caption") or "", duration=len(codes) / CODE_RATE)
    session.save()
