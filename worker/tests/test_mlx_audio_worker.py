"""The MLX audio process as the pipeline runs it, beside the PyTorch audio process on the same folders.

Both are real processes speaking the audio protocol; the MLX one runs on
the NumPy stand-in of MLX, started as the back-end registry starts it.
"""

import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

WORKER = Path(__file__).resolve().parents[1]
CONDITION = {"caption": "a small piano piece", "lyrics": "[verse]\nla la", "duration_seconds": 8}


class Process:
    def __init__(self, log, command, **env):
        environment = dict(os.environ, PYTHONPATH=f"{WORKER}{os.pathsep}{WORKER / 'standins'}", **env)
        self.log = log
        with open(log, "w") as handle:
            self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=handle,
                                            text=True, env=environment)

    def line(self):
        text = self.process.stdout.readline()
        assert text, self.log.read_text()
        return json.loads(text)

    def ready(self):
        """The ready line or the start-up error, after the load reports."""
        loads = []
        while True:
            message = self.line()
            if "event" not in message:
                self.loads = loads
                return message
            loads.append(message)

    def call(self, request):
        self.process.stdin.write(json.dumps(request) + "\n")
        self.process.stdin.flush()
        return self.line()

    def close(self):
        self.process.stdin.close()
        return self.process.wait(60)


def mlx_process(folder, models, **env):
    command = ["env", "MLX_CONV_WINOGRAD=0", sys.executable, "-m", "tunewick.backend.mlx.worker", "--dit",
               str(models / "dit"), "--decoder", str(models / "decoder")]
    return Process(folder / "mlx.log", command, **env)


@pytest.fixture(scope="module")
def pair(tiny_models, tmp_path_factory):
    folder = tmp_path_factory.mktemp("audio-processes")
    mlx = mlx_process(folder, tiny_models, TUNEWICK_WEIGHT_BITS="16")
    torch = Process(folder / "torch.log", [sys.executable, "-m", "tunewick.backend.pytorch.worker", "--dit",
                                           str(tiny_models / "dit"), "--decoder", str(tiny_models / "decoder"),
                                           "--device", "cpu"])
    ready = mlx.ready(), torch.ready()
    yield folder, mlx, torch, ready
    assert mlx.close() == 0 and torch.close() == 0


def test_the_ready_line_names_mlx_and_the_encoder_width(pair):
    _, _, _, (ready, _) = pair
    # the stand-in MLX has no Metal device: its arrays run on the processor, whose memory MLX does not measure
    assert ready == {"ready": "audio", "backend": "mlx", "device": "cpu", "text_encoder_bits": 16}


def test_condition_window_and_decode_answer_as_the_pytorch_process_does(pair):
    folder, mlx, torch, _ = pair
    condition = mlx.call({"prepare_condition": CONDITION})["result"]
    assert condition["cache_hits"] == {"prompt": False, "lyric": False} and "mlx_memory_mib" not in condition
    assert torch.call({"prepare_condition": CONDITION})["result"]["cache_hits"] == 0
    assert mlx.call({"prefetch_condition": True}) == {"result": {"prefetch": False}}

    reference = np.random.default_rng(0).normal(size=(24, 128)).astype(np.float32)
    np.save(folder / "reference.npy", reference)
    tokens = [int(t) for t in np.random.default_rng(1).integers(0, 32768, 80)]
    outputs = {}
    for name, process in (("mlx", mlx), ("torch", torch)):
        request = {"music_tokens": tokens, "condition": CONDITION, "reference": str(folder / "reference.npy"),
                   "out": str(folder / f"{name}-latent.npy"), "seed": 21, "redo": 4, "steps": 2}
        reply = process.call(request)["result"]
        assert reply["backend"] == name.replace("torch", "pytorch") and reply["frames"] == 80
        outputs[name] = np.load(folder / f"{name}-latent.npy")
        if name == "mlx":
            assert "mlx_memory_mib" not in reply
            assert reply["condition_cache_hit"] is True and reply["model_frames"] == 768
    assert np.abs(outputs["mlx"] - outputs["torch"]).max() < 1e-4 * max(1.0, np.abs(outputs["torch"]).max())

    pcm = {}
    for name, process in (("mlx", mlx), ("torch", torch)):
        reply = process.call({"latent": str(folder / "torch-latent.npy"), "out": str(folder / f"{name}-pcm.npy"),
                              "pcm_start": 960})["result"]
        assert reply["samples"] == 80 * 1920 - 960 and reply["pcm_start"] == 960 and reply["codec_tail"] == 0
        pcm[name] = np.load(folder / f"{name}-pcm.npy")
    # the MLX decoder runs in float16
    assert np.abs(pcm["mlx"] - pcm["torch"]).max() < 4e-3 * max(1.0, np.abs(pcm["torch"]).max())


def test_a_bad_request_is_answered_and_the_process_goes_on(pair):
    folder, mlx, _, _ = pair
    np.save(folder / "empty.npy", np.zeros((0, 128), np.float32))
    reply = mlx.call({"music_tokens": [1, 2, 32768], "condition": CONDITION, "reference": str(folder / "empty.npy"),
                      "out": str(folder / "never.npy"), "seed": 1})
    assert reply == {"error": "invalid music token"}
    first = mlx.call({"latent": str(folder / "torch-latent.npy"), "out": str(folder / "first.npy"),
                      "first_piece": True})["result"]
    # one chunk of 80 frames owns the whole window
    assert first["samples"] == 80 * 1920


def test_an_unknown_encoder_width_ends_the_process_before_its_ready_line(tiny_models, tmp_path):
    process = mlx_process(tmp_path, tiny_models, TUNEWICK_WEIGHT_BITS="12")
    refusal = "TUNEWICK_WEIGHT_BITS must be 4, 8, or 16 (got '12')"
    assert process.ready() == {"error": refusal}
    assert [(load["name"], load["status"]) for load in process.loads] == [("DiT", "loading"), ("DiT", "failed")]
    assert process.loads[-1]["error"] == refusal and process.loads[-1]["backend"] == "mlx"
    assert process.close() == 1
