"""The model worker with the real audio process: the generated DiT and decoder on PyTorch.

The language model is the tiny scripted process, named alone in a commands
file; the audio process comes from the registry, as a service starts it,
with every window of the full 768 frames.
"""

import json
import sys

import numpy as np
import pytest
import torch

from engine_process import TINY, EngineProcess, environment
from tunewick.backend.pytorch.decoder import TunewickBrevixAudioDecoder
from tunewick.session import new_id
from tunewick.timeline import SAMPLES_PER_FRAME

pytestmark = pytest.mark.long


@pytest.fixture(scope="module")
def worker(tmp_path_factory, tiny_models):
    folder = tmp_path_factory.mktemp("real-audio")
    commands = folder / "commands.json"
    commands.write_text(json.dumps({"lm": [sys.executable, str(TINY / "lm.py"), "{}"]}))
    # the last --models given wins over the one the helper puts first
    process = EngineProcess(folder / "library", "--commands", str(commands), "--fixed-window", "--models",
                            str(tiny_models), env=environment(folder))
    process.info = process.ready(600)
    yield process
    process.close()


def _song(worker, seed):
    assignment = worker.call("normalize", {"caption": "a small piano piece", "seed": seed, "duration": 12})
    job = {"id": new_id(), "attempt": new_id(), "options": assignment["options"]}
    since = worker.count()
    assert worker.call("start", {"jobs": [job]}) == {"accepted": True}
    worker.fact("idle", 600, since)
    return job, worker.facts(job["id"])


def test_the_warm_up_runs_on_the_real_networks(worker):
    info = worker.info
    assert info["readiness"] == "ready", worker.tail()
    assert (info["audio_backend"], info["audio_device"], info["dit_patch_size"]) == ("pytorch", "cpu", 1)
    assert (info["lm_backend"], info["dit_window_frames"]) == ("tiny", 768)
    metrics = worker.fact("warmup_metrics")["data"]
    assert [(s["start"], s["end"]) for s in metrics["stages"] if s["event"] == "decoder"] == [(0, 768), (512, 1280)]
    assert all(s["backend"] == "pytorch" for s in metrics["stages"] if s["event"] in ("dit", "decoder"))
    loads = [m["data"] for m in worker.messages if m.get("kind") == "model_load"]
    assert [(load["name"], load["status"]) for load in loads][-2:] == [("Audio decoder", "loading"),
                                                                     ("Audio decoder", "loaded")]


def test_a_song_is_the_decoders_output_and_its_seed_gives_the_same_bytes(worker, tiny_models):
    first, facts = _song(worker, 21)
    assert facts[-1]["outcome"] == "complete", worker.tail()
    song = worker.out / "versions" / first["id"]
    audio = (song / "audio.f32").read_bytes()
    assert len(audio) == 300 * SAMPLES_PER_FRAME * 8
    with np.load(song / facts[-2]["file"], allow_pickle=False) as checkpoint:
        latent = checkpoint["latent"]
    assert latent.shape == (300, 128)
    decoded = TunewickBrevixAudioDecoder(tiny_models / "decoder", "cpu").decode(torch.from_numpy(latent))
    assert np.allclose(np.frombuffer(audio, "<f4").reshape(-1, 2), decoded.numpy(), atol=1e-6)
    second, facts = _song(worker, 21)
    assert facts[-1]["outcome"] == "complete"
    assert (worker.out / "versions" / second["id"] / "audio.f32").read_bytes() == audio
