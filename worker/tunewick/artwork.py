"""Cover pictures drawn from a song's seed and audio.

One visual system for the whole library: a soft mesh-gradient ground in a
hand-picked palette, one figure taken from the audio, and film grain. The
picture is a pure function of the seed and the audio: every random draw
comes from generators seeded with them, in a fixed order, so the same song
always gets the same bytes and two takes with the same seed still differ.

Coordinates: x runs from -1 (left) to 1 (right) over the columns and y from
-1 (top row) to 1 (bottom row); colours are floats 0..1 until the last step.
"""

# NumPy is imported inside the functions: the package must import on a
# machine that lacks it.

import struct
import zlib

COVER_SIZE = 384

ENVELOPE_POINTS = 96
MOMENTS = 32
BANDS = 48
FFT_SIZE = 4096

# Five colours each, dark to light, the accent near the light end.
PALETTES = tuple(
    tuple(tuple(int(colour[i:i + 2], 16) / 255.0 for i in (0, 2, 4)) for colour in row.split())
    for row in (
        "0b132b 1c2541 3a506b 5bc0be f6f1d1",
        "03071e 370617 d00000 f48c06 ffba08",
        "10002b 3c096c 7b2cbf c77dff ffd6ff",
        "001219 005f73 0a9396 ee9b00 f4f1de",
        "2b2d42 4a4e69 8d99ae ef233c edf2f4",
        "081c15 1b4332 40916c 95d5b2 fefae0",
        "000000 14213d 3a3a3a fca311 ffffff",
        "231942 5e548e 9f86c0 e0b1cb fff1e6",
        "0d1b2a 1b263b 415a77 ff6b6b e0e1dd",
        "240046 8338ec 3a86ff ff006e ffbe0b",
        "22223b 4a4e69 9a8c98 c9ada7 f2e9e4",
        "3d0c11 7a0f1e d80032 f78764 fffcf2",
        "011627 0b3954 2ec4b6 ff9f1c fdfffc",
        "1b1b1e 373f51 58a4b0 a9bcd0 f4f4f6",
        "14004d 2d00f7 bc00dd f20089 ffb600",
        "1a1a1a 2f3e46 52796f cad2c5 f8f4e3",
        "2a0a3c 5f0f40 9a031e fb8b24 fff3b0",
        "0a0908 22333b 5e503f c6ac8f f2f4f3",
    )
)

STYLES = ("ridges", "sun", "bars", "arcs")

GRAIN = 0.028
# (colour index, count, size): about 60, 25 and 15 % of the area
BLOBS = ((0, 3, 1.1), (1, 2, 0.75), (2, 2, 0.5))


def _stroke(distance, half_width):
    """Coverage of a line of the given half-width, soft over about one pixel."""
    import numpy as np

    return np.clip((half_width - np.abs(distance)) / 0.006 + 0.5, 0.0, 1.0)


def _blend(image, colour, coverage):
    import numpy as np

    coverage = coverage[..., None]
    return image * (1.0 - coverage) + np.asarray(colour) * coverage


# features


def _features(audio, first):
    """(envelope [96], spectrogram [32, 48], brightness), all in 0..1."""
    import numpy as np

    audio = np.asarray(audio)
    if len(audio) == 0:
        envelope = 0.3 + 0.5 * first.random(ENVELOPE_POINTS)
        spectrogram = first.random((MOMENTS, BANDS)) ** 2
        brightness = first.random()
        return envelope, spectrogram, brightness

    mono = audio.astype(np.float64).mean(axis=1)
    envelope = np.array([
        np.sqrt(np.mean(piece ** 2)) if len(piece) else 0.0
        for piece in np.array_split(mono, ENVELOPE_POINTS)
    ])
    envelope /= max(envelope.max(), 1e-9)

    edges = np.unique(np.geomspace(2, 2048, BANDS + 1).astype(np.int64))
    length = len(mono)
    rows = []
    for moment in range(MOMENTS):
        start = int((moment + 0.5) * length / MOMENTS)
        frame = mono[start:start + FFT_SIZE]
        frame = frame * np.hanning(len(frame))
        magnitude = np.abs(np.fft.rfft(frame, FFT_SIZE))
        rows.append([magnitude[low:high].mean() for low, high in zip(edges[:-1], edges[1:])])
    values = np.log1p(np.array(rows))
    values /= max(values.max(), 1e-9)
    source = np.arange(values.shape[1])
    wanted = np.linspace(0, values.shape[1] - 1, BANDS)
    spectrogram = np.array([np.interp(wanted, source, row) for row in values])

    columns = spectrogram.mean(axis=0)
    total = columns.sum()
    brightness = float((np.arange(BANDS) * columns).sum() / total / (BANDS - 1)) if total > 0 else 0.0
    return envelope, spectrogram, brightness


