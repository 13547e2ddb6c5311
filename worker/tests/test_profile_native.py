"""A benchmark of two rows on the generated models, measured through the native programs.

This machine has no GPU, so the run measures the native back end: the
stand-ins for `tunewick-lm` and `tunewick-audio` run the generated models
on the CPU from the converted files. The song is one of the ten reference
songs with the fixed recipe; its length is what the language model plans.
"""

import json

import pytest

from measurement_process import WORKER, Measurement, environment
from service_process import PROGRAM, Service
from tunewick.profile import suite
from tunewick.profile.device import NO_TORCH_GPU

pytestmark = pytest.mark.long(minutes=2)

SELECTION = {"backend": "cpp", "lm": "cpp", "selector": None, "runtime": None, "device": "x86_64",
             "samples": ["10"], "bits": [16], "modes": ["stream", "whole"], "concurrency": [1]}


def test_a_two_row_benchmark_on_the_generated_models(tiny_models, tmp_path):
    env = environment(TUNEWICK_CPP_DIR=str(WORKER / "standins" / "native"))
    run = Measurement(tmp_path / "run", "--models", str(tiny_models), "--selection", json.dumps(SELECTION), env=env)
    assert run.finish(1200) == 0, run.stderr()[-3000:]

    kinds = [event["event"] for event in run.events if event["event"] != "progress"]
    # running, after the song group, finished: for each row in turn
    assert kinds == ["plan"] + ["row"] * 6 + ["result"]
    plan = run.of("plan")[0]
    assert plan["device"]["gpu"].get("runtime") is None
    assert plan["suite"]["name"] == "Reference songs / 10"
    assert [(row["backend"], row["precision"], row["mode"]) for row in plan["rows"]] == [
        ("cpp", "F16", "stream"), ("cpp", "F16", "whole")]

    for row in run.rows():
        assert row["status"] == "ok", row
        [sample] = row["samples"]
        assert sample["status"] == "ok" and sample["id"] == "10" and sample["audio_seconds"] > 0
        assert sample["seed"] == 20261289 and sample["target_seconds"] is None
        assert set(sample["stages"]) == {"plan", "abc", "music"}
        assert all(entry["spans"] and entry["tokens"] > 0 for entry in sample["stages"].values())
        assert 0 < sample["first_pcm_seconds"] <= sample["audio_complete_seconds"] <= sample["generation_seconds"]
        assert sample["export_seconds"] > 0
        assert {window["event"] for window in sample["windows"]} >= {"dit", "decoder"}
        details = row["configuration"]
        assert (details["format"], details["startup"]["readiness"]) == ("F16", "ready")
        assert details["lm"]["backend"] == "cpp" and details["max_batch"] == 1
        assert sorted(details["executables"]) == ["tunewick-audio", "tunewick-lm"]
        # every row's peak includes its group's loading
        memory = row["memory"]
        assert memory["worker_rss_mib"] >= 100 and memory["series"]
        assert memory["by_stage"]["music"]["worker_rss_mib"] is not None
        assert details["load_memory"]["worker_rss_mib"] > 0
        assert row["summary"]["realtime"] > 0 and row["summary"]["ar_batch_seconds"] > 0
    stream, whole = run.rows()
    # a whole song sounds only after its one render; a streamed one long before its end
    assert whole["samples"][0]["first_pcm_seconds"] == whole["samples"][0]["audio_complete_seconds"]
    assert stream["samples"][0]["first_pcm_seconds"] < stream["samples"][0]["audio_complete_seconds"]
    assert stream["samples"][0]["audio_seconds"] == whole["samples"][0]["audio_seconds"]

    result = run.result()
    assert result["status"] == "complete"
    assert result["recommendations"]["max_ar_concurrency"] == {"cpp / F16 / stream": 1, "cpp / F16 / whole": 1}
    assert list((tmp_path / "run").iterdir()) == []
    assert plan["recipe"] == suite.recipe()


@pytest.mark.skipif(not PROGRAM.is_file(), reason="the service program is not built (scripts/build)")
def test_the_service_answers_what_this_machine_can_benchmark(tiny_models, tmp_path):
    service = Service(tmp_path / "service", tiny_models, env={"TUNEWICK_DEFER_MODELS": "1",
                                                              "TUNEWICK_CPP_DIR": str(WORKER / "standins" / "native")})
    try:
        options = service.get("/api/profile/options")
        # only the 16-bit model is converted for the native programs here
        assert [(choice["id"], choice["bits"], choice["concurrency"]) for choice in options["devices"]] == [
            ("cpp-0", [16], [1])]
        assert options["unavailable"] == {"pytorch": NO_TORCH_GPU}
        assert options["models"] == str(tiny_models) and options["defaults"] == ["01", "03", "07", "10"]
    finally:
        assert service.stop() == 0, service.output()
