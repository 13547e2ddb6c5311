"""The PyTorch audio worker as the pipeline runs it: `python -m tunewick.backend.pytorch.worker`."""

import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import torch

from tunewick.backend.pytorch import devices
from tunewick.backend.pytorch.decoder import TunewickBrevixAudioDecoder

WORKER = Path(__file__).resolve().parents[1]
CONDITION = {"caption": "a small piano piece", "lyrics": "", "duration_seconds": 8}


class AudioWorker:
    def __init__(self, folder, models, env=None, dit=None):
        environment = dict(os.environ, PYTHONPATH=f"{WORKER}{os.pathsep}{WORKER / 'standins'}", **(env or {}))
        self.log = folder / "audio.log"
        command = [sys.executable, "-m", "tunewick.backend.pytorch.worker", "--dit", str(dit or models / "dit"),
                   "--decoder", str(models / "decoder"), "--device", "cpu"]
        with open(self.log, "w") as log:
            self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log,
                                            text=True, env=environment)

    def line(self):
        text = self.process.stdout.readline()
        assert text, self.log.read_text()
        return json.loads(text)

    def call(self, request):
        self.process.stdin.write(json.dumps(request) + "\n")
        self.process.stdin.flush()
        return self.line()

    def close(self):
        self.process.stdin.close()
        return self.process.wait(30)


@pytest.fixture(scope="module")
def worker(tiny_models, tmp_path_factory):
    process = AudioWorker(tmp_path_factory.mktemp("audio"), tiny_models, env={"TUNEWICK_LOW_VRAM": "1"})
    process.loads = [process.line() for _ in range(4)]
    process.ready = process.line()
    yield process
    process.close()


def test_it_loads_both_models_and_says_so(worker, tiny_models):
    assert [(load["name"], load["status"]) for load in worker.loads] == [
        ("DiT", "loading"), ("DiT", "loaded"), ("Audio decoder", "loading"), ("Audio decoder", "loaded")]
    assert {load["backend"] for load in worker.loads} == {"pytorch"}
    assert worker.loads[0]["path"] == str(tiny_models / "dit")
    # low-VRAM mode has no effect on the CPU: no GPU to take turns on
    assert worker.ready == {"ready": "audio", "backend": "pytorch", "device": "cpu"}
    assert "PyTorch audio worker on cpu" in worker.log.read_text()


def test_a_window_from_condition_to_pcm(worker, tmp_path, tiny_models):
    prepared = worker.call({"prepare_condition": CONDITION})["result"]
    assert prepared["cache_hits"] == 0 and prepared["finished_at"] > 0
    np.save(tmp_path / "overlap.npy", np.zeros((0, 128), np.float32))
    window = worker.call({"music_tokens": list(range(200)), "condition": CONDITION, "seed": 4,
                          "reference": str(tmp_path / "overlap.npy"), "out": str(tmp_path / "window.npy"),
                          "redo": 0, "steps": 2, "cfg_scale": None, "sampler": "euler"})["result"]
    assert (window["frames"], window["nfe"], window["backend"], window["condition_cache_hit"]) == (200, 2, "pytorch",
                                                                                                   True)
    latent = np.load(tmp_path / "window.npy")
    assert latent.shape == (200, 128) and latent.dtype == np.float32
    first = worker.call({"latent": str(tmp_path / "window.npy"), "out": str(tmp_path / "first.npy"),
                         "first_piece": True})["result"]
    rest = worker.call({"latent": str(tmp_path / "window.npy"), "out": str(tmp_path / "rest.npy"),
                        "pcm_start": first["samples"]})["result"]
    assert (first["samples"], rest["samples"], rest["pcm_start"]) == (112 * 1920, 88 * 1920, 112 * 1920)
    pcm = np.concatenate([np.load(tmp_path / "first.npy"), np.load(tmp_path / "rest.npy")])
    # the decoder's own output, whichever process decodes
    expected = TunewickBrevixAudioDecoder(tiny_models / "decoder", "cpu").decode(torch.from_numpy(latent))
    assert np.allclose(pcm, expected.numpy(), atol=1e-6)


def _page_faults(process):
    # the minor faults of a process: the tenth field of its stat line, after the name in parentheses
    with open(f"/proc/{process.pid}/stat", encoding="ascii") as handle:
        return int(handle.read().rsplit(")", 1)[1].split()[7])


