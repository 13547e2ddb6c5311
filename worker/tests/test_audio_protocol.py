"""The audio process's protocol, against a real process serving two small stand-in models."""

import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

WORKER = Path(__file__).resolve().parents[1]

SERVER = r'''
import sys
import numpy as np
from tunewick.backend import audio_protocol

class DiT:
    def generate(self, tokens, condition, reference, seed, redo, steps, scale, sampler, full_context):
        if seed == 13:
            raise RuntimeError("no window for seed 13")
        latent = np.full((len(tokens), 128), float(len(reference)), np.float32)
        return latent, {"frames": len(tokens), "steps": steps, "sampler": sampler, "cfg_scale": scale,
                        "full_context": full_context, "redo": redo, "seed": seed}

    def prepare_condition(self, condition):
        return {"seconds": 0.0, "cache_hits": 0, "caption": condition["caption"]}

class Decoder:
    def iter_pcm(self, latent, start_sample=0):
        start = start_sample
        pcm = np.repeat(latent[:, :2], 1920, axis=0)
        half = len(pcm) // 2
        for piece in (pcm[start:max(start, half)], pcm[max(start, half):]):
            if len(piece):
                yield piece

    def decode(self, latent, start_sample=0):
        pieces = list(self.iter_pcm(latent, start_sample))
        return np.concatenate(pieces) if pieces else np.zeros((0, 2), np.float32)

handle = audio_protocol.audio_handler(DiT(), Decoder(), "fake", lambda a: a, lambda a: a, lambda: {"memory": 1})
audio_protocol.serve_requests(sys.stdout, {"ready": "audio", "backend": "fake", "device": "cpu"}, handle)
'''


class AudioProcess:
    def __init__(self, folder):
        env = dict(os.environ, PYTHONPATH=f"{WORKER}{os.pathsep}{WORKER / 'standins'}")
        self.folder = folder
        self.raw = []  # every line as the process wrote it
        self.process = subprocess.Popen([sys.executable, "-c", SERVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=open(folder / "audio.log", "w"), text=True, env=env)

    def line(self):
        text = self.process.stdout.readline()
        assert text, (self.folder / "audio.log").read_text()
        self.raw.append(text)
        return json.loads(text)

    def send(self, request):
        self.process.stdin.write(json.dumps(request) + "\n")
        self.process.stdin.flush()

    def close(self):
        self.process.stdin.close()
        return self.process.wait(10)


@pytest.fixture
def audio(tmp_path):
    process = AudioProcess(tmp_path)
    yield process
    if process.process.poll() is None:
        process.close()


def _window(tmp_path, **values):
    np.save(tmp_path / "reference.npy", np.zeros((3, 128), np.float32))
    request = {"music_tokens": [1, 2, 3, 4, 5, 6], "condition": {"caption": "x"},
               "reference": str(tmp_path / "reference.npy"), "out": str(tmp_path / "window.npy"), "seed": 5, "redo": 1}
    request.update(values)
    return request


def test_ready_line_then_one_reply_per_request_in_order(audio, tmp_path):
    assert audio.line() == {"ready": "audio", "backend": "fake", "device": "cpu"}
    audio.send({"prefetch_condition": True})
    audio.send({"prepare_condition": {"caption": "a song"}})
    audio.send({})
    assert audio.line() == {"result": {"prefetch": False}}
    assert audio.line()["result"]["caption"] == "a song"
    assert audio.line() == {"error": "unknown audio request"}
    assert audio.close() == 0


@pytest.mark.parametrize("values, steps, scale, sampler", [
    ({"steps": 0, "cfg_scale": None, "sampler": "midpoint"}, 16, 1.0, "midpoint"),
    ({"sampler": "ab3"}, 15, 1.0, "ab3"),
    ({"steps": 4, "cfg_scale": 1, "sampler": "euler50"}, 4, 1.0, "euler50"),
    ({}, 16, 1.0, "midpoint"),
], ids=["zero-steps-null-scale", "ab3-defaults", "given", "nothing-given"])
def test_denoise_defaults(audio, tmp_path, values, steps, scale, sampler):
    audio.line()
    audio.send(_window(tmp_path, **values))
    result = audio.line()["result"]
    assert (result["steps"], result["cfg_scale"], result["sampler"]) == (steps, scale, sampler)
    assert (result["backend"], result["memory"], result["full_context"], result["redo"]) == ("fake", 1, False, 1)
    assert np.load(tmp_path / "window.npy").shape == (6, 128)


def test_decode_whole_or_first_piece_and_a_missing_latent(audio, tmp_path):
    audio.line()
    np.save(tmp_path / "latent.npy", np.ones((4, 128), np.float32))
    audio.send({"latent": str(tmp_path / "missing.npy"), "out": str(tmp_path / "pcm.npy")})
    audio.send({"latent": str(tmp_path / "latent.npy"), "out": str(tmp_path / "pcm.npy"), "pcm_start": 1000})
    error = audio.line()
    assert "missing.npy" in error["error"]
    whole = audio.line()["result"]
    assert (whole["samples"], whole["pcm_start"], whole["codec_tail"]) == (4 * 1920 - 1000, 1000, 0)
    assert np.load(tmp_path / "pcm.npy").shape == (4 * 1920 - 1000, 2)
    audio.send({"latent": str(tmp_path / "latent.npy"), "out": str(tmp_path / "first.npy"), "first_piece": True})
    assert audio.line()["result"]["samples"] == 2 * 1920
    assert "missing.npy" in (tmp_path / "audio.log").read_text()  # the traceback went to the log


def test_warmup_events_around_requests_that_ask_for_them(audio, tmp_path):
    audio.line()
    audio.send(_window(tmp_path, _warmup=True))
    warming, warmed, reply = audio.line(), audio.line(), audio.line()
    assert (warming["event"], warming["component"], warming["status"], warming["seconds"]) == (
        "model_warmup", "dit", "warming", 0)
    assert warmed["status"] == "warmed" and warmed["seconds"] >= 0 and "result" in reply
    audio.send(_window(tmp_path, _warmup=True, seed=13))
    audio.line()
    failed, reply = audio.line(), audio.line()
    assert (failed["status"], failed["error"]) == ("failed", "no window for seed 13")
    assert failed["seconds"] >= warmed["seconds"]  # accumulated over the component's warm-up requests
    assert reply == {"error": "no window for seed 13"}
    np.save(tmp_path / "latent.npy", np.ones((2, 128), np.float32))
    audio.send({"latent": str(tmp_path / "latent.npy"), "out": str(tmp_path / "pcm.npy"), "_warmup": True})
    assert audio.line()["component"] == "decoder"
    audio.send(_window(tmp_path))
    audio.line(), audio.line()
    assert "result" in audio.line()  # no events without _warmup
    # One compact line each, the warm-up reports like every reply.
    assert [json.dumps(json.loads(text), ensure_ascii=False, separators=(",", ":")) + "\n"
            for text in audio.raw] == audio.raw
