"""Outside recordings and the score-transcription add-on.

`decode_audio` turns an uploaded file into 48 kHz stereo float32, through
libsndfile for the formats it knows and FFmpeg for the others. FFmpeg only
ever sees a private copy of the bytes: it may read local files only, only
through audio container demuxers (no playlists, no network protocols), with
fixed arguments and no shell, and its folder is removed in every case.
"""

# NumPy, SciPy and soundfile are imported inside the functions: the package
# must import on a machine that lacks them.

import fractions
import io
import json
import os
import shutil
import stat
import struct
import subprocess
import tempfile
from pathlib import Path

from ..host.encoding import child_environment
from ..timeline import SAMPLE_RATE as RATE

READ_FRAMES = 1 << 16
# A sample beyond this, or one that is not finite, is no recording.
MAX_SAMPLE = 32.0

EMPTY_FILE = "The audio file is empty"
NEEDS_FFMPEG = "This audio format needs FFmpeg; install it, or upload WAV, FLAC or MP3"
UNREADABLE = "The file could not be read as audio"

# Demuxers of audio containers. Everything else stays closed, above all the
# playlist and concatenation formats that would open further files.
FFMPEG_FORMATS = ",".join((
    "aac", "ac3", "aiff", "amr", "ape", "asf", "au", "caf", "dsf", "dts", "eac3", "flac", "matroska",
    "mlp", "mov", "mp3", "mpc", "mpc8", "ogg", "truehd", "tta", "voc", "w64", "wav", "wv",
))


class _NotForLibsndfile(Exception):
    """libsndfile does not know the format; FFmpeg may."""


class TooLong(ValueError):
    """A recording longer than the caller takes, found before it is decoded.

    `seconds` is its length, or None when only a bound is known: a stream
    that does not announce its length is read no further than the limit.
    """

    def __init__(self, seconds, longest):
        self.seconds = seconds
        self.longest = longest
        super().__init__(f"The recording lasts {self.length_text()}; at most {longest} s are taken")

    def length_text(self):
        if self.seconds is None:
            return f"more than {self.longest} s"
        whole = int(self.seconds)
        return f"{self.seconds:.0f} s ({whole // 3600}:{whole // 60 % 60:02d}:{whole % 60:02d})"


# decoding


def _wav_cut_short(data):
    """Whether a RIFF WAVE file's data chunk announces more bytes than the file holds.

    libsndfile quietly plays such a file up to the cut; an upload must not
    pass for complete. Streaming writers leave 0 or 0xFFFFFFFF as the size.
    """
    if len(data) < 12 or data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        return False
    position = 12
    while position + 8 <= len(data):
        kind, size = data[position:position + 4], struct.unpack("<I", data[position + 4:position + 8])[0]
        if kind == b"data":
            return size not in (0, 0xFFFFFFFF) and position + 8 + size > len(data)
        position += 8 + size + (size & 1)
    return False


def _read_libsndfile(data, longest):
    import numpy as np
    import soundfile

    try:
        source = soundfile.SoundFile(io.BytesIO(data))
    except (RuntimeError, soundfile.SoundFileError):
        raise _NotForLibsndfile() from None
    with source:
        announced, rate = source.frames, source.samplerate
        # The header tells the length before a sample is read: a few bytes
        # at a very low rate would otherwise resample into hours of audio.
        if longest is not None and announced < (1 << 62) and announced > longest * rate:
            raise TooLong(announced / rate, longest)
        blocks, frames = [], 0
        try:
            while True:
                block = source.read(READ_FRAMES, dtype="float32", always_2d=True)
                if not len(block):
                    break
                blocks.append(block)
                frames += len(block)
                if longest is not None and frames > longest * rate:
                    raise TooLong(None, longest)
        except TooLong:
            raise
        except (RuntimeError, soundfile.SoundFileError, ValueError, MemoryError):
            raise ValueError(UNREADABLE) from None
    # A known length that the decoder could not reach means a cut file.
    if frames < announced < (1 << 62) or _wav_cut_short(data):
        raise ValueError(UNREADABLE)
    channels = blocks[0].shape[1] if blocks else source.channels
    return (np.concatenate(blocks) if blocks else np.zeros((0, channels), np.float32)), rate


def _read_ffmpeg(data, longest):
    import soundfile

    program = shutil.which("ffmpeg")
    if program is None:
        raise ValueError(NEEDS_FFMPEG)
    with tempfile.TemporaryDirectory(prefix="tunewick-decode-") as scratch:
        source = os.path.join(scratch, "input")
        target = os.path.join(scratch, "decoded.wav")
        with open(source, "xb") as handle:
            handle.write(data)
        command = [
            program, "-nostdin", "-hide_banner", "-loglevel", "error", "-xerror",
            "-protocol_whitelist", "file", "-format_whitelist", FFMPEG_FORMATS,
            "-i", "file:" + source,
            "-map", "0:a:0", "-vn", "-sn", "-dn", "-c:a", "pcm_f32le", "-rf64", "auto", "-f", "wav", "-n",
        ]
        if longest is not None:
            # Decoded no further than a little past the limit, so that a
            # recording beyond it is told without writing all of it.
            command += ["-t", str(longest + 1)]
        command.append("file:" + target)
        try:
            completed = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.PIPE, cwd=scratch)
        except OSError:
            raise ValueError(NEEDS_FFMPEG) from None
        if completed.returncode != 0 or not os.path.exists(target):
            raise ValueError(UNREADABLE)
        try:
            info = soundfile.info(target)
            if longest is not None and info.frames > longest * info.samplerate:
                raise TooLong(None, longest)
            audio, rate = soundfile.read(target, dtype="float32", always_2d=True)
        except (RuntimeError, soundfile.SoundFileError):
            raise ValueError(UNREADABLE) from None
    return audio, rate


