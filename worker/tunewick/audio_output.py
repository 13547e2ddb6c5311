"""What a listener receives: PCM ranges, downloads, covers, uploads and scores.

A song's committed audio (`audio.f32`) is the raw decoder output. The
listening mix measures each song once for loudness, brings it to -16 LUFS and
passes it through an oversampled soft limiter. Every range is processed with
a little of the recording on each side, so ranges played one after another
join without a seam and match the downloaded file. Isolated corrupt samples
of the decoder are bridged; larger damage is refused.

A finished song's listening mix is made once (`listening_mix`) and kept in
the song folder, where the service serves its ranges itself and exports read
it instead of running the limiter again.

Threading: `pcm` runs on the one playback thread, which alone owns its
`PlaybackGains`; the other media operations run one at a time under the
worker's media lock. Every operation reads a fixed-length snapshot of the
recording, so a song still being computed can be played and exported up to
its committed length.
"""

# NumPy, SciPy and soundfile are imported inside the functions: the package
# must import on a machine that lacks them.

import collections
import functools
import inspect
import os
import re
import struct
from pathlib import Path

from . import artwork, files
from .cover import library
from .options import MAX_SECONDS, MAX_TEXT_CHARACTERS, validate_options
from .paths import checked_id, checked_name, version_folder
from .session import BYTES_PER_FRAME, Session
from .timeline import SAMPLE_RATE as RATE

BLOCK = 192000
HOP = 4800
TARGET_LUFS = -16.0
MAX_PCM = 32.0
MAX_GAP = 4800
# Extra input on each side of a processed range: the reach of the two resamplers.
CONTEXT = 70
# Wide enough that no bridge ever ends at a range or block boundary, so the
# same run is bridged the same way whichever range asks for it.
BRIDGE_CONTEXT = MAX_GAP + 1

# ITU-R BS.1770 K-weighting at 48 kHz: the pre-filter (high shelf), then the
# high-pass, as second-order sections [b0, b1, b2, a0, a1, a2].
K_WEIGHTING = (
    (1.53512485958697, -2.69169618940638, 1.19839281085285, 1.0, -1.69065929318241, 0.73248077421585),
    (1.0, -2.0, 1.0, 1.0, -1.99004745483398, 0.99007225036621),
)
GATE_HOPS = 4
ABSOLUTE_GATE = 10 ** ((-70 + 0.691) / 10)
RELATIVE_GATE = 0.1
# Shorter songs are measured over one padded 400 ms gating block.
MIN_MEASURED = GATE_HOPS * HOP

OVERSAMPLE = 4
LIMIT_THRESHOLD = 10 ** (-0.01 / 20)
LIMIT_KNEE = 10 ** (-2 / 20)


@functools.lru_cache(maxsize=None)
def _fir():
    import numpy as np

    x = np.arange(-135, 136) * 0.2375
    taps = np.sinc(x) * np.cos(np.pi * np.clip(x, -32, 32) / 64) ** 2 * 0.2375
    taps = taps.astype(np.float32)
    taps.flags.writeable = False
    return taps


def __getattr__(name):
    # `FIR` is built on first use, so that importing the module loads no numeric library.
    if name == "FIR":
        return _fir()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")

WAV_SCALE = 8388608
FORMATS = {
    "flac": {"media_type": "audio/flac", "format": "FLAC", "subtype": "PCM_24"},
    # constant bit rate at the highest rate: 320 kbit/s
    "mp3": {"media_type": "audio/mpeg", "format": "MP3", "subtype": "MPEG_LAYER_III",
            "compression_level": 0.0, "bitrate_mode": "CONSTANT"},
    "wav": {"media_type": "audio/wav"},
}

