"""Covers of library songs with the 1.5 generation: the source's own codes and a head start from its latent.

A cover names its source by library id. The source recording is encoded to
VAE moments in tiles, one posterior sample a frame becomes the session's
`cover_latent`, and the 5 Hz codes come from the audio tokenizer (or, for a
source made with this generation and named by its checkpoint, from that
checkpoint, so its exact codes survive). The diffusion then starts part of
the way along the DiT's own schedule from a blend of noise and that latent
(`schedule`, `initial_state`).

The source's folder is found only from its id inside the song library; a
link that leads elsewhere is no source. A checkpoint is read without
unpickling anything and its metadata as JSON only.
"""

import json
import math
import re
from pathlib import Path

from ...paths import valid_id
from . import lm
from .audio import MODEL

SAMPLE_RATE = 48_000
LATENT_RATE = 25
SAMPLES_PER_FRAME = SAMPLE_RATE // LATENT_RATE
TILE = 250
TILE_CONTEXT = 16
NOISE_STRENGTH = 0.20
MIN_SECONDS = 10
CHECKPOINT = re.compile(r"compute-[0-9a-f]{32}\.npz")
SILENT = "Silent or invalid reference audio"


def source_path(root, id):
    """`<root>/<id>/audio.f32` of a library song, refused when it leads outside the library or is empty."""
    if root is None or not Path(root).is_dir() or not valid_id(id):
        raise ValueError("Expected a reference song ID")
    expected = Path(root).resolve() / id / "audio.f32"
    try:
        found = (Path(root) / id / "audio.f32").resolve(strict=True)
        good = found == expected and found.is_file() and found.stat().st_size >= 8
    except OSError:
        good = False
    if not good:
        raise ValueError("Reference song has no local audio")
    return expected


def source_seconds(path):
    """The source's length in whole seconds, at least 10 (the last note is kept)."""
    samples = Path(path).stat().st_size // 8
    return max(MIN_SECONDS, math.ceil(samples / SAMPLE_RATE))


def saved_codes(path, options):
    """The first duration x 5 codes of the source's checkpoint named in the options, or None without one."""
    import numpy as np

    name = options.get("reference_checkpoint")
    if not name:
        return None
    if not isinstance(name, str) or not CHECKPOINT.fullmatch(name):
        raise ValueError("Invalid reference checkpoint")
    folder = Path(path).parent
    try:
        checkpoint = (folder / name).resolve(strict=True)
        good = checkpoint == folder / name and checkpoint.is_file()
    except OSError:
        good = False
    if not good:
        raise ValueError("Invalid reference checkpoint path")
    with np.load(checkpoint, allow_pickle=False) as archive:
        header = json.loads(str(archive["metadata"][()]))
    source_options = header.get("options") if isinstance(header, dict) else None
    if (not isinstance(source_options, dict) or header.get("id") != options.get("reference_id")
            or source_options.get("model") != MODEL):
        raise ValueError("Unexpected source model or song")
    state = lm.validate(header.get("state"))
    wanted = int(options["duration"]) * lm.RATE
    if len(state["codes"]) < wanted:
        raise ValueError("Reference codes do not cover the requested duration")
    return list(state["codes"][:wanted])


def _tiles(frames):
    return [(start, min(start + TILE, frames)) for start in range(0, frames, TILE)]


def encode_source(pcm, seconds, encode, cancelled):
    """VAE moments [seconds x 25, 128] of the source PCM [samples, 2], encoded a tile at a time.

    `encode(chunk [samples, 2]) -> moments [frames, 128]`; each tile is cut
    with 16 frames of context on either side (within the song), zero-padded
    where the source ends early.
    """
    import numpy as np

    from ..whole_song import Interrupted

    frames = seconds * LATENT_RATE
    moments = []
    peak = 0.0
    for start, end in _tiles(frames):
        if lm.is_cancelled(cancelled):
            raise Interrupted()
        low, high = max(0, start - TILE_CONTEXT), min(frames, end + TILE_CONTEXT)
        chunk = np.zeros(((high - low) * SAMPLES_PER_FRAME, 2), dtype=np.float32)
        piece = np.asarray(pcm[low * SAMPLES_PER_FRAME:high * SAMPLES_PER_FRAME], dtype=np.float32)
        chunk[:len(piece)] = piece
        if not np.isfinite(chunk).all():
            raise ValueError("Invalid reference audio")
        peak = max(peak, float(np.abs(chunk).max(initial=0.0)))
        encoded = np.asarray(encode(chunk), dtype=np.float32)
        moments.append(encoded[start - low:end - low])
    result = np.concatenate(moments, axis=0)
    if peak == 0.0 or not np.isfinite(result).all():
        raise ValueError(SILENT)
    return result


