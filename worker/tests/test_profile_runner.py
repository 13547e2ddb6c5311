"""Benchmark runs of the measurement process over the tests' tiny model processes.

A commands file makes the run measure the `configured` back end with the
tiny language-model and audio processes, whose songs last four seconds, so
every path of a run (loading, warm-up, rows, song groups, failures, stops)
runs on real processes in seconds.
"""

import json
import shutil
import sys
import time
from pathlib import Path

import pytest

from measurement_process import Measurement, environment, tiny_commands
from tunewick.profile import matrix, suite

pytestmark = pytest.mark.long

SELECTION = {"backend": "configured", "lm": "vllm", "selector": None, "runtime": None, "device": "x86_64",
             "samples": ["01", "03", "07", "10"], "bits": [None], "modes": ["stream"], "concurrency": [1]}


def _selection(**changes):
    selection = dict(SELECTION)
    selection.update(changes)
    return json.dumps(selection)


def _run(tmp_path, *arguments, commands=None, timeout=300):
    commands = commands or tiny_commands(tmp_path)
    measurement = Measurement(tmp_path / "run", "--commands", str(commands), "--models", str(tmp_path / "models"),
                              *arguments)
    assert measurement.finish(timeout) == 0, measurement.stderr()[-3000:]
    return measurement


def test_a_quick_run_measures_one_row_and_sends_its_facts_in_order(tmp_path):
    run = _run(tmp_path)
    kinds = [event["event"] for event in run.events]
    assert kinds[0] == "plan" and kinds[-1] == "result" and kinds.count("plan") == kinds.count("result") == 1
    # every line is ASCII JSON of exactly two keys
    assert all(list(event) == ["event", "data"] for event in run.events)
    assert all(line.isascii() for line in run.lines)
    plan = run.of("plan")[0]
    assert plan["profile_mode"] == "quick" and plan["selection"] is None
    assert (plan["suite"]["name"], plan["suite"]["version"]) == ("Reference songs (4)", 3)
    assert all(sample["caption"] for sample in plan["suite"]["samples"])
    assert plan["recipe"] == suite.recipe() and plan["recipe"]["sampler"] == "ab3"
    assert plan["rows"] == [{"index": 0, "backend": "configured", "bits": None, "precision": "configured",
                             "mode": "stream", "concurrency": 1, "status": "pending", "samples": []}]
    phases = [data["phase"] for data in run.of("progress") if "startup" not in data and "live_samples" not in data]
    assert phases[:2] == ["load", "warmup"] and phases[-1] == "export" and phases.count("generate") == 4

    [row] = run.rows()
    assert row["status"] == "ok" and row["reason"] is None and row["groups"] == [1, 1, 1, 1]
    assert [sample["id"] for sample in row["samples"]] == ["01", "03", "07", "10"]
    for sample in row["samples"]:
        # 100 music frames of 1,920 samples each
        assert sample["status"] == "ok" and sample["audio_seconds"] == 4.0 and sample["export_seconds"] >= 0
        assert list(sample["stages"]) == ["plan", "abc", "music"]
        assert sample["stages"]["music"]["tokens"] == 100 and sample["stages"]["music"]["spans"]
        assert [window["event"] for window in sample["windows"]].count("decoder") >= 1
        assert sample["seed"] == 20261128 + {"01": 0, "03": 50, "07": 101, "10": 161}[sample["id"]]
    summary = row["summary"]
    assert (summary["succeeded"], summary["attempted"], summary["audio_seconds"]) == (4, 4, 16.0)
    assert summary["wall_seconds"] > 0 and summary["realtime"] > 0
    details = row["configuration"]
    assert details["format"] == "configured" and details["max_batch"] == 1
    assert {"load_seconds", "lm", "audio", "warmup_seconds", "load_memory", "startup"} <= set(details)
    assert details["startup"]["readiness"] == "ready" and details["startup"]["models"]
    assert details["load_memory"]["worker_rss_mib"] > 0 and details["load_memory"]["series"]
    assert row["memory"]["worker_rss_mib"] > 0 and set(row["memory"]["by_stage"]) == {
        "plan", "abc", "music", "dit", "decoder", "dit_condition"}

    result = run.result()
    assert result["status"] == "complete"
    assert result["recommendations"]["single_song"]["row"] == 0
    assert result["recommendations"]["max_ar_concurrency"] == {"configured / configured / stream": 1}
    # nothing of the scratch folders is left in the run folder
    assert list((tmp_path / "run").iterdir()) == []


