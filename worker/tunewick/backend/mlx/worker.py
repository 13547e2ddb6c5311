"""The MLX audio process: the DiT and the audio decoder in one resident process on Apple silicon.

Run as `env MLX_CONV_WINOGRAD=0 python -m tunewick.backend.mlx.worker --dit
<folder> --decoder <folder>` (Winograd convolution off: direct convolution
is faster and closer to the reference on the decoder's shapes). It loads
both models once, writes `{"ready": "audio", "backend": "mlx", "device":
"gpu", "text_encoder_bits": <width>}` ("cpu" where MLX has no Metal device)
and answers the audio protocol (`backend.audio_protocol`) until its input ends; the
service's pipeline starts a new process when the language model's width no
longer matches the encoders'.

Memory: the language-model process shares the same unified memory, so the
buffer cache is limited (`TUNEWICK_MLX_CACHE_LIMIT_MB`, default 2048, a
negative value counting as 0) and released after loading and after every
reply that measures it; on Metal, the only device whose allocator MLX
measures, every DiT and decoder reply carries `mlx_memory_mib` (the peak
since start, read first, then the active memory and the cache after the
release).

Threading: one thread; requests are answered in order.
"""

import argparse
import json
import os
import sys

from ...host import encoding, logging_setup
from ...host.loading import model_load, report_model_loads
from .. import audio_protocol, threads
from . import device_name, has_metal

log = logging_setup.get_logger("audio/mlx")

DEFAULT_CACHE_MB = 2048
MIB = 1024 * 1024


def parse_args(argv):
    parser = argparse.ArgumentParser(prog="python -m tunewick.backend.mlx.worker",
                                     description="The DiT and the audio decoder on MLX.")
    parser.add_argument("--dit", required=True, help="DiT model directory")
    parser.add_argument("--decoder", required=True, help="audio decoder model directory")
    return parser.parse_args(argv)


def cache_limit_bytes(names=("TUNEWICK_MLX_CACHE_LIMIT_MB",)):
    """The buffer-cache limit: the first of the variables `names` that is set, else 2048 MiB; negative is 0."""
    name = next((name for name in names if os.environ.get(name) not in (None, "")), None)
    if name is None:
        return DEFAULT_CACHE_MB * MIB
    text = os.environ[name]
    try:
        megabytes = int(text)
    except ValueError:
        log.warning("{}={} is not a number; the cache keeps {} MiB", name, text, DEFAULT_CACHE_MB)
        megabytes = DEFAULT_CACHE_MB
    return max(0, megabytes) * MIB


def memory():
    """{"mlx_memory_mib": {"active", "cache", "peak"}} in whole MiB, after releasing the buffer cache.

    Empty without Metal: MLX's allocator then measures nothing, and zeros
    would read as a measurement.
    """
    import mlx.core as mx

    if not has_metal():
        return {}
    peak = mx.get_peak_memory()
    mx.clear_cache()
    return {"mlx_memory_mib": {"active": round(mx.get_active_memory() / MIB), "cache": round(mx.get_cache_memory() / MIB),
                               "peak": round(peak / MIB)}}


def reserve_stdout():
    """The protocol's own copy of standard output; descriptor 1 and `sys.stdout` then point at standard error."""
    sys.stdout.flush()
    stream = os.fdopen(os.dup(1), "w", encoding="utf-8", errors="backslashreplace", buffering=1)
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    return stream


def load(args, output):
    import mlx.core as mx

    from .audio_decoder import TunewickBrevixAudioDecoder
    from .dit import TunewickBrevixDiT

    mx.set_default_device(mx.gpu if has_metal() else mx.cpu)
    mx.set_cache_limit(cache_limit_bytes())
    with report_model_loads(output, "mlx"):
        with model_load("DiT", args.dit):
            dit = TunewickBrevixDiT(args.dit)
        with model_load("Audio decoder", args.decoder):
            decoder = TunewickBrevixAudioDecoder(args.decoder)
    mx.clear_cache()
    return dit, decoder


def serve(args):
    output = reserve_stdout()
    encoding.utf8_streams(output, sys.stderr)
    logging_setup.configure("audio/mlx")
    # the NumPy arrays of a machine without Metal multiply through the BLAS library
    threads.claim("audio", framework=False)
    log.info("MLX audio worker on the {}, sharing memory with the language model", device_name().upper())
    try:
        dit, decoder = load(args, output)
    except Exception as error:
        log.error("the audio models could not be loaded: {}", error)
        output.write(json.dumps({"error": str(error) or type(error).__name__}) + "\n")
        output.flush()
        return 1
    import mlx.core as mx
    import numpy as np

    handle = audio_protocol.audio_handler(dit, decoder, "mlx", mx.array, np.asarray, measure=memory)
    ready = {"ready": "audio", "backend": "mlx", "device": device_name(), "text_encoder_bits": dit.text_bits}
    audio_protocol.serve_requests(output, ready, handle)
    return 0


def main(argv=None):
    return serve(parse_args(sys.argv[1:] if argv is None else argv))


if __name__ == "__main__":
    sys.exit(main())
