import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import uuid

import numpy as np
import pytest
import soundfile

from audio_files import FFMPEG, encoded, ffmpeg_file, needs_ffmpeg
from tunewick import artwork
from tunewick import audio_output as out

RATE = 48000


def tone(seconds, amplitude=0.3, frequency=997.0, channels=(1.0, 1.0)):
    t = np.arange(int(round(seconds * RATE))) / RATE
    wave = amplitude * np.sin(2 * np.pi * frequency * t)
    return np.stack([wave * channels[0], wave * channels[1]], axis=1).astype(np.float32)


def music(seconds, seed=0):
    """Band-limited noise with a slow swell: busy enough to exercise every filter."""
    rng = np.random.default_rng(seed)
    frames = int(seconds * RATE)
    noise = rng.standard_normal((frames, 2))
    kernel = np.hanning(9) / np.hanning(9).sum()
    smooth = np.stack([np.convolve(noise[:, c], kernel, mode="same") for c in range(2)], axis=1)
    swell = 0.2 + 0.15 * np.sin(2 * np.pi * np.arange(frames) / RATE / 3.0)
    return (smooth * swell[:, None]).astype(np.float32)


class Library:
    """A song library folder with versions written as `audio.f32` files."""

    def __init__(self, root):
        self.versions = root / "versions"
        self.versions.mkdir()

    def song(self, audio=None):
        song_id = uuid.uuid4().hex
        folder = self.versions / song_id
        folder.mkdir()
        if audio is not None:
            (folder / "audio.f32").write_bytes(np.ascontiguousarray(audio, dtype="<f4").tobytes())
        return song_id, folder


@pytest.fixture
def library(tmp_path):
    return Library(tmp_path)


def read_f32(path):
    return np.fromfile(path, dtype="<f4").reshape(-1, 2)


def loudness_of(gain):
    return out.TARGET_LUFS - 20 * np.log10(gain)


# corrupt samples

CORRUPTIONS = [
    # (id, corrupt runs as (channel, start, length, value), range, expected)
    ("one-nan-left", [(0, 5000, 1, np.nan)], (4000, 6000), "bridged"),
    ("inf-and-huge-right", [(1, 7000, 3, np.inf), (1, 7010, 2, -40.0)], (6000, 9000), "bridged"),
    ("run-at-song-start", [(0, 0, 10, np.nan)], (0, 1000), "bridged"),
    ("longest-bridged-run", [(0, 20000, out.MAX_GAP, np.nan)], (19000, 30000), "bridged"),
    ("nan-run-outside-range", [(0, 10000, 50, np.nan)], (12000, 20000), "unchanged"),
    ("long-run-outside-range", [(1, 2000, 9000, np.nan)], (13000, 20000), "unchanged"),
    ("0.2-s-run", [(1, 48000, 9600, np.nan)], (52000, 53000),
     "Corrupt decoder PCM at 1.0000–1.2000 s (channel 2)"),
    ("one-too-many", [(0, 20000, out.MAX_GAP + 1, 99.0)], (24000, 24001),
     "Corrupt decoder PCM at 0.4167–0.5167 s (channel 1)"),
]


@pytest.mark.parametrize("runs, span, expected", [case[1:] for case in CORRUPTIONS],
                         ids=[case[0] for case in CORRUPTIONS])
def test_corrupt_samples_in_a_preview_range(library, runs, span, expected):
    clean = music(1.5)
    damaged = clean.copy()
    for channel, start, length, value in runs:
        damaged[start:start + length, channel] = value
    song_id, folder = library.song(damaged)
    start, end = span
    data = {"id": song_id, "samples": len(damaged), "start": start, "end": end, "track": False,
            "file": "range-a.f32"}
    if expected.startswith("Corrupt"):
        with pytest.raises(ValueError) as error:
            out.pcm(library.versions, data, out.PlaybackGains())
        assert str(error.value) == expected
        assert not (folder / "range-a.f32").exists()
        return
    assert out.pcm(library.versions, data, out.PlaybackGains()) == {"file": "range-a.f32"}
    got = read_f32(folder / "range-a.f32")
    assert got.shape == (end - start, 2)
    if expected == "unchanged":
        assert np.array_equal(got, damaged[start:end])
        return
    assert np.all(np.isfinite(got))
    for channel, run_start, length, _ in runs:
        # a straight line from the last good sample before the run to the first after it
        before = clean[run_start - 1, channel] if run_start > 0 else 0.0
        after = clean[run_start + length, channel]
        line = before + (after - before) * np.arange(1, length + 1) / (length + 1)
        assert np.allclose(got[run_start - start:run_start - start + length, channel], line, atol=1e-6)
    mask = np.isfinite(damaged) & (np.abs(damaged) <= out.MAX_PCM)
    assert np.array_equal(got[mask[start:end]], clean[start:end][mask[start:end]])
    # the recording itself is never rewritten
    assert np.array_equal(read_f32(folder / "audio.f32"), damaged, equal_nan=True)


