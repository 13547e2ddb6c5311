import os
import struct
import subprocess
import sys
import tempfile

import numpy as np
import pytest

from audio_files import encoded, ffmpeg_file, needs_ffmpeg
from sheetsage2_addon import fake_python, make_addon
from tunewick.cover import library

def sine(frames, rate, channels, frequency=440.0):
    t = np.arange(frames) / rate
    return np.stack([0.2 * (c + 1) * np.sin(2 * np.pi * frequency * t) for c in range(channels)], axis=1)


def id3v23(*frames):
    body = b"".join(kind + struct.pack(">IH", len(content), 0) + content for kind, content in frames)
    size = len(body)
    synchsafe = bytes([(size >> 21) & 0x7F, (size >> 14) & 0x7F, (size >> 7) & 0x7F, size & 0x7F])
    return b"ID3\x03\x00\x00" + synchsafe + body


@pytest.mark.parametrize(
    "channels, rate, frames, expected_frames",
    [
        (2, 48000, 4800, 4800),
        (1, 48000, 4800, 4800),
        (6, 48000, 4800, 4800),
        (2, 44100, 44100, 48000),
        (1, 22050, 2205, 4800),
    ],
    ids=["stereo-48k", "mono-doubled", "extra-channels-dropped", "44.1k-resampled", "mono-22k-resampled"],
)
def test_decoded_audio_is_48k_stereo(channels, rate, frames, expected_frames):
    audio = sine(frames, rate, channels)
    decoded = library.decode_audio(encoded(audio, rate, "WAV", "FLOAT"))
    assert decoded.dtype == np.float32 and decoded.shape == (expected_frames, 2)
    if rate == 48000:
        first = audio[:, 0]
        second = audio[:, 1] if channels > 1 else audio[:, 0]
        assert np.array_equal(decoded, np.stack([first, second], axis=1).astype(np.float32))
    else:
        # the same tone at the new rate
        t = np.arange(expected_frames) / 48000
        assert np.abs(decoded[200:-200, 0] - 0.2 * np.sin(2 * np.pi * 440 * t)[200:-200]).max() < 2e-3