def test_a_subset_of_the_ten_songs_runs_in_one_group_of_the_rows_concurrency(tmp_path):
    # a second of music tokens, so that live readings go out while the group runs
    commands = tiny_commands(tmp_path, lm={"max_batch": 4, "delay": {"music": 0.01}})
    run = _run(tmp_path, "--selection", _selection(samples=["09", "02", "05"], concurrency=[4]), commands=commands)
    plan = run.of("plan")[0]
    assert (plan["profile_mode"], plan["suite"]["name"], plan["suite"]["version"]) == (
        "custom", "Reference songs / 02, 05, 09", 2)
    # the three songs' digest, pinned: saved reports are compared by it
    assert plan["suite"]["sha256"] == "177012a00285babde384651b22153de0deceefb92d91d2122ac581884ca5bb2c"
    [row] = run.rows()
    assert (row["status"], row["concurrency"], row["groups"]) == ("ok", 4, [3])
    assert [sample["id"] for sample in row["samples"]] == ["02", "05", "09"]
    live = [data for data in run.of("progress") if "live_samples" in data]
    assert live and all(data["sample_ids"] == ["02", "05", "09"] for data in live)
    assert {"latest", "worker_rss_mib"} <= set(live[-1]["memory"])


def test_a_language_model_of_one_song_at_a_time_leaves_batched_rows_unsupported(tmp_path):
    run = _run(tmp_path, "--selection", _selection(samples=["02"], modes=["stream", "whole"], concurrency=[1, 2, 4]))
    rows = run.rows()
    assert [(row["mode"], row["concurrency"], row["status"]) for row in rows] == [
        ("stream", 1, "ok"), ("stream", 2, "unsupported"), ("stream", 4, "unsupported"),
        ("whole", 1, "ok"), ("whole", 2, "unsupported"), ("whole", 4, "unsupported")]
    assert {row["reason"] for row in rows if row["status"] == "unsupported"} == {"Worker supports AR concurrency ≤ 1"}
    # whole songs render once after the last token
    whole = rows[3]["samples"][0]["windows"]
    assert [window["event"] for window in whole if window["event"] != "dit_condition"] == ["dit", "decoder"]


def test_a_failing_audio_model_fails_its_song_at_that_stage_and_the_row_goes_on(tmp_path):
    # the tiny DiT fails every request with the seed of song 03
    commands = tiny_commands(tmp_path, audio={"fail_seed": 20261178})
    run = _run(tmp_path, commands=commands)
    [row] = run.rows()
    samples = {sample["id"]: sample for sample in row["samples"]}
    assert (samples["03"]["status"], samples["03"]["stage"], samples["03"]["reason"]) == (
        "error", "dit", "tiny DiT failure")
    assert samples["03"]["evidence"] is None
    assert all(samples[key]["status"] == "ok" for key in ("01", "07", "10"))
    assert (row["status"], row["reason"]) == ("error", "tiny DiT failure")
    assert row["summary"]["succeeded"] == 3
    assert run.result()["status"] == "complete"


def test_a_language_model_that_cannot_load_fails_the_group_with_its_log_as_evidence(tmp_path):
    program = ("import sys; print('loading the checkpoint', file=sys.stderr); "
               "print('RuntimeError: CUDA out of memory. Tried to allocate 20.00 MiB', file=sys.stderr); sys.exit(3)")
    commands = tiny_commands(tmp_path, lm_command=[sys.executable, "-c", program])
    run = _run(tmp_path, "--selection", _selection(samples=["01"], modes=["stream", "whole"]), commands=commands)
    first, second = run.rows()
    assert (first["status"], first["stage"]) == ("oom", "lm_load")
    assert first["evidence"] == "RuntimeError: CUDA out of memory. Tried to allocate 20.00 MiB"
    assert first["reason"].startswith("model worker exited: 3")
    assert "load_memory" in first["configuration"] and "series" in first["memory"]
    assert (second["status"], second["reason"]) == ("skipped", "Configuration failed in group 1 (lm_load)")
    assert run.result()["status"] == "complete"


def test_a_model_process_ended_without_an_allocator_message_is_an_error(tmp_path):
    commands = tiny_commands(tmp_path, lm_command=[sys.executable, "-c", "import os; os.kill(os.getpid(), 9)"])
    run = _run(tmp_path, commands=commands)
    [row] = run.rows()
    assert (row["status"], row["stage"], row["evidence"]) == ("error", "lm_load", None)
    assert "ended by the system" in row["reason"]
    assert run.result()["status"] == "failed"


def test_a_stop_before_the_first_group_skips_every_row(tmp_path):
    (tmp_path / "run").mkdir()
    (tmp_path / "run" / "cancel").touch()
    run = _run(tmp_path, "--selection", _selection(modes=["stream", "whole"]))
    rows = run.rows()
    assert [(row["status"], row["skip_kind"], row["reason"]) for row in rows] == [
        ("skipped", "user_stop", "Stopped by user")] * 2
    assert [event["event"] for event in run.events] == ["plan", "row", "row", "result"]
    assert run.result()["status"] == "stopped"
    # the marker is the service's: never removed here
    assert (tmp_path / "run" / "cancel").exists()


