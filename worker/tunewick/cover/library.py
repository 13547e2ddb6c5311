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


def _synchsafe(raw):
    return (raw[0] << 21) | (raw[1] << 14) | (raw[2] << 7) | raw[3]


def _id3_text(encoding, raw):
    codec = {0: "latin-1", 1: "utf-16", 2: "utf-16-be", 3: "utf-8"}.get(encoding, "latin-1")
    return raw.decode(codec, errors="replace")


def _id3_split(encoding, raw):
    """The first terminated text of `raw` and the rest."""
    terminator = b"\0\0" if encoding in (1, 2) else b"\0"
    step = len(terminator)
    for position in range(0, len(raw) - step + 1, step):
        if raw[position:position + step] == terminator:
            return raw[:position], raw[position + step:]
    return raw, b""


def _id3_frames(data):
    """(frame id, body) of an ID3v2 tag at the start of `data`."""
    if len(data) < 10 or data[:3] != b"ID3":
        return
    major, flags, size = data[3], data[5], _synchsafe(data[6:10])
    body = data[10:10 + size]
    if flags & 0x80 and major < 4:
        body = body.replace(b"\xff\x00", b"\xff")
    position = 0
    if flags & 0x40:
        if major == 3:
            position = 4 + struct.unpack(">I", body[:4])[0]
        elif major == 4:
            position = _synchsafe(body[:4])
    width = 3 if major == 2 else 4
    head = 6 if major == 2 else 10
    while position + head <= len(body):
        frame = body[position:position + width]
        if not frame.strip(b"\0"):
            break
        if major == 2:
            length = int.from_bytes(body[position + 3:position + 6], "big")
            frame_flags = 0
        elif major == 4:
            length = _synchsafe(body[position + 4:position + 8])
            frame_flags = struct.unpack(">H", body[position + 8:position + 10])[0]
        else:
            length = struct.unpack(">I", body[position + 4:position + 8])[0]
            frame_flags = struct.unpack(">H", body[position + 8:position + 10])[0]
        content = body[position + head:position + head + length]
        position += head + length
        if major == 4:
            if frame_flags & 0x000C:  # compressed or encrypted
                continue
            if frame_flags & 0x0002:
                content = content.replace(b"\xff\x00", b"\xff")
            if frame_flags & 0x0001:
                content = content[4:]
        elif major == 3 and frame_flags & 0x00C0:
            continue
        yield frame.decode("latin-1"), content


# Some writers keep these in user text frames (TXXX) under a description.
_ID3_USER_TEXT = {"comment": "caption", "description": "caption", "lyrics": "lyrics",
                  "unsyncedlyrics": "lyrics", "uslt": "lyrics"}


def _id3_tags(data):
    found, comments, user = {}, [], {}
    for frame, content in _id3_frames(data):
        if not content:
            continue
        encoding, rest = content[0], content[1:]
        if frame in ("TIT2", "TT2") and "title" not in found:
            found["title"] = _id3_text(encoding, _id3_split(encoding, rest)[0])
        elif frame in ("COMM", "COM", "USLT", "ULT"):
            description, text = _id3_split(encoding, rest[3:])
            description, text = _id3_text(encoding, description), _id3_text(encoding, text)
            if frame in ("USLT", "ULT"):
                found.setdefault("lyrics", text)
            else:
                comments.append((description, text))
        elif frame in ("TXXX", "TXX"):
            description, text = _id3_split(encoding, rest)
            name = _ID3_USER_TEXT.get(_id3_text(encoding, description).strip().lower())
            if name:
                user.setdefault(name, _id3_text(encoding, _id3_split(encoding, text)[0]))
    # Players keep their own data in described comments (iTunNORM and the like).
    plain = [text for description, text in comments if not description]
    if plain or comments:
        found["caption"] = plain[0] if plain else comments[0][1]
    for name, text in user.items():
        found.setdefault(name, text)
    return found


def _vorbis_comments(block):
    (vendor,) = struct.unpack("<I", block[:4])
    position = 4 + vendor
    (count,) = struct.unpack("<I", block[position:position + 4])
    position += 4
    fields = {}
    for _ in range(count):
        (length,) = struct.unpack("<I", block[position:position + 4])
        entry = block[position + 4:position + 4 + length].decode("utf-8", errors="replace")
        position += 4 + length
        key, _, value = entry.partition("=")
        fields.setdefault(key.upper(), value)
    found = {}
    for name, keys in (("title", ("TITLE",)), ("caption", ("DESCRIPTION", "COMMENT")),
                       ("lyrics", ("LYRICS", "UNSYNCEDLYRICS"))):
        for key in keys:
            if fields.get(key):
                found[name] = fields[key]
                break
    return found