def test_an_odd_rate_is_resampled_by_a_near_ratio_of_small_terms():
    # 48,000 / 44,101 exactly would need a filter of 48,000 phases; 911 / 837 is within a denominator of 1,000
    decoded = library.decode_audio(encoded(sine(44101, 44101, 2), 44101, "WAV", "FLOAT"))
    assert decoded.shape == (-(-44101 * 911 // 837), 2) == (48001, 2)


def test_formats_libsndfile_reads_need_no_ffmpeg(monkeypatch, tmp_path):
    monkeypatch.setenv("PATH", str(tmp_path))
    audio = sine(9600, 48000, 2).astype(np.float32)
    for fmt, subtype in (("FLAC", "PCM_24"), ("MP3", "MPEG_LAYER_III"), ("WAV", "PCM_16")):
        assert library.decode_audio(encoded(audio, 48000, fmt, subtype)).shape == (9600, 2)


@needs_ffmpeg
def test_other_formats_go_through_ffmpeg(tmp_path, monkeypatch):
    m4a = ffmpeg_file(tmp_path, "a.m4a", "-ac", "2", "-ar", "44100", "-c:a", "aac", seconds=1.0)
    decoded = library.decode_audio(m4a)
    assert decoded.shape[1] == 2 and abs(len(decoded) - 48000) < 2400
    assert np.abs(decoded).max() > 0.05
    # no copy of the upload stays behind
    assert not [p for p in tmp_path.iterdir() if p.name.startswith("tunewick-decode-")]
    monkeypatch.setenv("PATH", str(tmp_path / "nowhere"))
    with pytest.raises(ValueError, match="^This audio format needs FFmpeg; install it, or upload WAV, FLAC or MP3$"):
        library.decode_audio(m4a)


@needs_ffmpeg
@pytest.mark.parametrize("kind", ["hls", "concat"])
def test_playlists_cannot_make_ffmpeg_read_other_files(tmp_path, kind):
    segment = tmp_path / "elsewhere.ts"
    ffmpeg_file(tmp_path, "elsewhere.ts", "-c:a", "mp2", "-f", "mpegts")
    if kind == "hls":
        playlist = f"#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:0.5,\n{segment}\n#EXT-X-ENDLIST\n"
    else:
        playlist = f"ffconcat version 1.0\nfile '{segment}'\n"
    with pytest.raises(ValueError, match="^The file could not be read as audio$"):
        library.decode_audio(playlist.encode())


@needs_ffmpeg
def test_ffmpeg_works_in_a_private_folder_that_is_always_removed(tmp_path, monkeypatch):
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(scratch))
    seen = []
    real = subprocess.run

    def spy(command, **options):
        seen.append((command, options))
        assert os.stat(options["cwd"]).st_mode & 0o777 == 0o700
        return real(command, **options)

    monkeypatch.setattr(library.subprocess, "run", spy)
    with pytest.raises(ValueError):
        library.decode_audio(b"certainly not audio " * 20)
    (command, options), = seen
    assert "shell" not in options and isinstance(command, list)
    assert command[command.index("-protocol_whitelist") + 1] == "file"
    assert list(scratch.iterdir()) == []


TAGGED = [
    # (id, maker, expected tags)
    ("untagged-wav", lambda tmp: encoded(sine(4800, 48000, 2), 48000, "WAV", "PCM_16"),
     {"title": "", "caption": "", "lyrics": ""}),
    ("wav-info", lambda tmp: encoded(sine(4800, 48000, 2), 48000, "WAV", "PCM_16",
                                     title="  Harbour  ", comment="line one\r\nline two\r"),
     {"title": "Harbour", "caption": "line one\nline two", "lyrics": ""}),
    ("flac-vorbis-comment", lambda tmp: encoded(sine(4800, 48000, 2), 48000, "FLAC", "PCM_16",
                                                title="Tide", comment="Warm pads"),
     {"title": "Tide", "caption": "Warm pads", "lyrics": ""}),
    ("mp3-id3v23", lambda tmp: id3v23(
        (b"TIT2", b"\x03Caf\xc3\xa9 Song\x00"),
        (b"COMM", b"\x00eng" + b"iTunNORM\x00 0000 0001"),
        (b"COMM", b"\x00eng" + b"\x00" + "Lo-fi beat".encode("latin-1")),
        (b"USLT", b"\x01eng" + "\ufeff".encode("utf-16-le") + b"\x00\x00"
         + "\ufeffFirst line\r\nSecond".encode("utf-16-le")),
    ) + encoded(sine(4800, 48000, 2), 48000, "MP3", "MPEG_LAYER_III"),
     {"title": "Café Song", "caption": "Lo-fi beat", "lyrics": "First line\nSecond"}),
    ("not-audio", lambda tmp: b"ID3\x04\x00\x00\x7f\x7f\x7f\x7fTIT2garbage",
     {"title": "", "caption": "", "lyrics": ""}),
]


@pytest.mark.parametrize("maker, expected", [case[1:] for case in TAGGED], ids=[case[0] for case in TAGGED])
def test_read_tags(tmp_path, maker, expected):
    assert library.read_tags(maker(tmp_path)) == expected


@needs_ffmpeg
@pytest.mark.parametrize("extension", ["flac", "ogg", "mp3", "m4a"])
def test_tags_written_by_ffmpeg(tmp_path, extension):
    data = ffmpeg_file(tmp_path, f"t.{extension}", "-ac", "2", "-metadata", "title=Night Bus",
                       "-metadata", "description=Slow synth\npop", "-metadata", "comment=Slow synth\npop",
                       "-metadata", "lyrics=la la\nla")
    assert library.read_tags(data) == {"title": "Night Bus", "caption": "Slow synth\npop", "lyrics": "la la\nla"}


# A tag reader planted ahead of every other on the path: the worker must ask
# the installed tag library, not read the tags itself.
PLANTED_TINYTAG = """
class TinyTagException(Exception):
    pass


class TinyTag:
    other = {}

    @classmethod
    def get(cls, filename=None, file_obj=None, **options):
        data = file_obj.read()
        if data == b"broken":
            raise TinyTagException("unreadable")
        tag = cls()
        tag.title, tag.comment, tag.other = "Planted " + data.decode(), None, {"lyrics": ["one\\r\\ntwo", "three"]}
        return tag
"""


@pytest.mark.parametrize("data, expected", [
    (b"wave", {"title": "Planted wave", "caption": "", "lyrics": "one\ntwo"}),
    (b"broken", {"title": "", "caption": "", "lyrics": ""}),
])
def test_tags_are_read_by_the_installed_tag_library(tmp_path, worker_root, data, expected):
    (tmp_path / "tinytag.py").write_text(PLANTED_TINYTAG)
    code = f"from tunewick.cover import library; print(repr(library.read_tags({data!r})))"
    done = subprocess.run([sys.executable, "-I", "-c", f"import sys; sys.path[:0] = [{str(tmp_path)!r}, "
                           f"{str(worker_root)!r}]; {code}"], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == repr(expected)


def test_environment_python():
    assert str(library.environment_python("/opt/addon")) == "/opt/addon/.venv/bin/python"


# the score-transcription add-on


@pytest.mark.parametrize("value, message", [
    ("addon", "^The SheetSage2 folder must be an absolute path$"),
    ("~/addon", "^The SheetSage2 folder must be an absolute path$"),
    ("", "^The SheetSage2 folder must be an absolute path$"),
    ("/", r"^/ holds no SheetSage2 folder$"),
], ids=["relative", "home-not-expanded", "empty", "no-layout"])
def test_only_an_absolute_folder_of_the_add_on_layout_is_run(value, message):
    with pytest.raises(ValueError, match=message):
        library.addon_folder(value)


def test_an_add_on_folder_is_resolved(tmp_path):
    (tmp_path / "addon" / "SheetSage2").mkdir(parents=True)
    assert library.addon_folder(f"{tmp_path}/addon/../addon") == (tmp_path / "addon").resolve()


@pytest.mark.parametrize("script, message", [
    (None, "^No Python environment at {root}/.venv/bin/python; create it as the guide shows$"),
    ("for n in 1 2 3 4 5; do echo \"error line $n\" >&2; done; exit 1", "^SheetSage2: error line 3 error line 4 error line 5$"),
    ("echo 'only on stdout'; exit 2", "^SheetSage2: only on stdout$"),
    ("exit 1", "^SheetSage2 did not start$"),
    ("echo 'wrote nothing' >&2; exit 0", "^SheetSage2: wrote nothing$"),
], ids=["no-venv", "last-three-error-lines", "stdout-when-no-stderr", "silent", "no-result-file"])
def test_runner_failures(tmp_path, script, message):
    root = tmp_path / "addon"
    (root / "SheetSage2").mkdir(parents=True)
    if script is not None:
        fake_python(root, script)
    with pytest.raises((ValueError, RuntimeError), match=message.format(root=root)):
        library.SheetSage2().run(root, "--check")


def test_the_runner_runs_offline_with_a_fixed_argument_vector(tmp_path):
    root = tmp_path / "addon"
    (root / "SheetSage2").mkdir(parents=True)
    # $1 is the runner, then --root ROOT --result FILE and the arguments
    fake_python(root, 'printf \'{"argv": "%s", "hub": "%s", "transformers": "%s", "cwd": "%s"}\' '
                      '"$*" "$HF_HUB_OFFLINE" "$TRANSFORMERS_OFFLINE" "$PWD" > "$5"')
    report = library.SheetSage2().run(root, "--audio", "/songs/a b.flac", "--out", "/tmp/out")
    runner, rest = report["argv"].split(" ", 1)
    assert runner == str(library.SheetSage2.RUNNER)
    assert rest.startswith(f"--root {root} --result ") and rest.endswith(" --audio /songs/a b.flac --out /tmp/out")
    assert (report["hub"], report["transformers"]) == ("1", "1")
    assert report["cwd"] != str(root) and not os.path.exists(report["cwd"])


@pytest.mark.parametrize("files, encoder, ok, missing, encoder_name", [
    (("config.json", "model.safetensors", "infer.py"), True, True, [], "MERT-v2-FullSong"),
    (("config.json", "model.safetensors"), False, False, ["SheetSage2/infer.py"], "huggingface cache"),
    ((), False, False, ["SheetSage2/config.json", "SheetSage2/model.safetensors", "SheetSage2/infer.py"],
     "huggingface cache"),
], ids=["complete", "no-infer", "empty-model-folder"])
def test_the_runner_checks_the_model_folder(tmp_path, files, encoder, ok, missing, encoder_name):
    root = make_addon(tmp_path / "addon", encoder=encoder)
    for name in ("config.json", "model.safetensors", "infer.py"):
        if name not in files:
            (root / "SheetSage2" / name).unlink()
    report = library.SheetSage2().run(root, "--check")
    assert (report["ok"], report["missing"], report["encoder"], report["device"]) == (ok, missing, encoder_name, "cpu")
    assert report["torch"] and report["transformers"] and report["python"].startswith("3.")


@pytest.mark.parametrize("ready", [False, True], ids=["path-given", "samples-given-without-ffmpeg"])
def test_the_runner_transcribes_a_song(tmp_path, monkeypatch, ready):
    import soundfile

    root = make_addon(tmp_path / "addon", ready=ready)
    song = tmp_path / "song.flac"
    soundfile.write(song, sine(48000 * 4, 48000, 2).astype(np.float32), 48000, subtype="PCM_24")
    if ready:
        # a prepared environment without FFmpeg reads the FLAC itself
        monkeypatch.setenv("PATH", "/nowhere")
    report = library.SheetSage2().run(root, "--audio", song, "--out", tmp_path / "out", "--melody-only")
    assert report["abc"].startswith("X:1\n") and "K:C\n" in report["abc"] and '"C"' not in report["abc"]
    assert report["abc"] == (tmp_path / "out" / "score.abc").read_text()
    assert report["seconds"] == pytest.approx(4.0, abs=1e-3)
    assert report["abc_error"] is None and report["warnings"] == ["MERT encoder taken from the cache"]
    assert report["device"] == "cpu" and report["load_seconds"] >= 0 and report["transcribe_seconds"] >= 0