GAIN_CACHE_ENTRIES = 64
# Threads that make a kept listening mix.
MIX_THREADS = max(1, min(4, (os.cpu_count() or 1) // 2))


# the recording


def _empty():
    import numpy as np

    return np.zeros((0, 2), dtype=np.float32)


def _mapped(path, frames):
    """The first `frames` frames of a PCM file as a read-only [frames, 2] float32 map."""
    import numpy as np

    if frames == 0:
        return _empty()
    return np.memmap(path, dtype="<f4", mode="r", shape=(frames, 2))


def committed_pcm(path):
    """A read-only map of `audio.f32` as [frames, 2] float32, blind to later appends."""
    return _mapped(path, os.path.getsize(path) // BYTES_PER_FRAME)


def _runs(mask):
    """(start, end) of each run of True values."""
    import numpy as np

    edges = np.diff(np.concatenate(([0], mask.view(np.int8), [0])))
    return zip(np.flatnonzero(edges == 1), np.flatnonzero(edges == -1))


def _listening_samples(audio, start, end):
    """Frames [start, end) with isolated corrupt samples bridged by straight lines."""
    import numpy as np

    part = audio[start:end]
    if np.all(np.abs(part) <= MAX_PCM):
        return part
    low, high = max(0, start - BRIDGE_CONTEXT), min(len(audio), end + BRIDGE_CONTEXT)
    context = np.array(audio[low:high], dtype=np.float32)
    first, last = start - low, end - low
    for channel in range(2):
        values = context[:, channel]
        corrupt = ~(np.abs(values) <= MAX_PCM)
        if not corrupt[first:last].any():
            continue
        for run_start, run_end in _runs(corrupt):
            if run_end <= first or run_start >= last:
                continue
            if run_end - run_start > MAX_GAP or (run_start == 0 and run_end == len(values)):
                raise ValueError(
                    f"Corrupt decoder PCM at {(low + run_start) / RATE:.4f}–{(low + run_end) / RATE:.4f} s "
                    f"(channel {channel + 1})"
                )
            before = float(values[run_start - 1]) if run_start > 0 else 0.0
            after = float(values[run_end]) if run_end < len(values) else 0.0
            a, b = max(run_start, first), min(run_end, last)
            steps = np.arange(a, b) - (run_start - 1)
            values[a:b] = before + (after - before) * steps / (run_end - run_start + 1)
    return context[first:last]


# loudness


def track_gain(audio):
    """The stereo gain that brings the song to -16 LUFS (1.0 for silence)."""
    import numpy as np
    from scipy import signal

    frames = len(audio)
    if frames == 0:
        return 1.0
    state = np.zeros((len(K_WEIGHTING), 2, 2))
    energies = []
    for start in range(0, frames, BLOCK):
        samples = _listening_samples(audio, start, min(start + BLOCK, frames)).astype(np.float64)
        weighted, state = signal.sosfilt(K_WEIGHTING, samples, axis=0, zi=state)
        power = np.sum(weighted ** 2, axis=1)
        if frames < MIN_MEASURED:
            power = np.concatenate([power, np.zeros(MIN_MEASURED - len(power))])
        hops = len(power) // HOP
        energies.append(power[:hops * HOP].reshape(hops, HOP).mean(axis=1))
    energies = np.concatenate(energies)
    if len(energies) < GATE_HOPS:
        return 1.0
    blocks = np.lib.stride_tricks.sliding_window_view(energies, GATE_HOPS).mean(axis=1)
    kept = blocks[blocks > ABSOLUTE_GATE]
    if len(kept) == 0:
        return 1.0
    kept = kept[kept >= RELATIVE_GATE * kept.mean()]
    loudness = -0.691 + 10 * np.log10(kept.mean())
    return float(10 ** ((TARGET_LUFS - loudness) / 20))


# limiter


def soft_clip(audio):
    """4x oversampled exponential-knee limiter just below full scale."""
    import numpy as np
    from scipy import signal

    samples = np.asarray(audio, dtype=np.float32)
    if len(samples) == 0:
        return samples.copy()
    up = np.ascontiguousarray(signal.resample_poly(samples, OVERSAMPLE, 1, axis=0, window=_fir()))
    # Only the samples above the knee change: find them once and work on
    # those alone.
    flat = up.reshape(-1)
    over = np.flatnonzero(np.abs(flat) > LIMIT_KNEE)
    values = flat[over]
    span = LIMIT_THRESHOLD - LIMIT_KNEE
    flat[over] = np.copysign(LIMIT_THRESHOLD - span * np.exp(-(np.abs(values) - LIMIT_KNEE) / span), values)
    down = signal.resample_poly(up, 1, OVERSAMPLE, axis=0, window=_fir())
    return np.clip(down, -1.0, 1.0, out=down)


def processed_range(audio, start, end, gain):
    """Frames [start, end) of the listening mix; both filter tails come from the recording."""
    import numpy as np

    low, high = max(0, start - CONTEXT), min(len(audio), end + CONTEXT)
    samples = np.asarray(_listening_samples(audio, low, high), dtype=np.float32) * np.float32(gain)
    return soft_clip(samples)[start - low:end - low]


def _f32_bytes(frames):
    """The frames as little-endian float32 bytes, without a copy when they already are."""
    import numpy as np

    return np.ascontiguousarray(frames, dtype="<f4").reshape(-1).view(np.uint8)


def _pieces(start, end):
    for position in range(start, end, BLOCK):
        yield position, min(position + BLOCK, end)


def _write_range(audio, out, start, end, gain):
    for low, high in _pieces(start, end):
        if gain is None:
            piece = _listening_samples(audio, low, high)
        else:
            piece = processed_range(audio, low, high, gain)
        out.write(_f32_bytes(piece))


def write_pcm_range(audio, destination, start, end, gain=None, owned=True):
    """Frames [start, end) as little-endian float32: raw (bridged) without a gain, the track mix with one.

    On any failure an `owned` destination is removed: the service takes the
    file over only after a successful reply. One it does not own (the
    service's own memory file) is left to the service.
    """
    destination = Path(destination)
    try:
        with open(destination, "wb") as out:
            _write_range(audio, out, start, end, gain)
    except BaseException:
        if owned:
            destination.unlink(missing_ok=True)
        raise


def _mixed_in_parallel(audio, gain):
    """The track mix piece by piece, the pieces computed side by side.

    Each piece depends on the recording alone, so they come out as one
    thread would make them; a few at most wait to be written.
    """
    from concurrent.futures import ThreadPoolExecutor

    with ThreadPoolExecutor(MIX_THREADS, thread_name_prefix="mix") as pool:
        pending = collections.deque()
        for low, high in _pieces(0, len(audio)):
            pending.append(pool.submit(processed_range, audio, low, high, gain))
            if len(pending) > MIX_THREADS:
                yield pending.popleft().result()
        while pending:
            yield pending.popleft().result()


def write_listening_mix(audio, destination):
    """The whole track mix, frame for frame what `write_pcm_range` gives, moved into place whole."""
    gain = track_gain(audio)
    with files.replaced(Path(destination)) as out:
        for piece in _mixed_in_parallel(audio, gain):
            out.write(_f32_bytes(piece))
    return gain


def kept_mix(folder, name, frames):
    """The kept listening mix `name` as [frames, 2] float32 when it holds exactly `frames`, else None."""
    path = Path(folder) / checked_name(name)
    try:
        if os.path.getsize(path) != frames * BYTES_PER_FRAME:
            return None
    except FileNotFoundError:
        return None
    return _mapped(path, frames)


# downloads


def _wav_header(frames):
    data = frames * 6
    return struct.pack("<4sI4s4sIHHIIHH4sI", b"RIFF", 36 + data, b"WAVE", b"fmt ", 16, 1, 2, RATE,
                       RATE * 6, 6, 24, b"data", data)


def _int24(samples):
    import numpy as np

    values = np.clip(np.rint(samples.astype(np.float64) * WAV_SCALE), -WAV_SCALE, WAV_SCALE - 1)
    return values.astype("<i4").view(np.uint8).reshape(-1, 4)[:, :3].tobytes()


def _mixed_pieces(audio, mixed, gain):
    """The listening mix piece by piece: read from the kept `mixed` when given, else computed with `gain`."""
    if mixed is not None:
        for low, high in _pieces(0, len(mixed)):
            yield mixed[low:high]
        return
    for low, high in _pieces(0, len(audio)):
        yield processed_range(audio, low, high, gain)


def write_wav(audio, destination, mixed=None):
    """A 24-bit PCM WAV of the listening mix, moved into place whole. Returns the gain it measured
    (None when it read the kept `mixed`)."""
    destination = Path(destination)
    gain = None if mixed is not None else track_gain(audio)
    with files.replaced(destination) as out:
        out.write(_wav_header(len(audio)))
        for piece in _mixed_pieces(audio, mixed, gain):
            out.write(_int24(piece))
    return gain


def _sndfile_writer(destination, settings):
    """A libsndfile writer with the format's compression settings applied before any sample."""
    import soundfile

    tuning = {name: settings[name] for name in ("compression_level", "bitrate_mode") if name in settings}
    parameters = inspect.signature(soundfile.SoundFile).parameters
    if all(name in parameters for name in tuning):
        return soundfile.SoundFile(str(destination), "w", RATE, 2, settings["subtype"],
                                   format=settings["format"], **tuning)
    # Older soundfile releases lack these arguments; libsndfile takes them as commands.
    writer = soundfile.SoundFile(str(destination), "w", RATE, 2, settings["subtype"], format=settings["format"])
    try:
        _snd, _ffi = soundfile._snd, soundfile._ffi
        if "bitrate_mode" in tuning:
            mode = _ffi.new("int*", {"CONSTANT": 0, "AVERAGE": 1, "VARIABLE": 2}[tuning["bitrate_mode"]])
            _snd.sf_command(writer._file, 0x1305, mode, _ffi.sizeof("int"))  # SFC_SET_BITRATE_MODE
        if "compression_level" in tuning:
            level = _ffi.new("double*", tuning["compression_level"])
            if _snd.sf_command(writer._file, 0x1301, level, _ffi.sizeof("double")) != 1:  # SFC_SET_COMPRESSION_LEVEL
                raise RuntimeError(f"libsndfile refused the {settings['format']} compression level")
    except BaseException:
        writer.close()
        raise
    return writer


def _id3_title(title):
    """An ID3v2.3 tag holding only the title (TIT2), in UTF-16 with its byte
    order mark: the form that music libraries old and new read. libsndfile's
    own MP3 tag is ID3v1, 30 bytes of Latin-1, which cuts titles and garbles
    every other script."""
    text = b"\x01" + title.encode("utf-16")
    frame = b"TIT2" + struct.pack(">I", len(text)) + b"\x00\x00" + text
    size = len(frame)
    syncsafe = bytes((size >> shift) & 0x7F for shift in (21, 14, 7, 0))
    return b"ID3\x03\x00\x00" + syncsafe + frame


def _prepend(destination, head):
    """`head` and then the file's bytes, in place of the file."""
    with files.replaced(destination) as out, open(destination, "rb") as body:
        out.write(head)
        while chunk := body.read(1 << 20):
            out.write(chunk)


def write_audio(audio, destination, format, mixed=None, title=None):
    """The listening mix in one of `FORMATS`, from the kept `mixed` when given, tagged with `title`
    in FLAC and MP3; a failed export leaves no file."""
    settings = FORMATS[format]
    if format == "wav":
        write_wav(audio, destination, mixed)
        return
    destination = Path(destination)
    gain = None if mixed is not None else track_gain(audio)
    try:
        with _sndfile_writer(destination, settings) as out:
            if title and format == "flac":
                out.title = title  # a Vorbis comment, written before any sample
            for piece in _mixed_pieces(audio, mixed, gain):
                out.write(piece)
        if title and format == "mp3":
            _prepend(destination, _id3_title(title))
    except BaseException:
        destination.unlink(missing_ok=True)
        raise


# media operations


class PlaybackGains:
    """Gains of recordings keyed by their state on disk; the playback thread's own."""

    def __init__(self, limit=GAIN_CACHE_ENTRIES):
        self.limit = limit
        self._gains = collections.OrderedDict()

    def gain(self, path, audio):
        status = os.stat(path)
        key = (str(path), status.st_ino, status.st_size, status.st_mtime_ns, len(audio))
        if key not in self._gains:
            self._gains[key] = track_gain(audio)
            while len(self._gains) > self.limit:
                self._gains.popitem(last=False)
        return self._gains[key]

    def __len__(self):
        return len(self._gains)


def frame_count(data, name):
    """The request's count of frames `name`; absent or null is 0."""
    value = data.get(name, 0)
    value = 0 if value is None else value
    if isinstance(value, bool) or not isinstance(value, int) or value < 0:
        raise ValueError(f"{name} must be a whole number of frames")
    return value


def _song(versions, data):
    """The song folder and its committed audio cut to the service's `samples`."""
    folder = version_folder(versions, data["id"])
    try:
        audio = committed_pcm(folder / "audio.f32")
    except FileNotFoundError:
        audio = _empty()
    return folder, audio[:frame_count(data, "samples")]


# The service's own open files, by their name under /proc.
_SERVICE_FILE = re.compile(r"/proc/[1-9][0-9]*/fd/[0-9]+")


def _range_destination(folder, data):
    """Where a range goes and whether it is the worker's to remove: the song
    folder's `file`, or `into`, a memory file the service holds open."""
    into = data.get("into")
    if into is None:
        return folder / checked_name(data["file"]), True
    if not isinstance(into, str) or not _SERVICE_FILE.fullmatch(into):
        raise ValueError("Invalid range destination")
    return Path(into), False


def pcm(versions, data, gains):
    """A PCM range of the raw preview, or of the track mix when `track` is true."""
    folder, audio = _song(versions, data)
    start, end = frame_count(data, "start"), frame_count(data, "end")
    if end < start:
        raise ValueError("end must not be before start")
    destination, owned = _range_destination(folder, data)
    gain = gains.gain(folder / "audio.f32", audio) if data.get("track") and len(audio) else None
    write_pcm_range(audio, destination, start, end, gain, owned)
    return {"file": destination.name}


def listening_mix(versions, data):
    """Keeps the song's whole track mix as `file` unless a whole one is there already."""
    folder, audio = _song(versions, data)
    name = checked_name(data["file"])
    if kept_mix(folder, name, len(audio)) is None:
        write_listening_mix(audio, folder / name)
    return {"file": name}


def export(versions, data):
    """A download; `mix` names the kept listening mix to read instead of computing it again."""
    folder, audio = _song(versions, data)
    name = checked_name(data["file"])
    mixed = kept_mix(folder, data["mix"], len(audio)) if data.get("mix") is not None else None
    title = data.get("title")
    write_audio(audio, folder / name, data["format"], mixed, title if isinstance(title, str) else None)
    return {"file": name}


def cover(versions, data):
    folder, audio = _song(versions, data)
    name = checked_name(data["file"])
    files.write_file(folder / name, artwork.png(artwork.cover_pixels(data.get("seed"), audio)))
    return {"file": name}


def upload(versions, data):
    """Decode `<song>/upload` into the song's audio and options."""
    folder = version_folder(versions, data["id"])
    name = data["name"]
    if not isinstance(name, str):
        raise TypeError("name must be a text")
    raw = (folder / "upload").read_bytes()
    try:
        # No longer than the longest song made here: its audio and its
        # listening mix are held whole in memory and on disk.
        audio = library.decode_audio(raw, longest=MAX_SECONDS)
    except library.TooLong as error:
        raise ValueError(f"{name} lasts {error.length_text()}; an upload may last at most {MAX_SECONDS} s "
                         f"({MAX_SECONDS // 60} minutes), as long as the longest song") from None
    tags = library.read_tags(raw)
    options = validate_options({"caption": tags["title"] or name})
    options["upload"] = name
    caption = tags["caption"][:MAX_TEXT_CHARACTERS]
    options["caption"] = caption
    options["lyrics"] = tags["lyrics"][:MAX_TEXT_CHARACTERS - len(caption)]
    files.write_file(folder / "audio.f32", _f32_bytes(audio))
    return {"options": options, "samples": len(audio), "title": tags["title"] or os.path.splitext(name)[0]}


# What a check reply passes on of the runner's report: its documented
# result, nothing else the add-on's code might have put there ("python" is
# the interpreter's path here, not the version the runner reports).
CHECK_KEYS = ("ok", "missing", "encoder", "device", "torch", "transformers")


def cover_check(data):
    """Whether the score-transcription add-on in `folder` is ready; never saves the folder."""
    try:
        folder = library.addon_folder(data["folder"])
    except ValueError as error:
        return {"folder": data["folder"], "python": None, "ready": False, "error": str(error)}
    answer = {"folder": str(folder), "python": str(library.environment_python(folder))}
    try:
        report = library.SheetSage2().run(folder, "--check")
    except (ValueError, RuntimeError, OSError) as error:
        answer.update(ready=False, error=str(error))
        return answer
    answer.update({key: report[key] for key in CHECK_KEYS if key in report})
    answer["ready"] = report.get("ok") is True
    if not answer["ready"]:
        answer["error"] = "Missing " + ", ".join(str(item) for item in report.get("missing") or ())
    return answer


def score(versions, data):
    """The song's own score when its checkpoint holds one, else a transcription of its audio."""
    song_id = checked_id(data["id"])
    folder, audio = _song(versions, data)
    seconds = len(audio) / RATE
    checkpoint = data.get("checkpoint")
    if checkpoint:
        state = Session.saved_metadata(folder / checked_name(checkpoint, "checkpoint name")).get("state")
        if isinstance(state, dict) and isinstance(state.get("abc"), str) and state["abc"].strip():
            return {"abc": state["abc"].strip(), "source": "song", "seconds": seconds}
    addon = library.addon_folder(data["folder"])
    sources = Path(versions).parent / "cover-sources" / song_id
    sources.mkdir(parents=True, exist_ok=True)
    master = sources / "song.flac"
    write_audio(audio, master, "flac")
    report = library.SheetSage2().run(addon, "--audio", str(master), "--out", str(sources / "sheetsage2"))
    abc = report.get("abc")
    if report.get("abc_error") or not isinstance(abc, str) or not abc.strip():
        raise RuntimeError(f"SheetSage2 wrote no score: {report.get('abc_error') or 'no ABC'}")
    return {"abc": abc.strip(), "source": "sheetsage2", "seconds": seconds,
            "transcribe_seconds": report.get("transcribe_seconds")}


MEDIA_OPERATIONS = ("pcm", "listening_mix", "export", "cover", "upload", "cover_check", "score")


def media_operation(op, data, versions, gains):
    """Runs one media operation of the protocol; `gains` is the playback thread's cache."""
    if op == "pcm":
        return pcm(versions, data, gains)
    if op == "listening_mix":
        return listening_mix(versions, data)
    if op == "export":
        return export(versions, data)
    if op == "cover":
        return cover(versions, data)
    if op == "upload":
        return upload(versions, data)
    if op == "cover_check":
        return cover_check(data)
    if op == "score":
        return score(versions, data)
    raise ValueError(f"Unknown engine operation: {op}")