def _envelope_hash(envelope, empty):
    import numpy as np

    if empty:
        return 0
    return zlib.crc32((envelope * 255).astype(np.uint8).tobytes())


# ground


def _flow(x, y, scale, rounds, rng):
    """Smooth turbulence in about -1..1."""
    import numpy as np

    u, v = x * scale, y * scale
    for _ in range(rounds):
        p, q = 2 * np.pi * rng.random(), 2 * np.pi * rng.random()
        u, v = (u + 0.55 * np.sin(1.9 * v + p) + 0.2 * np.sin(4.3 * v + q),
                v + 0.55 * np.sin(2.1 * u + q) + 0.2 * np.sin(3.7 * u + p))
    r1, r2 = rng.random(), rng.random()
    return np.sin(1.3 * u + 6 * r1) * np.cos(1.1 * v + 6 * r2)


def _ground(x, y, palette, rng):
    import numpy as np

    u = x + 0.18 * _flow(x, y, 0.9, 2, rng)
    v = y + 0.18 * _flow(y, x, 0.9, 2, rng)
    total = np.zeros(x.shape)
    colour = np.zeros(x.shape + (3,))
    for index, count, size in BLOBS:
        for _ in range(count):
            cx = -1.2 + 2.4 * rng.random()
            cy = -1.2 + 2.4 * rng.random()
            weight = np.exp(-((u - cx) ** 2 + (v - cy) ** 2) / size ** 2)
            total += weight
            colour += weight[..., None] * np.asarray(palette[index])
    return colour / total[..., None]


# figures