def _id3_length(data):
    return 10 + _synchsafe(data[6:10]) if data[:3] == b"ID3" and len(data) >= 10 else 0


def _flac_tags(data):
    position = 4
    while position + 4 <= len(data):
        header = data[position]
        length = int.from_bytes(data[position + 1:position + 4], "big")
        if header & 0x7F == 4:
            return _vorbis_comments(data[position + 4:position + 4 + length])
        if header & 0x80:
            break
        position += 4 + length
    return {}


def _ogg_packets(data):
    """The first packets of the first logical stream of an Ogg file."""
    position, serial, packet = 0, None, b""
    while data[position:position + 4] == b"OggS":
        segments = data[position + 26]
        page_serial = struct.unpack("<I", data[position + 14:position + 18])[0]
        lacing = data[position + 27:position + 27 + segments]
        body = position + 27 + segments
        if serial is None:
            serial = page_serial
        for size in lacing:
            if page_serial == serial:
                packet += data[body:body + size]
                if size < 255:
                    yield packet
                    packet = b""
            body += size
        position = body


def _ogg_tags(data):
    for packet in _ogg_packets(data):
        if packet.startswith(b"\x03vorbis"):
            return _vorbis_comments(packet[7:])
        if packet.startswith(b"OpusTags"):
            return _vorbis_comments(packet[8:])
    return {}


def _riff_tags(data, big_endian=False):
    """RIFF INFO (WAV) or AIFF text chunks, and an ID3 chunk in either."""
    order = ">" if big_endian else "<"
    found, position = {}, 12
    while position + 8 <= len(data):
        kind = data[position:position + 4]
        (size,) = struct.unpack(order + "I", data[position + 4:position + 8])
        content = data[position + 8:position + 8 + size]
        position += 8 + size + (size & 1)
        if kind in (b"id3 ", b"ID3 "):
            for name, value in _id3_tags(content).items():
                found.setdefault(name, value)
        elif not big_endian and kind == b"LIST" and content[:4] == b"INFO":
            inner = 4
            while inner + 8 <= len(content):
                field = content[inner:inner + 4]
                (length,) = struct.unpack("<I", content[inner + 4:inner + 8])
                value = content[inner + 8:inner + 8 + length].split(b"\0")[0].decode("utf-8", errors="replace")
                inner += 8 + length + (length & 1)
                name = {b"INAM": "title", b"ICMT": "caption"}.get(field)
                if name and value:
                    found.setdefault(name, value)
        elif big_endian and kind in (b"NAME", b"ANNO"):
            value = content.split(b"\0")[0].decode("latin-1")
            found.setdefault("title" if kind == b"NAME" else "caption", value)
    return found


def _mp4_tags(data):
    found = {}
    names = {b"\xa9nam": "title", b"\xa9cmt": "caption", b"desc": "caption", b"\xa9lyr": "lyrics"}

    def atoms(start, end):
        position = start
        while position + 8 <= end:
            (size,) = struct.unpack(">I", data[position:position + 4])
            kind = data[position + 4:position + 8]
            head = 8
            if size == 1:
                (size,) = struct.unpack(">Q", data[position + 8:position + 16])
                head = 16
            elif size == 0:
                size = end - position
            if size < head:
                return
            yield kind, position + head, min(position + size, end)
            position += size

    def walk(start, end):
        for kind, body, stop in atoms(start, end):
            if kind in (b"moov", b"udta", b"ilst"):
                walk(body, stop)
            elif kind == b"meta":
                walk(body + 4, stop)
            elif kind in names:
                for inner, value, finish in atoms(body, stop):
                    if inner == b"data":
                        found.setdefault(names[kind], data[value + 8:finish].decode("utf-8", errors="replace"))

    walk(0, len(data))
    return found


def read_tags(data):
    """{"title", "caption", "lyrics"} from the file's tags; empty texts when absent or unreadable."""
    data = bytes(data or b"")
    found = {}
    try:
        offset = _id3_length(data)
        body = data[offset:]
        if body[:4] == b"fLaC":
            found = _flac_tags(body)
        elif body[:4] == b"OggS":
            found = _ogg_tags(body)
        elif body[:4] == b"RIFF" and body[8:12] == b"WAVE":
            found = _riff_tags(body)
        elif body[:4] == b"FORM" and body[8:12] in (b"AIFF", b"AIFC"):
            found = _riff_tags(body, big_endian=True)
        elif body[4:8] == b"ftyp":
            found = _mp4_tags(body)
        for name, value in _id3_tags(data).items():
            found.setdefault(name, value)
    except (IndexError, ValueError, struct.error):
        found = {}
    return {name: _clean(found.get(name) or "") for name in ("title", "caption", "lyrics")}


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