def test_a_nan_between_two_samples_becomes_their_mean(library):
    audio = music(0.5)
    audio[1000, 0] = np.nan
    song_id, folder = library.song(audio)
    out.pcm(library.versions, {"id": song_id, "samples": len(audio), "start": 0, "end": 2000,
                               "track": False, "file": "r.f32"}, out.PlaybackGains())
    got = read_f32(folder / "r.f32")
    assert got[1000, 0] == pytest.approx((audio[999, 0] + audio[1001, 0]) / 2, abs=1e-7)
    assert np.array_equal(got[:, 1], audio[:2000, 1])


def test_a_song_that_is_all_corrupt_is_refused():
    audio = np.full((300, 2), np.nan, dtype=np.float32)
    with pytest.raises(ValueError, match=r"^Corrupt decoder PCM at 0\.0000–0\.0063 s \(channel 1\)$"):
        out.track_gain(audio)


# loudness

LOUDNESS = [
    # (id, audio, expected loudness in LUFS or None for a gain of exactly 1.0)
    ("left-channel-full-scale-sine", tone(5.0, 1.0, channels=(1.0, 0.0)), -3.01),
    ("stereo-sine-at-minus-20", tone(5.0, 0.1), -20.0),
    ("quiet-tail-below-the-relative-gate", np.concatenate([tone(4.0, 0.1), tone(4.0, 0.001)]), -20.17),
    ("digital-silence", np.zeros((RATE * 3, 2), np.float32), None),
    ("below-the-absolute-gate", tone(2.0, 1e-5), None),
    ("empty", np.zeros((0, 2), np.float32), None),
    # a 0.2 s song is measured over one 0.4 s block padded with silence
    ("song-of-0.2-s", tone(0.2, 0.1), -23.01),
]


@pytest.mark.parametrize("audio, expected", [case[1:] for case in LOUDNESS], ids=[case[0] for case in LOUDNESS])
def test_track_gain(audio, expected):
    gain = out.track_gain(audio)
    if expected is None:
        assert gain == 1.0
    else:
        assert loudness_of(gain) == pytest.approx(expected, abs=0.02)


def test_gain_reads_across_blocks_like_one_signal():
    # the filter state runs on across the 4 s blocks: a long tone measures like a short one
    assert out.track_gain(tone(9.0, 0.1)) == pytest.approx(out.track_gain(tone(3.0, 0.1)), rel=1e-4)


# limiter and listening mix


@pytest.mark.parametrize(
    "amplitude, check",
    [
        (0.2, "unchanged"),
        (0.9, "compressed"),
        (3.0, "bounded"),
    ],
    ids=["quiet-passes", "above-the-knee", "far-over-full-scale"],
)
def test_soft_clip(amplitude, check):
    audio = tone(0.5, amplitude, frequency=440.0)
    clipped = out.soft_clip(audio)
    assert clipped.shape == audio.shape and clipped.dtype == np.float32
    inner = slice(200, -200)
    if check == "unchanged":
        assert np.allclose(clipped[inner], audio[inner], atol=1e-3)
    elif check == "compressed":
        assert np.abs(clipped[inner]).max() < amplitude
        assert np.abs(clipped[inner]).max() > out.LIMIT_KNEE
    else:
        assert np.abs(clipped).max() <= 1.0
        assert np.abs(clipped[inner]).max() > 0.98


def test_adjacent_track_ranges_join_into_one(library):
    audio = music(9.0)
    # a bridged run that straddles both the range boundary and a 4 s block boundary
    audio[out.BLOCK - 40:out.BLOCK + 30, 1] = np.nan
    song_id, folder = library.song(audio)
    gains = out.PlaybackGains()
    pieces = []
    for name, start, end in (("a.f32", 100, out.BLOCK - 7), ("b.f32", out.BLOCK - 7, 400000),
                             ("whole.f32", 100, 400000)):
        out.pcm(library.versions, {"id": song_id, "samples": len(audio), "start": start, "end": end,
                                   "track": True, "file": name}, gains)
        pieces.append(read_f32(folder / name))
    joined = np.concatenate(pieces[:2])
    assert joined.shape == pieces[2].shape == (400000 - 100, 2)
    assert np.allclose(joined, pieces[2], atol=1e-6)
    assert np.all(np.isfinite(joined))
    assert len(gains) == 1


def test_track_range_matches_the_downloaded_wav(library):
    audio = music(3.0)
    song_id, folder = library.song(audio)
    gains = out.PlaybackGains()
    out.pcm(library.versions, {"id": song_id, "samples": len(audio), "start": 0, "end": len(audio),
                               "track": True, "file": "range.f32"}, gains)
    out.export(library.versions, {"id": song_id, "samples": len(audio), "format": "wav", "file": "song.wav"})
    wav, rate = soundfile.read(folder / "song.wav", dtype="float64")
    assert rate == RATE
    assert np.abs(wav - read_f32(folder / "range.f32")).max() <= 1 / 8388608


def test_preview_range_is_the_raw_recording(library):
    audio = music(1.0) * 4  # far too loud for the track mix, untouched in the preview
    song_id, folder = library.song(audio)
    out.pcm(library.versions, {"id": song_id, "samples": len(audio), "start": 10, "end": 30000,
                               "track": False, "file": "p.f32"}, out.PlaybackGains())
    assert np.array_equal(read_f32(folder / "p.f32"), audio[10:30000])