@pytest.mark.skipif(not Path("/proc/self/stat").is_file(), reason="reads the page faults of /proc")
def test_a_second_full_window_reuses_the_memory_of_the_first(worker, tmp_path):
    np.save(tmp_path / "overlap.npy", np.zeros((0, 128), np.float32))
    window = {"music_tokens": [5] * 768, "condition": CONDITION, "seed": 2, "reference": str(tmp_path / "overlap.npy"),
              "out": str(tmp_path / "window.npy"), "redo": 0, "steps": 2, "sampler": "euler"}
    assert "result" in worker.call(window)
    before = _page_faults(worker.process)
    assert "result" in worker.call(window)
    # with the C heap's default limits a full window of two calls faulted in tens of thousands
    # of fresh pages every time; the second window needs no new memory at all
    assert _page_faults(worker.process) - before < 5000


def test_a_failed_request_is_answered_and_the_next_is_served(worker, tmp_path):
    np.save(tmp_path / "overlap.npy", np.zeros((0, 128), np.float32))
    long = worker.call({"music_tokens": [1] * 769, "condition": CONDITION, "seed": 1,
                        "reference": str(tmp_path / "overlap.npy"), "out": str(tmp_path / "w.npy")})
    assert long == {"error": "music-token input exceeds one streaming window"}
    missing = worker.call({"latent": str(tmp_path / "none.npy"), "out": str(tmp_path / "pcm.npy")})
    assert "none.npy" in missing["error"]
    assert worker.call({"prefetch_condition": True}) == {"result": {"prefetch": False}}


def test_a_model_that_cannot_load_ends_the_process_with_its_reason(tmp_path, tiny_models):
    process = AudioWorker(tmp_path, tiny_models, dit=tmp_path / "nowhere")
    lines = [json.loads(line) for line in process.process.stdout]
    assert process.process.wait(30) == 1
    assert [(line.get("name"), line.get("status")) for line in lines[:2]] == [("DiT", "loading"), ("DiT", "failed")]
    assert "nowhere" in lines[-1]["error"] and "ready" not in lines[-1]


@pytest.mark.parametrize("device, variable, default, wanted", [
    ("cpu", "1", True, False),
    ("cuda", None, True, True),
    ("cuda", None, False, False),
    ("cuda", "0", True, False),
    ("musa", None, True, False),
    ("musa", "1", False, True),
], ids=["cpu", "cuda-default-on", "cuda-default-off", "cuda-turned-off", "musa-unset", "musa-asked"])
def test_when_a_network_is_compiled(monkeypatch, device, variable, default, wanted):
    if variable is None:
        monkeypatch.delenv("TUNEWICK_COMPILE", raising=False)
    else:
        monkeypatch.setenv("TUNEWICK_COMPILE", variable)
    assert devices.compile_wanted(device, default) == wanted


def test_a_compile_failure_falls_back_to_the_plain_module_once(capfd):
    module = torch.nn.Linear(2, 2)
    compiled = devices.Compiled(module, "audio decoder", "cpu", default=True)
    calls = []

    def broken(*args):
        calls.append(args)
        raise RuntimeError("no compiler here\nsecond line")

    compiled.compiled = broken
    x = torch.ones(1, 2)
    assert torch.equal(compiled(x), module(x)) and torch.equal(compiled(x), module(x))
    assert len(calls) == 1
    assert capfd.readouterr().err == ("TUNEWICK_COMPILE: the audio decoder runs uncompiled (RuntimeError: no compiler "
                                      "here)\n")


def test_resident_weights_keep_one_host_copy_per_tensor():
    shared = torch.nn.Linear(3, 3)
    module = torch.nn.Sequential(shared, torch.nn.ReLU(), shared)
    module.register_buffer("scale", torch.ones(3))
    resident = devices.Resident(module, "meta", pin=False)
    assert len(resident.hosts) == 3  # weight, bias, scale: the repeated layer counts once
    host_weight = shared.weight.data
    resident.enter()
    assert shared.weight.device.type == "meta" and module.scale.device.type == "meta"
    assert module[0].weight is module[2].weight
    uploaded = module[0].weight
    resident.enter()  # already there: nothing moves
    assert module[0].weight is uploaded
    resident.leave()
    assert module[0].weight is module[2].weight
    assert module[0].weight.data.data_ptr() == host_weight.data_ptr() and module.scale.device.type == "cpu"
