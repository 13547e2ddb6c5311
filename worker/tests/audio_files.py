"""Recordings made for the decoder tests: in memory with libsndfile, or on disk with FFmpeg."""

import io
import shutil
import subprocess

import pytest
import soundfile

FFMPEG = shutil.which("ffmpeg")
needs_ffmpeg = pytest.mark.skipif(FFMPEG is None, reason="FFmpeg is not installed")


def encoded(audio, rate=48000, fmt="WAV", subtype="PCM_24", **strings):
    """`audio` in a file of `fmt`, with the text tags `strings` (title, artist...)."""
    buffer = io.BytesIO()
    with soundfile.SoundFile(buffer, "w", rate, audio.shape[1], subtype, format=fmt) as handle:
        for name, value in strings.items():
            setattr(handle, name, value)
        handle.write(audio)
    return buffer.getvalue()


def ffmpeg_file(tmp_path, name, *arguments, seconds=0.5):
    """The bytes of a 330 Hz sine that FFmpeg writes to `tmp_path / name` with `arguments`."""
    path = tmp_path / name
    subprocess.run([FFMPEG, "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                    f"sine=frequency=330:duration={seconds}", *arguments, "-y", str(path)],
                   check=True, timeout=60)
    return path.read_bytes()