@pytest.mark.parametrize("track", [True, False], ids=["track", "preview"])
def test_an_empty_range_gives_an_empty_file(library, track):
    song_id, folder = library.song(music(1.0))
    out.pcm(library.versions, {"id": song_id, "samples": RATE, "start": 500, "end": 500, "track": track,
                               "file": "e.f32"}, out.PlaybackGains())
    assert (folder / "e.f32").stat().st_size == 0


def test_media_reads_no_audio_beyond_the_committed_length(library):
    audio = music(2.0)
    song_id, folder = library.song(audio)
    out.pcm(library.versions, {"id": song_id, "samples": 1000, "start": 0, "end": 5000, "track": False,
                               "file": "r.f32"}, out.PlaybackGains())
    assert np.array_equal(read_f32(folder / "r.f32"), audio[:1000])
    out.cover(library.versions, {"id": song_id, "samples": RATE, "seed": 9, "file": "cover.png"})
    assert (folder / "cover.png").read_bytes() == artwork.png(artwork.cover_pixels(9, audio[:RATE]))


def test_gain_is_measured_once_per_recording_state(library, monkeypatch):
    song_id, folder = library.song(music(2.0))
    measured = []
    real = out.track_gain
    monkeypatch.setattr(out, "track_gain", lambda audio: measured.append(len(audio)) or real(audio))
    gains = out.PlaybackGains(limit=2)
    request = {"id": song_id, "samples": RATE, "start": 0, "end": 4800, "track": True, "file": "r.f32"}
    out.pcm(library.versions, request, gains)
    out.pcm(library.versions, dict(request, start=4800, end=9600), gains)
    assert measured == [RATE]
    # a longer committed length, then a changed file, are new recording states
    out.pcm(library.versions, dict(request, samples=2 * RATE), gains)
    with open(folder / "audio.f32", "ab") as handle:
        handle.write(music(0.1).tobytes())
    out.pcm(library.versions, request, gains)
    assert measured == [RATE, 2 * RATE, RATE]
    assert len(gains) == 2


# downloads


@pytest.mark.parametrize(
    "fmt, subtype",
    [("wav", "PCM_24"), ("flac", "PCM_24"), ("mp3", "MPEG_LAYER_III")],
    ids=["wav", "flac", "mp3"],
)
def test_exports_read_back_at_48_khz_stereo(library, fmt, subtype):
    audio = music(4.5)
    song_id, folder = library.song(audio)
    answer = out.export(library.versions, {"id": song_id, "samples": len(audio), "format": fmt,
                                           "file": f"song.{fmt}"})
    assert answer == {"file": f"song.{fmt}"}
    path = folder / f"song.{fmt}"
    info = soundfile.info(path)
    assert (info.samplerate, info.channels, info.subtype) == (RATE, 2, subtype)
    decoded, _ = soundfile.read(path, dtype="float32", always_2d=True)
    assert decoded.shape == audio.shape
    mix = out.processed_range(audio, 0, len(audio), out.track_gain(audio))
    if fmt == "mp3":
        # lossy, but the same music in the same place
        assert np.corrcoef(decoded[:, 0], mix[:, 0])[0, 1] > 0.95
    else:
        assert np.abs(decoded - mix).max() <= 1.5 / 8388608
    assert sorted(p.name for p in folder.iterdir()) == ["audio.f32", f"song.{fmt}"]


@pytest.mark.parametrize("fmt", ["flac", "mp3"], ids=["flac", "mp3"])
def test_exports_carry_the_title_a_music_library_reads(library, fmt):
    ffprobe = shutil.which("ffprobe")
    if ffprobe is None:
        pytest.skip("no ffprobe to read the tags as a music library would")
    audio = music(1.0)
    song_id, folder = library.song(audio)
    # longer than an ID3v1 field, and outside Latin-1
    title = "Café «夜の歌» — a title well beyond thirty bytes"
    out.export(library.versions, {"id": song_id, "samples": len(audio), "format": fmt, "file": f"t.{fmt}",
                                  "title": title})
    path = folder / f"t.{fmt}"
    shown = subprocess.run([ffprobe, "-v", "error", "-show_entries", "format_tags=title", "-of",
                            "default=noprint_wrappers=1:nokey=1", str(path)], capture_output=True, text=True, check=True)
    assert shown.stdout.strip() == title
    decoded, _ = soundfile.read(path, dtype="float32", always_2d=True)
    assert decoded.shape == audio.shape
    assert sorted(p.name for p in folder.iterdir()) == ["audio.f32", f"t.{fmt}"]


