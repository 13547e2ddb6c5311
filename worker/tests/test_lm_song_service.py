"""A real song through `tunewick serve` on a models folder the project's generator wrote: the worker's
registry starts the captured-graph language-model process on the taught checkpoint (this machine can
import PyTorch but not vLLM) and the PyTorch audio process on the generated DiT and decoder. The language
model writes the plan, the score and the music tokens for real and ends each stage by its own marker."""

import json

import pytest

from service_process import PROGRAM, Service, follow

pytestmark = pytest.mark.long


@pytest.mark.skipif(not PROGRAM.is_file(), reason="the service program is not built (scripts/build)")
def test_a_song_through_the_service_with_the_captured_graph_language_model(tiny_models, tmp_path):
    service = Service(tmp_path / "service", tiny_models)
    try:
        service.wait(lambda: service.get("/api/info").get("readiness") in ("ready", "failed"), 600,
                     "the models' start")
        info = service.get("/api/info")
        assert info["readiness"] == "ready", service.output()
        assert (info["lm_backend"], info["brevix_precision"], info["loop_depth"]) == ("nanovllm", "BF16", 2)
        created = service.post("/api/sessions", {"caption": "a quiet song about the sea", "lyrics":
                                                 "[Verse]\nwaves come in\nwaves go out", "seed": 11,
                                                 "abc": True})
        song = created["id"]
        events = follow(service, song)
        record = service.get(f"/api/sessions/{song}")
        assert record["status"] == "complete", json.dumps(events[-5:]) + service.output()
        kinds = [event["event"] for event in events]
        ends = [event for event in events if event["event"] == "stage_end"]
        # a plan corrected to the given values ends more than once
        assert list(dict.fromkeys(end["stage"] for end in ends)) == ["plan", "abc", "music"], ends
        # with no duration asked for, each stage ended by its own marker, none by its token limit
        assert all(end["reason"] == "stop" for end in ends), ends
        assert "metadata" in kinds and "audio" in kinds
        log = (tmp_path / "service" / "library" / "logs" / "lm.log").read_text()
        assert "language model ready: 32 logical visits over 24 physical layers, BF16" in log
    finally:
        assert service.stop() == 0, service.output()


@pytest.mark.skipif(not PROGRAM.is_file(), reason="the service program is not built (scripts/build)")
def test_a_song_through_the_service_with_the_transformers_language_model(tiny_models, tmp_path):
    # The portable baseline on the same checkpoint: the Transformers stand-in's causal model with the loop
    # applied by the runtime, one token at a time.
    service = Service(tmp_path / "service", tiny_models, extra=("--lm-backend", "transformers"))
    try:
        service.wait(lambda: service.get("/api/info").get("readiness") in ("ready", "failed"), 600,
                     "the models' start")
        info = service.get("/api/info")
        assert info["readiness"] == "ready", service.output()
        assert (info["lm_backend"], info["loop_depth"]) == ("transformers", 2)
        created = service.post("/api/sessions", {"caption": "a quiet song about the sea", "lyrics":
                                                 "[Verse]\nwaves come in\nwaves go out", "seed": 11,
                                                 "abc": True})
        song = created["id"]
        events = follow(service, song)
        record = service.get(f"/api/sessions/{song}")
        assert record["status"] == "complete", json.dumps(events[-5:]) + service.output()
        kinds = [event["event"] for event in events]
        ends = [event for event in events if event["event"] == "stage_end"]
        assert list(dict.fromkeys(end["stage"] for end in ends)) == ["plan", "abc", "music"], ends
        assert all(end["reason"] == "stop" for end in ends), ends
        assert "metadata" in kinds and "audio" in kinds
        log = (tmp_path / "service" / "library" / "logs" / "lm.log").read_text()
        assert "language model ready: 32 logical visits over 24 physical layers" in log
    finally:
        assert service.stop() == 0, service.output()