def decode_audio(data, longest=None):
    """An audio file's bytes as 48 kHz stereo float32 [frames, 2].

    Mono is doubled, channels beyond two are dropped, other rates are resampled.
    A recording of more than `longest` seconds raises TooLong before it is
    decoded (or, without an announced length, once it is read that far).
    """
    import numpy as np
    from scipy import signal

    if not data:
        raise ValueError(EMPTY_FILE)
    data = bytes(data)
    try:
        audio, rate = _read_libsndfile(data, longest)
    except _NotForLibsndfile:
        audio, rate = _read_ffmpeg(data, longest)
    if audio.shape[1] == 1:
        audio = np.repeat(audio, 2, axis=1)
    audio = audio[:, :2]
    if len(audio) == 0:
        raise ValueError(EMPTY_FILE)
    if not np.all(np.abs(audio) <= MAX_SAMPLE):
        raise ValueError(UNREADABLE)
    if rate != RATE:
        # An odd rate (44,101 Hz) would otherwise ask for a filter of 48,000
        # phases: the ratio is kept to a denominator of at most 1,000.
        ratio = fractions.Fraction(RATE, int(rate)).limit_denominator(1000)
        audio = signal.resample_poly(audio, ratio.numerator, ratio.denominator, axis=0)
    return np.ascontiguousarray(audio, dtype=np.float32)


# tags


def _clean(text):
    return text.replace("\r\n", "\n").replace("\r", "\n").strip()


def read_tags(data):
    """{"title", "caption", "lyrics"} from the file's tags; empty texts when absent or unreadable."""
    # Imported here: the package must import on a machine that lacks it.
    from tinytag import TinyTag, TinyTagException

    try:
        tag = TinyTag.get(file_obj=io.BytesIO(bytes(data or b"")), duration=False)
    except TinyTagException:
        return {"title": "", "caption": "", "lyrics": ""}
    lyrics = tag.other.get("lyrics") or [""]
    return {"title": _clean(tag.title or ""), "caption": _clean(tag.comment or ""), "lyrics": _clean(lyrics[0] or "")}


# the score-transcription add-on

MODEL_FOLDER = "SheetSage2"
# The transcriber loads model code from its own folder; with the hub
# libraries offline it can neither fetch code nor weights from elsewhere.
OFFLINE_ENVIRONMENT = {"HF_HUB_OFFLINE": "1", "TRANSFORMERS_OFFLINE": "1", "HF_DATASETS_OFFLINE": "1"}


def environment_python(folder):
    if os.name == "nt":
        return Path(folder) / ".venv" / "Scripts" / "python.exe"
    return Path(folder) / ".venv" / "bin" / "python"


def addon_folder(value):
    """The add-on folder a request names: an absolute path that holds the transcriber's folder.

    The folder decides which interpreter the worker starts, and a request may
    come from a page: a relative path would depend on the worker's working
    folder, and a folder of another shape is no add-on.
    """
    if not isinstance(value, str):
        raise TypeError("folder must be a text")
    if not value or "\0" in value or not os.path.isabs(value):
        raise ValueError("The SheetSage2 folder must be an absolute path")
    folder = Path(value).resolve()
    if not (folder / MODEL_FOLDER).is_dir():
        raise ValueError(f"{folder} holds no {MODEL_FOLDER} folder")
    return folder


def _trusted(path):
    """Owned by this user or by root, and not writable by other users."""
    status = os.stat(path)
    return status.st_uid in (os.geteuid(), 0) and not status.st_mode & stat.S_IWOTH


def _last_lines(completed, count):
    for stream in (completed.stderr, completed.stdout):
        lines = [line.strip() for line in (stream or "").splitlines() if line.strip()]
        if lines:
            return lines[-count:]
    return []


class SheetSage2:
    """Runs the add-on's runner script with the Python of the add-on's own environment."""

    RUNNER = Path(__file__).with_name("sheetsage2_runner.py")
    ERROR_LINES = 3

    def run(self, folder, *arguments):
        folder = Path(folder)
        python = environment_python(folder)
        if not python.is_file():
            raise ValueError(f"No Python environment at {python}; create it as the guide shows")
        # The folder chooses which program runs, so another account must not be able to plant one.
        checked = (folder, folder / ".venv", python.parent, python)
        if not all(_trusted(path) for path in checked):
            raise ValueError(f"SheetSage2 folder {folder} must belong to you and must not be writable by other users")
        environment = child_environment()
        environment.update(OFFLINE_ENVIRONMENT)
        with tempfile.TemporaryDirectory(prefix="tunewick-sheetsage2-") as scratch:
            result = Path(scratch) / "result.json"
            command = [str(python), str(self.RUNNER), "--root", str(folder), "--result", str(result),
                       *(str(argument) for argument in arguments)]
            try:
                completed = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, cwd=scratch,
                                           env=environment, encoding="utf-8", errors="replace")
            except OSError:
                raise RuntimeError("SheetSage2 did not start") from None
            report = None
            if completed.returncode == 0:
                try:
                    report = json.loads(result.read_text(encoding="utf-8"))
                except (OSError, ValueError):
                    report = None
            if not isinstance(report, dict):
                lines = _last_lines(completed, self.ERROR_LINES)
                raise RuntimeError("SheetSage2: " + " ".join(lines) if lines else "SheetSage2 did not start")
            return report