def test_mp3_export_is_constant_320_kbit(library):
    audio = music(2.0)
    song_id, folder = library.song(audio)
    out.export(library.versions, {"id": song_id, "samples": len(audio), "format": "mp3", "file": "s.mp3"})
    data = (folder / "s.mp3").read_bytes()
    if data[:3] == b"ID3":
        data = data[10 + ((data[6] << 21) | (data[7] << 14) | (data[8] << 7) | data[9]):]
    header = struct.unpack(">I", data[:4])[0]
    assert header >> 21 == 0x7FF  # frame sync
    assert (header >> 19) & 3 == 3 and (header >> 17) & 3 == 1  # MPEG-1 layer III
    assert (header >> 12) & 15 == 14  # 320 kbit/s
    assert (header >> 10) & 3 == 1  # 48 kHz
    # the encoder's own header frame says "Info" for constant, "Xing" for variable rates
    assert b"Info" in data[:200] and b"Xing" not in data[:200]


def test_wav_export_of_an_empty_song(library):
    song_id, folder = library.song(np.zeros((0, 2), np.float32))
    out.export(library.versions, {"id": song_id, "samples": 0, "format": "wav", "file": "e.wav"})
    info = soundfile.info(folder / "e.wav")
    assert (info.frames, info.samplerate, info.channels, info.subtype) == (0, RATE, 2, "PCM_24")
    assert (folder / "e.wav").stat().st_size == 44


def test_wav_samples_are_rounded_and_clipped_to_24_bits(tmp_path):
    samples = np.array([[0.5, -0.5], [1 / 8388608 * 0.6, -1 / 8388608 * 0.4], [1.0, -1.0]], np.float32)
    assert out._int24(samples) == b"".join(
        value.to_bytes(3, "little", signed=True) for value in (4194304, -4194304, 1, 0, 8388607, -8388608))


@pytest.mark.parametrize("fmt", ["wav", "flac"], ids=["wav", "flac"])
def test_a_failed_export_leaves_no_file(library, fmt):
    audio = music(1.0)
    audio[1000:20000, 0] = np.nan
    song_id, folder = library.song(audio)
    with pytest.raises(ValueError, match="Corrupt decoder PCM"):
        out.export(library.versions, {"id": song_id, "samples": len(audio), "format": fmt, "file": f"s.{fmt}"})
    assert sorted(p.name for p in folder.iterdir()) == ["audio.f32"]