def test_a_stop_ends_the_running_song_and_keeps_the_finished_rows(tmp_path):
    # songs of 60 s of music at about 100 tokens a second: a stop must not wait for one
    commands = tiny_commands(tmp_path, frames=3000, songs=4, lm={"delay": {"music": 0.01}})
    measurement = Measurement(tmp_path / "run", "--commands", str(commands), "--models", str(tmp_path / "models"),
                              "--selection", _selection(samples=["01"], modes=["stream", "whole"]))
    measurement.wait_for(lambda event: event["event"] == "row" and event["data"].get("status") == "ok", 300,
                         "the first row's end")
    measurement.wait_for(lambda event: event["event"] == "progress" and event["data"].get("index") == 1
                         and "live_samples" in event["data"], 120, "the second row's song")
    stopped = time.monotonic()
    measurement.marker.touch()
    assert measurement.finish(60) == 0
    assert time.monotonic() - stopped < 20
    first, second = measurement.rows()
    assert first["status"] == "ok" and first["summary"]["succeeded"] == 1
    assert second["status"] == "stopped" and second["samples"][0]["status"] == "paused"
    assert measurement.result()["status"] == "stopped"


def test_changed_prompts_end_the_run_before_any_event(tmp_path):
    package = tmp_path / "package"
    shutil.copytree(Path(suite.__file__).parents[1], package / "tunewick", symlinks=False,
                    ignore=shutil.ignore_patterns("__pycache__"))
    catalogue = package / "tunewick" / "data" / "examples.json"
    examples = json.loads(catalogue.read_text(encoding="utf-8"))
    first = next(example for example in examples if example["id"] == "001")
    first["lyrics"] = first["lyrics"].replace("a", "o", 1)
    catalogue.write_text(json.dumps(examples, ensure_ascii=False), encoding="utf-8")
    measurement = Measurement(tmp_path / "run", "--commands", str(tiny_commands(tmp_path)), package_root=package,
                              env=environment())
    assert measurement.finish(120) != 0
    assert measurement.events == []
    assert "The profile prompts have changed since this suite was published" in measurement.stderr()


def test_a_back_end_this_machine_lacks_is_reported_unavailable(tmp_path):
    measurement = Measurement(tmp_path / "run", "--backend", "pytorch", "--models", str(tmp_path / "models"))
    assert measurement.finish(120) == 0, measurement.stderr()[-3000:]
    [row] = measurement.rows()
    assert (row["backend"], row["bits"], row["mode"], row["concurrency"]) == ("pytorch", 4, "stream", 1)
    assert (row["status"], row["reason"]) == ("unavailable",
                                              "A CUDA, ROCm or MUSA torch is required for the PyTorch audio models")
    assert measurement.result() == {"status": "unavailable", "recommendations": {
        "single_song": None, "first_audio": None, "batch": None, "max_ar_concurrency": {}}}


def test_a_selection_with_a_device_list_is_refused_before_it_reaches_the_environment(tmp_path):
    measurement = Measurement(tmp_path / "run", "--commands", str(tiny_commands(tmp_path)),
                              "--selection", _selection(selector="0,1", runtime="cuda"))
    assert measurement.finish(120) != 0
    assert measurement.events == []
    assert "Invalid profile selection: selector" in measurement.stderr()


def _row(index, bits, mode, concurrency, backend="pytorch"):
    return {"index": index, "backend": backend, "bits": bits, "mode": mode, "concurrency": concurrency}


ROWS = matrix.matrix(["pytorch"], {"gpu": {"runtime": "cuda"}, "ar_environment": {"packages": {"vllm": "1"}}},
                     type("Args", (), {"models": "/nowhere"})())


def _skipped(failed_at, stage):
    failed = ROWS[failed_at]
    return [(row["bits"], row["mode"], row["concurrency"]) for row in ROWS[failed_at + 1:]
            if matrix.skip_reason(row, [(failed, stage)]) == f"OOM in group {failed_at + 1} ({stage})"]


@pytest.mark.parametrize("failed_at, stage, skipped", [
    (1, "ar", [(4, "stream", 4), (8, "stream", 2), (8, "stream", 4), (16, "stream", 2), (16, "stream", 4)]),
    (0, "ar", [(4, "stream", 2), (4, "stream", 4)] + [(bits, mode, level) for bits in (8, 16)
                                                      for mode in ("stream", "whole") for level in (1, 2, 4)]),
    (0, "lm_load", [(row["bits"], row["mode"], row["concurrency"]) for row in ROWS[1:]]),
    (0, "audio_load", []),
], ids=["ar-at-x2", "ar-at-x1", "language-model-load", "audio-load"])
def test_the_skip_rule(failed_at, stage, skipped):
    assert _skipped(failed_at, stage) == skipped


def test_the_matrix_of_one_back_end_and_of_a_commands_file():
    assert len(ROWS) == 18 and [row["index"] for row in ROWS] == list(range(18))
    assert [(row["bits"], row["mode"], row["concurrency"]) for row in ROWS[:7]] == [
        (4, "stream", 1), (4, "stream", 2), (4, "stream", 4), (4, "whole", 1), (4, "whole", 2), (4, "whole", 4),
        (8, "stream", 1)]
    configured = matrix.matrix(["configured"], {}, None)
    assert len(configured) == 6 and {(row["bits"], row["precision"]) for row in configured} == {(None, "configured")}
    native = matrix.matrix(["cpp"], {}, None)
    assert [row["precision"] for row in native[::6]] == ["Q4_K_M", "Q8_0", "F16"]
