"""Songs through `tunewick serve --backend mlx --lm-backend mlx` on a models folder the generator wrote: the
registry starts the MLX language-model process (the looped model with its drafter on the NumPy stand-in
of MLX) beside the MLX audio process. With greedy sampling the song's plan, score and music tokens are the
ones the captured-graph runtime writes for the same request and seed."""

import json

import numpy as np
import pytest

from service_process import PROGRAM, Service, follow, side_by_side

pytestmark = [pytest.mark.long(minutes=3),
              pytest.mark.skipif(not PROGRAM.is_file(), reason="the service program is not built (scripts/build)")]

GREEDY = {stage: {"top_k": 1} for stage in ("plan", "abc", "music")}
REQUEST = {"caption": "a quiet song about the sea", "lyrics": "[Verse]\nwaves come in\nwaves go out", "seed": 11,
           "abc": True, "duration": 10, "sampling": GREEDY}


def _song(service):
    service.wait(lambda: service.get("/api/info").get("readiness") in ("ready", "failed"), 900, "the models' start")
    info = service.get("/api/info")
    assert info["readiness"] == "ready", service.output()
    song = service.post("/api/sessions", REQUEST)["id"]
    events = follow(service, song, 900)
    record = service.get(f"/api/sessions/{song}")
    assert record["status"] == "complete", json.dumps(events[-5:]) + service.output()
    checkpoint = next((service.library / "versions" / song).glob("compute-*.npz"))
    with np.load(checkpoint, allow_pickle=False) as saved:
        state = json.loads(str(saved["metadata"][()]))["state"]
    return info, events, state, (service.library / "logs" / "lm.log").read_text()


@pytest.fixture(scope="module")
def songs(tiny_models, tmp_path_factory):
    launches = {"mlx": ("--backend", "mlx", "--lm-backend", "mlx", "--bits", "16"),
                "nanovllm": ("--lm-backend", "nanovllm", "--bits", "16")}

    def song(runtime):
        service = Service(tmp_path_factory.mktemp(f"serve-{runtime}"), tiny_models, launches[runtime])
        try:
            return _song(service)
        finally:
            assert service.stop() == 0, service.output()

    return side_by_side(song, list(launches))


def test_the_mlx_language_model_process_serves_a_song(songs):
    info, events, state, log = songs["mlx"]
    assert (info["lm_backend"], info["audio_backend"], info["loop_depth"]) == ("mlx", "mlx", 2)
    # the registry handed it the generated drafter, so the rounds drafted
    assert "language model ready: 32 logical layers, BF16, drafter " in log and "drafter none" not in log
    ends = [event for event in events if event["event"] == "stage_end"]
    assert list(dict.fromkeys(end["stage"] for end in ends)) == ["plan", "abc", "music"], ends
    assert len(state["music_tokens"]) == 250 and state["lm_complete"]


def test_its_greedy_tokens_are_the_captured_graph_runtimes(songs):
    mine, theirs = songs["mlx"][2], songs["nanovllm"][2]
    for name in ("plan", "abc", "music_tokens", "abc_tokens"):
        assert mine[name] == theirs[name], name