@pytest.mark.parametrize(
    "op, data, error",
    [
        ("export", {"format": "ogg", "file": "s.ogg"}, KeyError),
        ("export", {"format": "wav", "file": "../s.wav"}, ValueError),
        ("pcm", {"start": 10, "end": 5, "track": False, "file": "r.f32"}, ValueError),
        ("pcm", {"start": -1, "end": 5, "track": False, "file": "r.f32"}, ValueError),
        ("cover", {"file": "a/b.png"}, ValueError),
        ("resize", {}, ValueError),
    ],
    ids=["unknown-format", "path-in-file-name", "end-before-start", "negative-start", "folder-in-cover-name",
         "unknown-operation"],
)
def test_refused_media_requests(library, op, data, error):
    song_id, folder = library.song(music(0.5))
    with pytest.raises(error) as raised:
        out.media_operation(op, dict(data, id=song_id, samples=RATE // 2), library.versions, out.PlaybackGains())
    if op == "resize":
        assert str(raised.value) == "Unknown engine operation: resize"
    assert sorted(p.name for p in folder.iterdir()) == ["audio.f32"]


def test_missing_recording_plays_as_empty_but_a_missing_song_fails(library):
    song_id, folder = library.song(None)
    for track in (True, False):
        out.pcm(library.versions, {"id": song_id, "samples": 9600, "start": 0, "end": 4800, "track": track,
                                   "file": "r.f32"}, out.PlaybackGains())
        assert (folder / "r.f32").stat().st_size == 0
    out.export(library.versions, {"id": song_id, "samples": 100, "format": "wav", "file": "s.wav"})
    assert soundfile.info(folder / "s.wav").frames == 0
    with pytest.raises(FileNotFoundError):
        out.export(library.versions, {"id": uuid.uuid4().hex, "samples": 0, "format": "wav", "file": "s.wav"})


# uploads

@pytest.fixture
def scratch(tmp_path, monkeypatch):
    """The system's temporary folder, watched for anything left behind."""
    folder = tmp_path / "tmp"
    folder.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    return folder


def upload(library, data, name, previous=None):
    song_id, folder = library.song(previous)
    (folder / "upload").write_bytes(data)
    return song_id, folder, out.upload(library.versions, {"id": song_id, "name": name})


def test_upload_without_tags(library, scratch):
    audio = music(0.5)
    song_id, folder, answer = upload(library, encoded(audio, subtype="FLOAT"), "Morning Take.v2.wav")
    assert list(answer) == ["options", "samples", "title"]
    assert answer["title"] == "Morning Take.v2"
    assert answer["samples"] == len(audio)
    options = answer["options"]
    assert (options["caption"], options["lyrics"], options["upload"]) == ("", "", "Morning Take.v2.wav")
    assert list(options)[:2] == ["caption", "lyrics"] and list(options)[-1] == "upload"
    assert options["sampler"] == "midpoint" and isinstance(options["seed"], int)
    assert np.array_equal(read_f32(folder / "audio.f32"), audio)
    assert sorted(p.name for p in folder.iterdir()) == ["audio.f32", "upload"]
    assert list(scratch.iterdir()) == []


@needs_ffmpeg
def test_upload_takes_title_description_and_lyrics(library, tmp_path):
    data = ffmpeg_file(tmp_path, "tagged.flac", "-ac", "2", "-ar", "44100", "-metadata", "title=Night Bus",
                        "-metadata", "description=Slow synth pop", "-metadata", "lyrics=la la\r\nla")
    _, folder, answer = upload(library, data, "x.flac")
    assert answer["title"] == "Night Bus"
    assert (answer["options"]["caption"], answer["options"]["lyrics"]) == ("Slow synth pop", "la la\nla")
    # resampled from 44.1 kHz
    assert answer["samples"] == 24000 and read_f32(folder / "audio.f32").shape == (24000, 2)


def test_upload_cuts_long_description_and_lyrics_to_the_text_limit(library, monkeypatch):
    monkeypatch.setattr(out.library, "read_tags",
                        lambda data: {"title": "T", "caption": "c" * 3000, "lyrics": "l" * 3000})
    _, _, answer = upload(library, encoded(music(0.1)), "t.wav")
    assert len(answer["options"]["caption"]) == 3000 and len(answer["options"]["lyrics"]) == 1096
    monkeypatch.setattr(out.library, "read_tags",
                        lambda data: {"title": "T", "caption": "c" * 5000, "lyrics": "l" * 10})
    _, _, answer = upload(library, encoded(music(0.1)), "t.wav")
    assert len(answer["options"]["caption"]) == 4096 and answer["options"]["lyrics"] == ""


def half(data):
    return data[:len(data) // 2]


def nan_wav():
    audio = music(0.2)
    audio[100:110, 1] = np.nan
    return encoded(audio, subtype="FLOAT")


def playlist(tmp_path):
    ffmpeg_file(tmp_path, "segment.ts", "-c:a", "mp2", "-f", "mpegts")
    return f"#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:0.5,\n{tmp_path / 'segment.ts'}\n#EXT-X-ENDLIST\n".encode()


BAD_UPLOADS = [
    ("zero-length", lambda tmp: b"", "The audio file is empty", False),
    ("not-audio", lambda tmp: b"Dear diary, today I uploaded a letter.\n" * 40,
     "The file could not be read as audio", True),
    ("truncated-flac", lambda tmp: half(encoded(music(1.0), fmt="FLAC")), "The file could not be read as audio", False),
    ("truncated-mp3", lambda tmp: half(encoded(music(2.0), fmt="MP3", subtype="MPEG_LAYER_III")),
     "The file could not be read as audio", False),
    ("truncated-wav", lambda tmp: half(encoded(music(1.0))), "The file could not be read as audio", False),
    ("wav-header-only", lambda tmp: encoded(music(1.0))[:30], "The file could not be read as audio", True),
    ("nan-samples", lambda tmp: nan_wav(), "The file could not be read as audio", False),
    ("playlist", playlist, "The file could not be read as audio", True),
]


@pytest.mark.parametrize("maker, message, ffmpeg", [case[1:] for case in BAD_UPLOADS],
                         ids=[case[0] for case in BAD_UPLOADS])
def test_a_bad_upload_is_refused_and_changes_nothing(library, scratch, tmp_path, maker, message, ffmpeg):
    if ffmpeg and FFMPEG is None:
        pytest.skip("FFmpeg is not installed")
    previous = music(0.3)
    song_id, folder = library.song(previous)
    (folder / "upload").write_bytes(maker(tmp_path))
    with pytest.raises(ValueError) as error:
        out.upload(library.versions, {"id": song_id, "name": "bad.wav"})
    assert str(error.value) == message
    assert np.array_equal(read_f32(folder / "audio.f32"), previous)
    assert sorted(p.name for p in folder.iterdir()) == ["audio.f32", "upload"]
    assert list(scratch.iterdir()) == []


def test_an_upload_ffmpeg_must_read_without_ffmpeg(library, tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", str(tmp_path / "nowhere"))
    song_id, folder = library.song()
    (folder / "upload").write_bytes(b"\x00\x01 not a format libsndfile knows" * 10)
    with pytest.raises(ValueError, match="^This audio format needs FFmpeg; install it, or upload WAV, FLAC or MP3$"):
        out.upload(library.versions, {"id": song_id, "name": "song.m4a"})
    assert not (folder / "audio.f32").exists()


def test_an_upload_without_its_file_fails_as_missing(library):
    song_id, _ = library.song()
    with pytest.raises(FileNotFoundError):
        out.upload(library.versions, {"id": song_id, "name": "a.wav"})


# the score-transcription add-on

RUNNER = '''
import argparse, json, pathlib, sys
parser = argparse.ArgumentParser()
for name in ("--root", "--result", "--audio", "--out"):
    parser.add_argument(name)
parser.add_argument("--check", action="store_true")
arguments = parser.parse_args()
plan = json.loads((pathlib.Path(arguments.root) / "plan.json").read_text())
if plan.get("fail"):
    print("\\n".join(plan["fail"]), file=sys.stderr)
    sys.exit(3)
if arguments.check:
    report = plan["check"]
else:
    import soundfile
    info = soundfile.info(arguments.audio)
    pathlib.Path(arguments.out).mkdir(parents=True)
    report = dict(plan["transcribe"], heard=[info.samplerate, info.channels, info.frames, info.subtype])
pathlib.Path(arguments.result).write_text(json.dumps(report))
'''


@pytest.fixture
def addon(tmp_path, monkeypatch):
    """An add-on folder whose environment is this interpreter, running a runner of the tests."""
    runner = tmp_path / "runner.py"
    runner.write_text(RUNNER)
    monkeypatch.setattr(out.library.SheetSage2, "RUNNER", runner)
    folder = tmp_path / "addon"
    (folder / "SheetSage2").mkdir(parents=True)
    (folder / ".venv" / "bin").mkdir(parents=True)
    (folder / ".venv" / "bin" / "python").symlink_to(sys.executable)

    def plan(**values):
        (folder / "plan.json").write_text(json.dumps(values))
        return folder

    return plan


CHECKS = [
    # only the documented keys of the report reach the reply; its "python" is the interpreter's path
    ("ready", {"check": {"ok": True, "missing": [], "device": "cpu", "python": "3.11.2", "token": "hf_secret"}},
     {"ok": True, "missing": [], "device": "cpu", "ready": True}),
    ("not-ready", {"check": {"ok": False, "missing": ["weights", "torch"]}},
     {"ok": False, "missing": ["weights", "torch"], "ready": False, "error": "Missing weights, torch"}),
    ("failed-run", {"fail": ["Traceback", "one", "two", "ImportError: no module"]},
     {"ready": False, "error": "SheetSage2: one two ImportError: no module"}),
]


@pytest.mark.parametrize("plan, expected", [case[1:] for case in CHECKS], ids=[case[0] for case in CHECKS])
def test_cover_check(addon, plan, expected):
    folder = addon(**plan)
    answer = out.cover_check({"folder": str(folder)})
    assert answer == dict({"folder": str(folder), "python": str(folder / ".venv/bin/python")}, **expected)


def test_cover_check_of_a_folder_without_an_environment(tmp_path):
    (tmp_path / "sheet" / "SheetSage2").mkdir(parents=True)
    answer = out.cover_check({"folder": f"{tmp_path}/sheet/"})
    python = tmp_path / "sheet/.venv/bin/python"
    assert answer == {"folder": str(tmp_path / "sheet"), "python": str(python), "ready": False,
                      "error": f"No Python environment at {python}; create it as the guide shows"}


@pytest.mark.parametrize("folder, error", [
    ("~/sheet/", "The SheetSage2 folder must be an absolute path"),
    ("sheet", "The SheetSage2 folder must be an absolute path"),
    ("{tmp}", "{tmp} holds no SheetSage2 folder"),
], ids=["home", "relative", "not-an-add-on"])
def test_cover_check_of_a_folder_that_is_no_add_on_runs_nothing(addon, tmp_path, monkeypatch, folder, error):
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.chdir(tmp_path)
    addon(check={"ok": True, "missing": []})
    (tmp_path / "sheet").symlink_to(tmp_path / "addon")
    folder = folder.format(tmp=tmp_path)
    answer = out.cover_check({"folder": folder})
    assert answer == {"folder": folder, "python": None, "ready": False, "error": error.format(tmp=tmp_path)}


def test_an_addon_folder_other_users_can_write_is_not_run(addon, tmp_path):
    folder = addon(check={"ok": True, "missing": []})
    marker = tmp_path / "ran"
    (folder / ".venv" / "bin" / "python").unlink()
    (folder / ".venv" / "bin" / "python").write_text(f"#!/bin/sh\ntouch {marker}\n")
    (folder / ".venv" / "bin" / "python").chmod(0o755)
    (folder / ".venv").chmod(0o777)
    answer = out.cover_check({"folder": str(folder)})
    assert answer["ready"] is False
    assert answer["error"] == f"SheetSage2 folder {folder} must belong to you and must not be writable by other users"
    assert not marker.exists()


def checkpoint(folder, state):
    metadata = {"version": 1, "id": folder.name, "attempt": "a" * 32, "options": {}, "state": state,
                "committed": 0, "retake": False, "first_pcm": False}
    with open(folder / "compute-x.npz", "wb") as handle:
        np.savez(handle, metadata=np.array(json.dumps(metadata)), latent=np.zeros((0, 128), np.float32))
    return "compute-x.npz"


def test_score_of_a_song_that_wrote_one(library, tmp_path):
    song_id, folder = library.song(music(1.0))
    name = checkpoint(folder, {"stage": "music", "abc": "\nX:1\nK:C\nCDEF|\n\n"})
    answer = out.score(library.versions, {"id": song_id, "checkpoint": name, "folder": str(tmp_path / "none"),
                                          "samples": 24000})
    assert answer == {"abc": "X:1\nK:C\nCDEF|", "source": "song", "seconds": 0.5}


def test_score_transcribed_by_the_addon(library, addon):
    folder = addon(transcribe={"abc": "  X:1\nK:G\nGABc|\n", "abc_error": None, "transcribe_seconds": 4.5})
    audio = music(2.0)
    song_id, song = library.song(audio)
    name = checkpoint(song, {"stage": "music"})
    answer = out.score(library.versions, {"id": song_id, "checkpoint": name, "folder": str(folder),
                                          "samples": RATE})
    assert answer == {"abc": "X:1\nK:G\nGABc|", "source": "sheetsage2", "seconds": 1.0, "transcribe_seconds": 4.5}
    sources = library.versions.parent / "cover-sources" / song_id
    assert soundfile.info(sources / "song.flac").frames == RATE
    assert (sources / "sheetsage2").is_dir()


@pytest.mark.parametrize(
    "report, message",
    [
        ({"abc": "X:1", "abc_error": "no beat found"}, "SheetSage2 wrote no score: no beat found"),
        ({"transcribe_seconds": 1.0}, "SheetSage2 wrote no score: no ABC"),
    ],
    ids=["abc-error", "no-abc"],
)
def test_score_without_a_transcription(library, addon, report, message):
    folder = addon(transcribe=report)
    song_id, _ = library.song(music(0.5))
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        out.score(library.versions, {"id": song_id, "folder": str(folder), "samples": 100})


def test_the_master_handed_to_the_addon_is_48k_stereo_24_bit(library, addon, monkeypatch):
    heard = []
    real = out.library.SheetSage2.run

    def listen(self, folder, *arguments):
        report = real(self, folder, *arguments)
        heard.append(report["heard"])
        return report

    monkeypatch.setattr(out.library.SheetSage2, "run", listen)
    folder = addon(transcribe={"abc": "X:1\nK:C\nC|"})
    song_id, _ = library.song(music(1.0))
    out.score(library.versions, {"id": song_id, "folder": str(folder), "samples": 30000})
    assert heard == [[RATE, 2, 30000, "PCM_24"]]


# the kept listening mix


def test_the_kept_mix_holds_every_track_range_exactly(library):
    audio = music(9.0)
    audio[out.BLOCK - 40:out.BLOCK + 30, 1] = np.nan  # bridged across a block boundary
    song_id, folder = library.song(audio)
    request = {"id": song_id, "samples": len(audio), "file": "listening-1.f32"}
    assert out.listening_mix(library.versions, request) == {"file": "listening-1.f32"}
    mix = read_f32(folder / "listening-1.f32")
    gains = out.PlaybackGains()
    for start, end in ((0, 10), (100, out.BLOCK - 7), (out.BLOCK - 7, 400000), (len(audio) - 3, len(audio)),
                       (0, len(audio))):
        out.pcm(library.versions, {"id": song_id, "samples": len(audio), "start": start, "end": end,
                                   "track": True, "file": "r.f32"}, gains)
        assert read_f32(folder / "r.f32").tobytes() == mix[start:end].tobytes(), (start, end)


def test_a_whole_kept_mix_is_kept_and_a_short_one_made_again(library):
    song_id, folder = library.song(music(1.0))
    request = {"id": song_id, "samples": RATE, "file": "listening-2.f32"}
    out.listening_mix(library.versions, request)
    made = (folder / "listening-2.f32").stat()
    out.listening_mix(library.versions, request)
    assert (folder / "listening-2.f32").stat().st_mtime_ns == made.st_mtime_ns
    (folder / "listening-2.f32").write_bytes(b"\0" * 80)
    out.listening_mix(library.versions, request)
    assert (folder / "listening-2.f32").stat().st_size == RATE * 8
    assert sorted(p.name for p in folder.iterdir()) == ["audio.f32", "listening-2.f32"]


@pytest.mark.parametrize("fmt", ["wav", "flac", "mp3"])
def test_a_download_from_the_kept_mix_is_the_computed_one(library, fmt):
    audio = music(5.0)
    song_id, folder = library.song(audio)
    out.listening_mix(library.versions, {"id": song_id, "samples": len(audio), "file": "listening-3.f32"})
    request = {"id": song_id, "samples": len(audio), "format": fmt}
    out.export(library.versions, dict(request, file=f"computed.{fmt}"))
    out.export(library.versions, dict(request, file=f"kept.{fmt}", mix="listening-3.f32"))
    assert (folder / f"kept.{fmt}").read_bytes() == (folder / f"computed.{fmt}").read_bytes()


@pytest.mark.parametrize("mix", ["../{other}/listening.f32", "{folder}/../{other}/listening.f32", "kept/listening.f32"],
                         ids=["parent-folder", "absolute-path", "sub-folder"])
def test_a_download_refuses_a_kept_mix_that_is_not_a_bare_file_name(library, mix):
    # Another song's kept mix of the same length is a whole mix to the reader: only the name check keeps
    # a download of this song from carrying that song's audio.
    audio = music(1.0)
    song_id, folder = library.song(audio)
    other, other_folder = library.song(music(1.0) * 0.5)
    out.listening_mix(library.versions, {"id": other, "samples": len(audio), "file": "listening.f32"})
    (folder / "kept").mkdir()
    (folder / "kept" / "listening.f32").write_bytes((other_folder / "listening.f32").read_bytes())
    request = {"id": song_id, "samples": len(audio), "format": "wav", "file": "s.wav",
               "mix": mix.format(other=other, folder=folder)}
    with pytest.raises(ValueError, match="^Invalid file name$"):
        out.export(library.versions, request)
    assert sorted(p.name for p in folder.iterdir()) == ["audio.f32", "kept"]


def test_a_range_into_the_services_memory_file(library):
    audio = music(1.0)
    song_id, folder = library.song(audio)
    fd = os.memfd_create("range")
    try:
        into = f"/proc/{os.getpid()}/fd/{fd}"
        request = {"id": song_id, "samples": len(audio), "start": 5, "end": 900, "track": False, "into": into}
        out.pcm(library.versions, request, out.PlaybackGains())
        assert os.pread(fd, 10 ** 6, 0) == audio[5:900].tobytes()
        assert sorted(p.name for p in folder.iterdir()) == ["audio.f32"]
        # A failed range leaves the memory file to the service.
        with pytest.raises(ValueError, match="end must not be before start"):
            out.pcm(library.versions, dict(request, start=10, end=9), out.PlaybackGains())
        (folder / "audio.f32").write_bytes(np.tile(np.float32(np.nan), (len(audio), 2)).tobytes())
        with pytest.raises(ValueError, match="Corrupt decoder PCM"):
            out.pcm(library.versions, request, out.PlaybackGains())
        os.fstat(fd)
    finally:
        os.close(fd)


@pytest.mark.parametrize("into", ["/tmp/elsewhere.f32", "/proc/1/fd/../../etc/passwd", "/proc/self/fd/3", 7,
                                  "/proc/12/fd/4\n"])
def test_a_range_goes_nowhere_but_a_memory_file(library, into):
    song_id, folder = library.song(music(0.1))
    with pytest.raises(ValueError, match="Invalid range destination"):
        out.pcm(library.versions, {"id": song_id, "samples": 100, "start": 0, "end": 10, "track": False,
                                   "into": into}, out.PlaybackGains())


def _soft_clip_as_first_written(audio):
    """The limiter as it was first written, pass for pass: what the faster one must equal."""
    from scipy import signal

    samples = np.asarray(audio, dtype=np.float32)
    up = signal.resample_poly(samples, out.OVERSAMPLE, 1, axis=0, window=out.FIR)
    magnitude = np.abs(up)
    over = magnitude > out.LIMIT_KNEE
    span = out.LIMIT_THRESHOLD - out.LIMIT_KNEE
    up[over] = np.sign(up[over]) * (out.LIMIT_THRESHOLD - span * np.exp(-(magnitude[over] - out.LIMIT_KNEE) / span))
    down = signal.resample_poly(up, 1, out.OVERSAMPLE, axis=0, window=out.FIR)
    return np.clip(down, -1.0, 1.0).astype(np.float32)


@pytest.mark.parametrize("gain", [0.5, 3.0, 40.0])
def test_the_limiter_gives_the_bytes_it_always_gave(gain):
    audio = music(4.0, seed=3) * np.float32(gain)
    audio[1000:1010] = 0.0
    assert out.soft_clip(audio).tobytes() == _soft_clip_as_first_written(audio).tobytes()
    assert out.soft_clip(audio).dtype == np.float32


def wav_at(rate, frames, announced=True):
    """A 16-bit stereo WAV of silence at `rate` Hz; without `announced` its data size is a streaming writer's."""
    data = bytes(frames * 4)
    size = len(data) if announced else 0xFFFFFFFF
    fmt = struct.pack("<4sIHHIIHH", b"fmt ", 16, 1, 2, rate, rate * 4, 4, 16)
    return b"RIFF" + struct.pack("<I", 4 + len(fmt) + 8 + len(data)) + b"WAVE" + fmt + b"data" + struct.pack("<I", size) + data


@pytest.mark.parametrize("data, length", [
    (wav_at(1, 3600), "3600 s (1:00:00)"),
    (wav_at(1, 601), "601 s (0:10:01)"),
    (wav_at(8000, 8000 * 601), "601 s (0:10:01)"),
    (wav_at(1, 700, announced=False), "700 s (0:11:40)"),
], ids=["an hour at 1 Hz", "just past the limit at 1 Hz", "just past the limit at 8 kHz", "no length announced"])
def test_an_upload_longer_than_the_longest_song_is_refused_before_it_is_decoded(library, scratch, data, length):
    started = time.monotonic()
    with pytest.raises(ValueError) as refused:
        upload(library, data, "Slow Tape.wav")
    assert str(refused.value) == (f"Slow Tape.wav lasts {length}; an upload may last at most 600 s (10 minutes), "
                                  "as long as the longest song")
    # Refused from the header or the first blocks: never resampled into an hour of audio.
    assert time.monotonic() - started < 5
    assert not any(library.versions.glob("*/audio.f32"))
