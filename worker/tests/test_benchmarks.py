"""Benchmarks as the service asks the worker for them: options, the selection check and a run.

The worker lends its device to a measurement process of its own, passes the
process's events on as `profile` facts, answers with the process's result
and loads its models again.
"""

import json
import os
import subprocess
import sys
import types

import pytest

from engine_process import EngineProcess, environment
from measurement_process import tiny_commands
from tunewick.benchmarks import Benchmarks
from tunewick.profile.__main__ import DESCRIPTION
from tunewick.session import new_id


def test_the_measurement_process_runs_isolated_on_the_workers_own_package(tmp_path):
    launch = types.SimpleNamespace(models="/m", commands="/c.json", target=None)
    executor = types.SimpleNamespace(launch_args=launch, explicit={"models", "commands"})
    command = Benchmarks(executor)._command(tmp_path / "cancel", {"selection": {"device": "x"}, "full": True})
    assert command[:3] == [sys.executable, "-I", "-c"]
    assert command[5:] == ["--cancel", str(tmp_path / "cancel"), "--selection", '{"device": "x"}', "--full",
                           "--models", "/m", "--commands", "/c.json"]
    # a package of the same name on PYTHONPATH or in the working folder is never what runs
    decoy = tmp_path / "decoy" / "tunewick" / "profile"
    decoy.mkdir(parents=True)
    (decoy.parent / "__init__.py").write_text("")
    (decoy / "__init__.py").write_text("")
    (decoy / "__main__.py").write_text("print('decoy')")
    env = dict(os.environ, PYTHONPATH=str(tmp_path / "decoy"))
    done = subprocess.run(command[:5] + ["--help"], capture_output=True, text=True, cwd=tmp_path / "decoy", env=env,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert DESCRIPTION in " ".join(done.stdout.split()) and "decoy" not in done.stdout


@pytest.fixture
def home(tmp_path):
    return tmp_path / "home"


def _worker(tmp_path, home, commands, **env):
    # the worker's own warm-up song needs 768 frames of music: every scripted song has more
    return EngineProcess(tmp_path / "library", "--commands", str(commands), env=environment(home, **env))


def test_benchmark_options_and_the_selection_check(tmp_path, home):
    worker = _worker(tmp_path, home, tiny_commands(tmp_path), TUNEWICK_DEFER_MODELS="1")
    try:
        options = worker.call("profile_options")
        [choice] = options["devices"]
        assert (choice["id"], choice["backend"], choice["bits"], choice["concurrency"]) == (
            "configured-0", "configured", [None], [1, 2, 4])
        selection = {"device": "configured-0", "samples": ["10", "02"], "bits": [None], "modes": ["whole"],
                     "concurrency": [4, 1]}
        assert worker.call("profile_validate", selection) == {
            "backend": "configured", "lm": "vllm", "selector": None, "runtime": None, "device": choice["name"],
            "samples": ["02", "10"], "bits": [None], "modes": ["whole"], "concurrency": [1, 4]}
        reply = worker.reply(worker.send("profile_validate", dict(selection, modes=["both"])))
        assert (reply["error"], reply["error_type"]) == ("Invalid profile selection: modes", "invalid")
    finally:
        worker.close()


def test_a_selection_naming_more_than_one_device_is_refused_before_the_models_are_lent(tmp_path, home):
    worker = _worker(tmp_path, home, tiny_commands(tmp_path, frames=800))
    try:
        worker.ready()
        # the warm-up song's metrics are the start-up's last fact, published after the capabilities
        worker.fact("warmup_metrics")
        since = worker.count()
        selection = {"device": "x", "selector": "0,1", "runtime": "cuda"}
        reply = worker.reply(worker.send("profile", {"id": new_id(), "selection": selection}))
        assert (reply["error"], reply["error_type"]) == ("Invalid profile selection: selector", "invalid")
        assert [m for m in worker.messages[since:] if m.get("kind")] == []
    finally:
        worker.close()


def _profile_facts(worker, run):
    return [message for message in worker.messages if message.get("kind") == "profile" and message.get("id") == run]


def test_a_benchmark_through_the_worker_is_forwarded_and_the_models_come_back(tmp_path, home):
    worker = _worker(tmp_path, home, tiny_commands(tmp_path, frames=800))
    try:
        assert worker.ready()["readiness"] == "ready"
        run = new_id()
        since = worker.count()
        selection = worker.call("profile_validate", {"device": "configured-0", "samples": ["01", "07"],
                                                     "bits": [None], "modes": ["stream"], "concurrency": [1]})
        result = worker.call("profile", {"id": run, "selection": selection}, timeout=300)
        assert result["status"] == "complete" and "restore_error" not in result
        assert result["recommendations"]["single_song"]["row"] == 0
        facts = _profile_facts(worker, run)
        assert all(set(fact) == {"version", "kind", "id", "event", "data"} for fact in facts)
        events = [fact["event"] for fact in facts]
        assert events[0] == "plan" and "result" not in events
        assert facts[-1]["data"] == {"phase": "restore"}
        rows = [fact["data"] for fact in facts if fact["event"] == "row"]
        assert rows[-1]["status"] == "ok" and [s["id"] for s in rows[-1]["samples"]] == ["01", "07"]
        after = worker.fact("capabilities", 60, since)
        assert after["data"]["readiness"] == "ready"
        # the run's scratch folders are gone; the run folder stays for the service's report
        assert list((tmp_path / "library" / "profiles" / run).iterdir()) == []
    finally:
        worker.close()


def test_the_cancel_marker_stops_a_benchmark_within_its_song(tmp_path, home):
    commands = tiny_commands(tmp_path, frames=3000, songs=6, lm={"delay": {"music": 0.01}})
    worker = _worker(tmp_path, home, commands)
    try:
        worker.ready()
        run = new_id()
        number = worker.send("profile", {"id": run})
        worker.wait(lambda m: m.get("kind") == "profile" and m.get("id") == run and m.get("event") == "progress"
                    and m["data"].get("phase") == "generate", 300)
        (tmp_path / "library" / "profiles" / run / "cancel").touch()
        reply = worker.reply(number, 60)
        assert reply["result"]["status"] == "stopped", json.dumps(reply)[:2000]
        rows = [fact["data"] for fact in _profile_facts(worker, run) if fact["event"] == "row"]
        assert rows[-1]["status"] == "stopped"
    finally:
        worker.close()
