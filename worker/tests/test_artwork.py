import os
import struct
import subprocess
import zlib

import numpy as np
import pytest

from tunewick.artwork import COVER_SIZE, cover_pixels, png

# Debian's ImageMagick, named by its full path so that no other program of the
# same name decides the test.
IMAGEMAGICK = "/usr/bin/convert"


def tone(seconds, frequency=220.0, rate=48000):
    t = np.arange(int(seconds * rate)) / rate
    left = 0.3 * np.sin(2 * np.pi * frequency * t) * (0.5 + 0.5 * np.sin(2 * np.pi * 0.5 * t))
    right = 0.2 * np.sin(2 * np.pi * 1.5 * frequency * t)
    return np.stack([left, right], axis=1).astype(np.float32)


EMPTY = np.zeros((0, 2), dtype=np.float32)


def chunks(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    position, found = 8, []
    while position < len(data):
        (length,) = struct.unpack(">I", data[position:position + 4])
        kind = data[position + 4:position + 8]
        body = data[position + 8:position + 8 + length]
        (crc,) = struct.unpack(">I", data[position + 8 + length:position + 12 + length])
        assert crc == zlib.crc32(kind + body), kind
        found.append((kind, body))
        position += 12 + length
    return found


def test_same_seed_and_audio_give_the_same_bytes():
    audio = tone(3.0)
    first = png(cover_pixels(42, audio))
    second = png(cover_pixels(42, audio.copy()))
    assert first == second
    assert cover_pixels(42, audio).shape == (COVER_SIZE, COVER_SIZE, 3)


@pytest.mark.parametrize(
    "left, right, same",
    [
        ((None, EMPTY), (0, EMPTY), True),
        ((-17, tone(1.0)), (17, tone(1.0)), True),
        ((5, tone(2.0, 220.0)), (5, tone(2.0, 660.0)), False),
        ((5, tone(2.0)), (6, tone(2.0)), False),
        ((5, tone(2.0)), (5, EMPTY), False),
    ],
    ids=["none-seed-is-zero", "negative-seed-is-its-absolute-value", "other-audio-other-picture",
         "other-seed-other-picture", "audio-or-none"],
)
def test_which_inputs_change_the_picture(left, right, same):
    assert np.array_equal(cover_pixels(*left, size=96), cover_pixels(*right, size=96)) is same


def test_a_song_shorter_than_one_spectrum_frame_gets_a_cover():
    short = tone(1000 / 48000)
    pixels = cover_pixels(3, short, size=64)
    assert pixels.shape == (64, 64, 3) and pixels.dtype == np.uint8
    # the picture comes from the audio, not from invented features
    assert not np.array_equal(pixels, cover_pixels(3, EMPTY, size=64))
    # a picture, not a flat or saturated plane
    assert pixels.std() > 5


def test_png_of_two_rows_and_one_column():
    pixels = np.array([[[1, 2, 3]], [[250, 251, 252]]], dtype=np.uint8)
    found = chunks(png(pixels))
    assert [kind for kind, _ in found] == [b"IHDR", b"IDAT", b"IEND"]
    assert found[0][1] == struct.pack(">IIBBBBB", 1, 2, 8, 2, 0, 0, 0)
    assert zlib.decompress(found[1][1]) == bytes([0, 1, 2, 3, 0, 250, 251, 252])
    assert found[2][1] == b""


@pytest.mark.skipif(not os.path.exists(IMAGEMAGICK), reason="ImageMagick is not installed")
def test_another_decoder_reads_the_cover_back(tmp_path):
    pixels = cover_pixels(7, tone(2.0), size=48)
    path = tmp_path / "cover.png"
    path.write_bytes(png(pixels))
    decoded = subprocess.run([IMAGEMAGICK, f"png:{path}", "-depth", "8", "rgb:-"],
                             capture_output=True, check=True, timeout=60).stdout
    assert decoded == pixels.tobytes()