def _ridges(image, ground, x, y, palette, envelope, spectrogram, rng):
    import numpy as np

    n = int(rng.integers(9, 15))
    c = (x[0] + 1) / 2
    window = np.clip(1.25 - 2.3 * np.abs(c - 0.5), 0.0, 1.0) ** 2
    light, lightest = np.asarray(palette[3]), np.asarray(palette[4])
    for i in range(n):
        row = spectrogram[(31 * i) // (n - 1)]
        smooth = np.convolve(row, (0.2, 0.6, 0.2), mode="same")
        profile = np.interp(47 * c, np.arange(BANDS), smooth)
        curve = -0.5 + 1.25 * i / (n - 1) - 0.5 * profile * window
        # the ridge hides what was drawn behind it
        below = y > curve[None, :]
        image = np.where(below[..., None], ground, image)
        colour = light + (lightest - light) * i / (n - 1)
        image = _blend(image, colour, _stroke(y - curve[None, :], 0.009))
    return image


def _sun(image, ground, x, y, palette, envelope, spectrogram, rng):
    import numpy as np

    cx = -0.15 + 0.3 * rng.random()
    cy = -0.15 + 0.3 * rng.random()
    k = np.arange(-8, 9)
    kernel = np.exp(-(k / 3.5) ** 2)
    kernel /= kernel.sum()
    count = len(envelope)
    smooth = np.array([
        sum(weight * envelope[(j - offset) % count] for offset, weight in zip(k, kernel))
        for j in range(count)
    ])
    angle = np.arctan2(y - cy, x - cx)
    position = (angle + np.pi) / (2 * np.pi) * count
    low = np.floor(position)
    fraction = position - low
    low = low.astype(np.int64) % count
    value = smooth[low] * (1 - fraction) + smooth[(low + 1) % count] * fraction
    edge = 0.38 + 0.10 * (value - smooth.mean())
    radius = np.sqrt((x - cx) ** 2 + (y - cy) ** 2)

    lit = np.clip((y - cy + 0.45) / 0.9, 0.0, 1.0)[..., None]
    disc = np.asarray(palette[4]) * (1 - lit) + np.asarray(palette[3]) * lit
    coverage = _stroke(radius, edge)[..., None]
    image = image * (1 - coverage) + disc * coverage
    for ring in (1, 2):
        image = _blend(image, palette[4], _stroke(radius - (edge + 0.11 * ring), 0.004) / ring)
    return image


def _bars(image, ground, x, y, palette, envelope, spectrogram, rng):
    import numpy as np

    n = int(rng.integers(20, 44))
    heights = 0.06 + 0.62 * np.array([piece.mean() for piece in np.array_split(envelope, n)])
    slot = 1.72 / n
    cap = 0.28 * 1.72 / n
    # each column belongs to its nearest bar; the capsules never reach a neighbour's slot
    index = np.clip(np.floor((x[0] + 0.86) / slot).astype(np.int64), 0, n - 1)
    centre = -0.86 + (index + 0.5) * slot
    reach = (heights[index] - cap)[None, :]
    along = np.clip(y, -reach, reach)
    distance = np.sqrt((x - centre[None, :]) ** 2 + (y - along) ** 2)
    inside = _stroke(distance, cap)
    light, lightest = np.asarray(palette[3]), np.asarray(palette[4])
    shade = np.clip(0.5 - y, 0.0, 1.0)[..., None]
    colour = light + (lightest - light) * shade
    coverage = inside[..., None]
    return image * (1 - coverage) + colour * coverage


def _arcs(image, ground, x, y, palette, envelope, spectrogram, rng):
    import numpy as np

    n = int(rng.integers(5, 9))
    columns = spectrogram.mean(axis=0)
    levels = np.array([piece.mean() for piece in np.array_split(columns, n)])
    levels /= max(levels.max(), 1e-9)
    radius = np.sqrt(x ** 2 + y ** 2)
    turns = (np.arctan2(y, x) / (2 * np.pi)) % 1.0
    for ring in range(n):
        start = rng.random()
        length = 0.2 + 0.72 * levels[ring]
        on_arc = ((turns - start) % 1.0) <= length
        coverage = _stroke(radius - (0.16 + 0.68 * ring / (n - 1)), 0.022) * on_arc
        image = _blend(image, palette[4] if ring % 2 else palette[3], coverage)
    return image


FIGURES = {"ridges": _ridges, "sun": _sun, "bars": _bars, "arcs": _arcs}


def cover_pixels(seed, audio, size=COVER_SIZE):
    """size x size x 3 unsigned bytes (rows top to bottom, RGB) for a song.

    `seed` may be None; `audio` is frames x 2 and may be empty.
    """
    import numpy as np

    s = abs(int(seed)) if seed is not None else 0
    audio = np.asarray(audio, dtype=np.float32).reshape(-1, 2)
    empty = len(audio) == 0
    envelope, spectrogram, _ = _features(audio, np.random.default_rng(s))
    rng = np.random.default_rng([s, _envelope_hash(envelope, empty)])

    palette = PALETTES[int(rng.integers(0, len(PALETTES)))]
    if rng.random() < 0.2:
        palette = palette[::-1]

    axis = np.linspace(-1.0, 1.0, size)
    x, y = np.meshgrid(axis, axis)
    ground = _ground(x, y, palette, rng)
    style = STYLES[int(rng.integers(0, len(STYLES)))]
    image = FIGURES[style](ground.copy(), ground, x, y, palette, envelope, spectrogram, rng)

    image = image + rng.normal(0.0, GRAIN, (size, size))[..., None]
    return (np.clip(image, 0.0, 1.0) * 255).astype(np.uint8)


def _chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png(pixels):
    """The PNG file (8-bit RGB, no interlace) of a rows x columns x 3 byte array."""
    import numpy as np

    pixels = np.ascontiguousarray(pixels, dtype=np.uint8)
    height, width, channels = pixels.shape
    if channels != 3:
        raise ValueError("a cover picture has three colour channels")
    rows = np.concatenate([np.zeros((height, 1), dtype=np.uint8), pixels.reshape(height, width * 3)], axis=1)
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"".join([
        b"\x89PNG\r\n\x1a\n",
        _chunk(b"IHDR", header),
        _chunk(b"IDAT", zlib.compress(rows.tobytes(), 6)),
        _chunk(b"IEND", b""),
    ])