def posterior_sample(moments, seed):
    """One latent frame per moment: mean + (softplus(scale) + 0.0001) x N(0, 1), the noise seeded with (seed, 1)."""
    import numpy as np

    means, scales = moments[:, :64], moments[:, 64:]
    deviation = np.logaddexp(0.0, scales) + 1e-4
    # the pair keeps this draw apart from the diffusion noise, which the seed alone seeds
    normal = np.random.default_rng([int(seed), 1]).standard_normal(means.shape).astype(np.float32)
    return (means + deviation * normal).astype(np.float32)


def torch_encoder(pipe):
    """The PyTorch pipeline's VAE as an `encode` of `encode_source`."""
    import torch

    def encode(chunk):
        with torch.no_grad():
            audio = torch.from_numpy(chunk.T.copy())[None].to(pipe.vae.device, pipe.vae.dtype)
            parameters = pipe.vae.encode(audio).latent_dist.parameters
        return parameters[0].transpose(0, 1).float().cpu().numpy()

    return encode


def torch_tokens(pipe):
    """The PyTorch pipeline's audio tokenizer over one latent tile [frames, 64]."""
    import torch

    def tokens(tile):
        with torch.no_grad():
            latent = torch.from_numpy(tile)[None].to(pipe.device, pipe.transformer.dtype)
            return pipe.audio_tokenizer.tokenize(latent)[0].tolist()

    return tokens


def _mlx_source(pipe):
    """(encode, tokens) of the MLX audio models: a source encoder loaded for this cover alone."""
    from ... import optional

    family = optional.part("backend.orv15.mlx", "The Orvane 1.5 MLX audio models")
    return family.SourceEncoder(pipe.vae.root), pipe.source_tokens


def cover_codes(session, pipe, backend):
    """The cover's codes; sets the session's `cover_latent` from the source recording."""
    from ...audio_output import committed_pcm
    from ..whole_song import Interrupted

    options = session.options
    path = source_path(session.directory.parent, options.get("reference_id"))
    seconds = int(options["duration"])
    if backend == "mlx":
        encoder, tokens = _mlx_source(pipe)
    else:
        encoder, tokens = torch_encoder(pipe), torch_tokens(pipe)
    moments = encode_source(committed_pcm(path), seconds, encoder, session.cancelled)
    # the MLX source encoder leaves memory before the codes are drawn
    del encoder
    session.cover_latent = posterior_sample(moments, options["seed"])
    saved = saved_codes(path, options)
    if saved is not None:
        return saved
    codes = []
    for start, end in _tiles(len(session.cover_latent)):
        if session.cancelled.is_set():
            raise Interrupted()
        codes.extend(int(code) for code in tokens(session.cover_latent[start:end]))
    if len(codes) != seconds * lm.RATE:
        raise ValueError("Unexpected reference token count")
    return codes


def decode_request(session):
    """The render request of a song: its saved state, plus the source latent and strength for a cover."""
    import numpy as np

    request = dict(session.state)
    strength = session.options.get("cover_noise_strength")
    if strength:
        latent = session.cover_latent
        frames = int(session.options["duration"]) * LATENT_RATE
        if latent is None or np.shape(latent) != (frames, 64) or not np.isfinite(latent).all():
            raise ValueError("Missing or invalid cover latent")
        request.update(source_latent=np.asarray(latent, dtype=np.float32), cover_noise_strength=float(strength))
    return request


def schedule(params, strength):
    """The cover's noise levels: the variant's shifted grid from the point nearest 1 − strength down to 0."""
    steps, shift = int(params["steps"]), float(params["shift"])
    grid = [1 - index / steps for index in range(steps + 1)]
    shifted = [shift * u / (1 + (shift - 1) * u) for u in grid]
    start = min(range(steps), key=lambda index: abs(shifted[index] - (1 - strength)))
    return shifted[start:]


def initial_state(noise, source, t):
    """t x noise + (1 − t) x source, computed in 32-bit float and cast back to the noise's type."""
    import torch

    source = torch.as_tensor(source)
    if source.ndim == noise.ndim - 1:
        source = source[None]
    if tuple(source.shape) != tuple(noise.shape):
        raise ValueError("Reference frames do not match the diffusion window")
    blended = t * noise.float() + (1 - t) * source.to(noise.device).float()
    return blended.to(noise.dtype)
