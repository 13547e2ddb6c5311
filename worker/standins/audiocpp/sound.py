"""The stand-in's model: the generated audio decoder that a metadata-only GGUF file names, and the sound of one request.

The model file is a GGUF file of metadata only (`native.gguf_file`), as
the tiny-model generator writes it: `tunewick.standin.folder` names the
generated decoder folder, relative to the file, and the optional
`tunewick.standin.event_seconds` is how long the model takes for each
streamed piece (a slow model, for watching a stream while it runs).

A request's sound is a real output of the decoder: a short latent drawn
from the request's own digest is decoded once, and the song is that clip
over and over, every pass at its own level. The same request gives the same
samples to the bit in any process, which is what a replay relies on.
"""

import hashlib
import json
import math

from native import gguf_file

CLIP_FRAMES = 12
DECODER_RATE = 48_000
PACE = "tunewick.standin.event_seconds"


def key(text, options):
    """The digest of what makes a request's sound."""
    material = json.dumps([text, options], sort_keys=True, separators=(",", ":"), ensure_ascii=True)
    return int.from_bytes(hashlib.sha256(material.encode()).digest()[:8], "little") & 0x7FFF_FFFF_FFFF_FFFF


class Model:
    def __init__(self, path):
        import torch

        from tunewick.backend.pytorch.decoder import TunewickBrevixAudioDecoder

        # one thread: the same request must give the same bits every time
        torch.set_num_threads(1)
        values = gguf_file.read_metadata(path)
        self.pace = float(values.get(PACE, "0"))
        self.decoder = TunewickBrevixAudioDecoder(gguf_file.folder(path), "cpu")

    def sound(self, seed, seconds, rate, channels):
        """(frames, channels) float32 at `rate`: `seconds` of the clip that `seed` draws."""
        import numpy as np
        import torch

        generator = torch.Generator().manual_seed(seed)
        latent = torch.randn(CLIP_FRAMES, 128, generator=generator) * 0.8
        with torch.no_grad():
            clip = self.decoder.decode(latent, 0).float().numpy()
        frames = max(1, round(seconds * DECODER_RATE))
        passes = math.ceil(frames / len(clip))
        levels = np.random.default_rng(seed).uniform(0.3, 1.0, passes).astype(np.float32)
        song = (np.tile(clip, (passes, 1)) * np.repeat(levels, len(clip))[:, None])[:frames]
        if rate != DECODER_RATE:
            from scipy import signal

            common = math.gcd(rate, DECODER_RATE)
            song = signal.resample_poly(song, rate // common, DECODER_RATE // common, axis=0)
        if channels == 1:
            song = song.mean(axis=1, keepdims=True)
        return np.ascontiguousarray(np.clip(song, -1.0, 1.0), dtype=np.float32)


def wav(samples, rate):
    """Base64 text of a 32-bit float WAV file of the samples."""
    import base64
    import io

    import soundfile

    buffer = io.BytesIO()
    soundfile.write(buffer, samples, rate, format="WAV", subtype="FLOAT")
    return base64.b64encode(buffer.getvalue()).decode("ascii")
