"""The audio process's JSON-lines protocol, whatever back end renders the audio.

Standard output carries one compact JSON object a line: first the ready line
(`ready` "audio", `backend`, `device`, and what the back end adds), then one
reply per request in request order, `{"result": {...}}` or
`{"error": "..."}`; around a request that carries `_warmup`, `model_warmup`
events ("warming" before, "warmed" or "failed" after, before the reply).

Requests on standard input, recognised by their keys in this order:

- `{"prefetch_condition": true}`: the DiT's `prefetch_condition()`, or
  `{"prefetch": false}` when it has none;
- `{"prepare_condition": <condition>}`: the DiT's `prepare_condition`;
- `{"latent": path, "out": path, "pcm_start"?: n, "first_piece"?: bool}`:
  the decoder, latent to stereo PCM (frames x 2) saved at `out`;
- `{"music_tokens": [...], "condition", "reference": path, "out": path,
  "seed", "redo", "steps", "cfg_scale", "sampler", "full_context"}`: the DiT,
  one window's tokens to a latent saved at `out`.

Arrays travel as ".npy" files (no pickled objects). `audio_handler` maps the
requests onto a back end's two models; `serve_requests` runs the loop.
"""

import json
import os
import sys
import time
import traceback

from ..host import encoding, logging_setup
from ..host.loading import WarmupTimer
from ..solver import DEFAULT_SAMPLER, default_steps

log = logging_setup.get_logger("audio")


def reserve_stdout():
    """The protocol's own copy of standard output; descriptor 1 and `sys.stdout` then point at standard error.

    Whatever a library or a started program prints lands in the log, never
    between two protocol lines.
    """
    sys.stdout.flush()
    stream = os.fdopen(os.dup(1), "w", encoding="utf-8", errors="backslashreplace", buffering=1)
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    return stream


def _load(path):
    import numpy as np

    return np.load(path, allow_pickle=False)


def _save(path, array):
    import numpy as np

    with open(path, "wb") as handle:
        np.save(handle, np.asarray(array), allow_pickle=False)


def audio_handler(dit, decoder, backend, to_array, to_numpy, measure=None):
    """The request handler: request object -> result object (raises on failure)."""

    def extra():
        return measure() if measure is not None else {}

    def denoise(request):
        sampler = request.get("sampler") or DEFAULT_SAMPLER
        steps = request.get("steps") or default_steps(sampler)
        scale = request.get("cfg_scale")
        scale = 1.0 if scale is None else float(scale)
        reference = to_array(_load(request["reference"]))
        started = time.monotonic()
        # by name: the MLX DiT takes everything after the reference as keywords only
        latent, metrics = dit.generate(request["music_tokens"], request["condition"], reference,
                                       seed=request.get("seed"), redo=int(request.get("redo") or 0),
                                       steps=int(steps), scale=scale, sampler=sampler,
                                       full_context=bool(request.get("full_context")))
        _save(request["out"], to_numpy(latent))
        log.debug("denoise: {} frames ({} padded), {} steps, {}, {:.3f} s", metrics.get("frames"),
                  metrics.get("model_frames"), steps, sampler, time.monotonic() - started)
        return dict(metrics, backend=backend, **extra())

    def decode(request):
        started = time.monotonic()
        latent = to_array(_load(request["latent"]))
        start = int(request.get("pcm_start") or 0)
        if request.get("first_piece"):
            pieces = decoder.iter_pcm(latent, start_sample=start)
            try:
                pcm = to_numpy(next(pieces))
            except StopIteration:
                pcm = to_numpy(decoder.decode(latent, start_sample=start))
            finally:
                pieces.close()
        else:
            pcm = to_numpy(decoder.decode(latent, start_sample=start))
        _save(request["out"], pcm)
        seconds = time.monotonic() - started
        frames = len(pcm)
        log.debug("decode: {} frames from {} in {:.3f} s (x{:.1f} real time)", frames, start, seconds,
                  frames / 48000 / seconds if seconds else 0)
        return dict({"samples": frames, "seconds": seconds, "pcm_start": start, "codec_tail": 0,
                     "backend": backend}, **extra())

    def handle(request):
        if request.get("prefetch_condition"):
            prefetch = getattr(dit, "prefetch_condition", None)
            return prefetch() if prefetch is not None else {"prefetch": False}
        if "prepare_condition" in request:
            return dit.prepare_condition(request["prepare_condition"])
        if "latent" in request:
            return decode(request)
        if "music_tokens" in request:
            return denoise(request)
        raise ValueError("unknown audio request")

    return handle


def _line(output, message):
    output.write(json.dumps(message, ensure_ascii=False, separators=(",", ":")) + "\n")
    output.flush()


def serve_requests(output, ready, handle):
    """Write the ready line, then answer standard input line by line until it ends."""
    encoding.utf8_streams(output, sys.stderr)
    logging_setup.configure(f"audio/{ready.get('backend')}")
    _line(output, ready)
    warmup = WarmupTimer(output)
    for line in sys.stdin:
        if not line.strip():
            continue
        try:
            request = json.loads(line)
            if not isinstance(request, dict):
                raise ValueError("an audio request must be a JSON object")
            warming = bool(request.pop("_warmup", False))
            component = "decoder" if "latent" in request else "dit"
            with warmup.measure(component, warming):
                reply = {"result": handle(request)}
        except Exception as error:
            traceback.print_exc(file=sys.stderr)
            reply = {"error": str(error) or type(error).__name__}
        try:
            _line(output, reply)
        except (TypeError, ValueError) as error:
            _line(output, {"error": f"the reply could not be written: {error}"})
