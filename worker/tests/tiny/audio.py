"""A small audio process speaking the audio protocol: condition, DiT and decoder requests.

Its DiT turns music tokens into latents of 128 channels that keep the locked
part of the reference exactly; its decoder turns each latent frame into
1,920 stereo PCM frames. Both are deterministic functions of their input
and the seed. Run as `audio.py '<json config>'`; with `fail_seed`, every DiT
request of that seed fails with the text "tiny DiT failure".
"""

import json
import sys
import time

import numpy as np

WIDTH = 128
SAMPLES_PER_FRAME = 1920
CONTEXT = 256


def _latent(tokens, seed):
    codes = np.asarray(tokens, dtype=np.float64)[:, None]
    channels = np.arange(1, WIDTH + 1, dtype=np.float64)[None, :]
    noise = np.random.default_rng([seed, len(tokens)]).standard_normal((len(tokens), WIDTH)) * 0.01
    return (np.sin(codes * channels * 1e-3) + noise).astype(np.float32)


def dit(request):
    started = time.monotonic()
    tokens = request["music_tokens"]
    latent = _latent(tokens, int(request["seed"]))
    reference = np.load(request["reference"], allow_pickle=False) if request.get("reference") else None
    if reference is not None and len(reference):
        locked = len(reference) - int(request.get("redo") or 0)
        latent[:locked] = reference[:locked]
    np.save(request["out"], latent)
    return {"frames": len(tokens), "steps": request.get("steps"), "seconds": time.monotonic() - started,
            "sampler": request.get("sampler"), "backend": "tiny"}


def decoder(request):
    started = time.monotonic()
    latent = np.load(request["latent"], allow_pickle=False)
    frames = len(latent)
    envelope = np.repeat(0.1 * np.tanh(latent.mean(axis=1)) + 0.2, SAMPLES_PER_FRAME)
    phase = 2 * np.pi * 220 * np.arange(frames * SAMPLES_PER_FRAME) / 48000
    pcm = np.stack([envelope * np.sin(phase), envelope * np.cos(phase)], axis=1).astype(np.float32)
    pcm_start = 0
    if request.get("first_piece"):
        stable = frames - CONTEXT if frames > CONTEXT else frames
        pcm = pcm[:stable * SAMPLES_PER_FRAME]
    else:
        pcm_start = int(request.get("pcm_start") or 0)
        pcm = pcm[pcm_start:]
    np.save(request["out"], pcm)
    return {"samples": len(pcm), "seconds": time.monotonic() - started, "pcm_start": pcm_start, "codec_tail": 0,
            "backend": "tiny"}


def main():
    config = json.loads(sys.argv[1]) if len(sys.argv) > 1 else {}
    out = sys.stdout
    out.write(json.dumps({"ready": "audio", "backend": "tiny", "device": "cpu"}) + "\n")
    out.flush()
    for line in sys.stdin:
        if not line.strip():
            continue
        request = json.loads(line)
        try:
            if request.get("prefetch_condition"):
                result = {}
            elif "prepare_condition" in request:
                result = {"seconds": 0.001, "finished_at": time.monotonic(), "cache_hits": 0}
            elif "music_tokens" in request:
                if request.get("seed") == config.get("fail_seed"):
                    raise RuntimeError("tiny DiT failure")
                result = dit(request)
            elif "latent" in request:
                result = decoder(request)
            else:
                raise ValueError("unknown audio request")
            reply = {"result": result}
        except Exception as error:
            reply = {"error": str(error)}
        out.write(json.dumps(reply) + "\n")
        out.flush()


if __name__ == "__main__":
    main()
