"""The model worker as the service sees it: `python -m tunewick.engine` over its standard streams.

The worker runs the tiny language-model and audio processes through a
commands file; a worker started with TUNEWICK_DEFER_MODELS=1 loads no models,
which is enough for the framing, the refusals and the media operations.
"""

import errno
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

from engine_process import MAX_LINE, EngineProcess, alive, commands_file, engine_command, environment, group_members
from tunewick.options import validate_options
from tunewick.session import Session, new_id
from tunewick.timeline import SAMPLES_PER_FRAME

pytestmark = pytest.mark.long

F = SAMPLES_PER_FRAME


def _job(options, **extra):
    return {"id": new_id(), "attempt": new_id(), "options": options, **extra}


def _kinds(facts):
    return [fact["kind"] for fact in facts]


def _events(facts, event):
    return [fact["data"] for fact in facts if fact["kind"] == "progress" and fact["data"]["event"] == event]


@pytest.fixture(scope="module")
def home(tmp_path_factory):
    return tmp_path_factory.mktemp("home")


@pytest.fixture(scope="module")
def ready(tmp_path_factory, home):
    """A worker with models; what it answered while warming up is kept on it."""
    folder = tmp_path_factory.mktemp("ready")
    worker = EngineProcess(folder / "library", "--commands", str(commands_file(folder)), env=environment(home))
    worker.first_hello = worker.reply(worker.send("hello"), 10)
    worker.early_start = worker.reply(worker.send("start", {"jobs": [_job(validate_options({"caption": "x"}))]}))
    worker.info = worker.ready()
    yield worker
    worker.close()


@pytest.fixture
def cold(tmp_path, home):
    worker = EngineProcess(tmp_path / "library", "--commands", str(commands_file(tmp_path)),
                           env=environment(home, TUNEWICK_DEFER_MODELS="1"))
    yield worker
    worker.close()


def _song(worker, timeout=60, **values):
    """Normalise and run one song; its facts up to and including `idle`."""
    assignment = worker.call("normalize", {"caption": "a tiny song", "seed": 7, "duration": 12, **values})
    job = _job(assignment["options"])
    since = worker.count()
    assert worker.call("start", {"jobs": [job]}) == {"accepted": True}
    worker.fact("idle", timeout, since)
    return job, worker.facts(job["id"])


def test_hello_answers_warming_at_once_and_ready_after_the_warmup_song(ready):
    first = ready.first_hello
    assert first["result"]["protocol"] == 1 and first["result"]["info"]["readiness"] == "warming"
    assert ready.early_start["error"] == "Models are not ready" and ready.early_start["error_type"] == "invalid"
    info = ready.info
    assert info["readiness"] == "ready"
    assert (info["lm_backend"], info["audio_backend"], info["audio_device"]) == ("tiny", "tiny", "cpu")
    assert info["brevix_precision"] == "BF16" and info["loop_depth"] == 2 and info["max_batch"] == 1
    assert isinstance(info["warmup_seconds"], float)
    metrics = ready.fact("warmup_metrics")["data"]
    assert metrics["readiness"] == "ready" and metrics["seed"] == 831001 and metrics["fixed_window"] is False
    assert [(s["start"], s["end"]) for s in metrics["stages"] if s["event"] == "decoder"] == [(0, 256), (0, 768)]
    assert ready.fact("hardware")["data"]["memory_sample"] == "startup"
    assert ready.call("hello")["info"]["readiness"] == "ready"
    # the warm-up song lives in a temporary folder that is gone afterwards
    assert not list((ready.out).glob("warmup-*"))


def test_a_song_runs_from_started_to_idle(ready):
    job, facts = _song(ready)
    kinds = _kinds(facts)
    assert kinds[0] == "started" and facts[0]["seed"] == 7
    assert kinds[-2:] == ["checkpoint", "finished"] and facts[-1]["outcome"] == "complete"
    assert [fact["sequence"] for fact in facts] == list(range(1, len(facts) + 1))
    assert all(fact["attempt"] == job["attempt"] for fact in facts)
    checkpoint = facts[-2]
    assert checkpoint["file"] == f"compute-{job['attempt']}.npz" and checkpoint["samples"] == 300 * F
    song = ready.out / "versions" / job["id"]
    assert (song / "audio.f32").stat().st_size == 300 * F * 8 and (song / checkpoint["file"]).is_file()
    assert [(e["start"], e["end"]) for e in _events(facts, "decoder")] == [(0, 256), (0, 300)]
    # idle closes the assignment, after the song's last fact
    idle = ready.wait(lambda m: m.get("kind") == "idle")
    assert ready.messages.index(idle) > ready.messages.index(facts[-1])
    assert ready.call("validate", {"id": job["id"], "attempt": job["attempt"], "options": job["options"],
                                   "checkpoint": checkpoint["file"], "samples": 300 * F}) == {"missing": False}


def test_the_worker_writes_protocol_lines_only(ready):
    _song(ready)
    # every line the worker wrote, raw and parsed, as one snapshot: a line arriving in between is in both or in
    # neither
    with ready.changed:
        lines, messages = list(ready.raw), list(ready.messages)
    assert len(lines) == len(messages) and any(message.get("kind") == "finished" for message in messages)
    for raw, message in zip(lines, messages):
        assert raw.endswith(b"\n") and raw.count(b"\n") == 1
        assert message["version"] == 1
        assert ("request" in message) != ("kind" in message)
    # The hardware fact comes from its own thread and may precede the reply.
    hello = next(raw for raw, message in zip(lines, messages) if message.get("request") == 1)
    assert hello.startswith(b'{"version": 1, "request": 1, "result": {"protocol": 1, ')


def test_a_second_start_is_refused_and_a_stale_cancel_does_nothing(ready):
    assignment = ready.call("normalize", {"caption": "longer", "seed": 3, "duration": 40})
    job = _job(assignment["options"])
    since = ready.count()
    assert ready.call("start", {"jobs": [job]}) == {"accepted": True}
    second = ready.reply(ready.send("start", {"jobs": [_job(assignment["options"])]}))
    assert second["error"] == "Executor already has an assignment"
    assert ready.call("cancel", {"id": job["id"], "attempt": new_id()}) == {"accepted": True}
    ready.fact("idle", 60, since)
    assert ready.facts(job["id"])[-1]["outcome"] == "complete"


def test_a_paused_song_resumes_from_its_checkpoint_in_a_new_attempt(ready):
    assignment = ready.call("normalize", {"caption": "paused", "seed": 4, "duration": 40})
    first = _job(assignment["options"])
    since = ready.count()
    ready.call("start", {"jobs": [first]})
    audio = ready.wait(lambda m: m.get("job") == first["id"] and m.get("data", {}).get("event") == "audio",
                       since=since)
    assert audio["data"]["end"] == 512 * F
    ready.call("cancel", {"id": first["id"], "attempt": first["attempt"]})
    ready.fact("idle", 60, since)
    facts = ready.facts(first["id"])
    assert _kinds(facts)[-2:] == ["checkpoint", "finished"] and facts[-1]["outcome"] == "paused"
    checkpoint = facts[-2]
    assert checkpoint["samples"] == 512 * F

    second = dict(first, attempt=new_id(), checkpoint=checkpoint["file"], elapsed=facts[-1]["elapsed"])
    since = ready.count()
    ready.call("start", {"jobs": [second]})
    ready.fact("idle", 60, since)
    resumed = [fact for fact in ready.facts(first["id"]) if fact["attempt"] == second["attempt"]]
    assert resumed[0]["kind"] == "started" and resumed[0]["sequence"] == 1
    assert resumed[0]["elapsed"] >= facts[-1]["elapsed"]
    assert resumed[-1]["outcome"] == "complete"
    assert [(e["start"], e["end"]) for e in _events(resumed, "decoder")] == [(512, 1000)]
    assert (ready.out / "versions" / first["id"] / "audio.f32").stat().st_size == 1000 * F * 8


def test_a_retake_sends_its_first_facts_before_its_reply(ready):
    job, facts = _song(ready, seed=11)
    checkpoint = facts[-2]["file"]
    branch, attempt = new_id(), new_id()
    since = ready.count()
    number = ready.send("retake", {"source": {"id": job["id"], "attempt": job["attempt"], "options": job["options"],
                                              "checkpoint": checkpoint},
                                   "id": branch, "attempt": attempt, "seed": 12, "seconds": 4.0})
    reply = ready.reply(number)
    assert reply["result"]["samples"] == 100 * F and reply["result"]["options"]["seed"] == 12
    assert reply["result"]["checkpoint"] == f"compute-{attempt}.npz"
    before = ready.messages[since:ready.messages.index(reply)]
    branch_facts = [m for m in before if m.get("job") == branch]
    assert [f["data"]["event"] if f["kind"] == "progress" else f["kind"] for f in branch_facts] == [
        "audio", "plan", "metadata", "abc", "stage_end", "fork", "checkpoint"]
    assert branch_facts[0]["data"]["retained"] is True and branch_facts[0]["sequence"] == 1


def test_a_batch_with_a_given_seed_counts_up_and_keys_group_alike(ready):
    request = {"caption": "batch", "seed": 7, "batch": 3}
    first = ready.call("normalize", request)
    seeds = [first["options"]["seed"]] + [
        ready.call("normalize_next", {"input": request, "first_seed": 7, "index": index})["options"]["seed"]
        for index in (1, 2)]
    assert seeds == [7, 8, 9]
    assert first["batch_count"] == 3 and first["schema"] == 1 and first["capacity"] == 1
    assert first["model_revision"] == {"precision": "BF16", "loop_depth": 2}
    assert first["options"]["loop_depth"] == 2 and first["options"]["brevix_precision"] == "BF16"
    other = ready.call("normalize", {"caption": "other words", "seed": 1})
    hotter = ready.call("normalize", {"caption": "batch", "sampling": {"music": {"temperature": 1.5}}})
    assert other["group_key"] == first["group_key"] and len(first["group_key"]) == 64
    assert hotter["group_key"] != first["group_key"]


@pytest.mark.parametrize("batch, count", [(None, 1), ("", 1), (0, 1), (3, 3), ("2", 2)],
                         ids=["absent", "empty", "zero", "three", "text"])
def test_batch_count(cold, batch, count):
    request = {"caption": "x"} if batch is None else {"caption": "x", "batch": batch}
    assert cold.call("normalize", request)["batch_count"] == count


def test_a_benchmark_that_fails_still_restores_the_models(ready):
    since = ready.count()
    # the measurement process refuses a selection that is not one, before it measures anything
    reply = ready.reply(ready.send("profile", {"id": new_id(), "selection": {"device": "none"}}), 120)
    assert reply["error"] == "Benchmark process exited before finishing; check the service log"
    assert reply["error_type"] == "execution"
    restore = ready.fact("profile", 5, since)
    assert (restore["event"], restore["data"]) == ("progress", {"phase": "restore"})
    after = ready.fact("capabilities", 5, since)
    assert after["data"]["readiness"] == "ready"
    assert ready.messages.index(after) < ready.messages.index(reply)
    _, facts = _song(ready)
    assert facts[-1]["outcome"] == "complete"


def test_a_warmup_that_fails_for_want_of_room_names_the_systems_error(tmp_path, home):
    """The service tells a full disk by the number, not by the message."""
    library = tmp_path / "library"
    library.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=32m", "tmpfs", str(library)]).returncode != 0:
        pytest.skip("a small file system needs the right to mount one")
    try:
        # Room for the worker's own files, not for its warm-up song's audio.
        filler = library / "filler"
        with open(filler, "wb", buffering=0) as f:
            for chunk in (1 << 20, 4096, 1):
                try:
                    while True:
                        f.write(b"x" * chunk)
                except OSError as error:
                    assert error.errno == errno.ENOSPC
        os.truncate(filler, filler.stat().st_size - (4 << 20))
        worker = EngineProcess(library, "--commands", str(commands_file(tmp_path)), env=environment(home),
                               log=tmp_path / "engine.log")
        try:
            info = worker.ready()
            assert info["readiness"] == "failed", worker.tail()
            assert info["warmup_errno"] == errno.ENOSPC, worker.tail()
        finally:
            worker.close()
    finally:
        subprocess.run(["umount", "-l", str(library)])


def test_shutdown_pauses_the_running_song_and_ends_the_model_processes(tmp_path, home):
    worker = EngineProcess(tmp_path / "library", "--commands", str(commands_file(tmp_path)), env=environment(home))
    try:
        worker.ready()
        assignment = worker.call("normalize", {"caption": "cut short", "seed": 2, "duration": 60})
        job = _job(assignment["options"])
        worker.call("start", {"jobs": [job]})
        worker.wait(lambda m: m.get("job") == job["id"] and m.get("data", {}).get("event") == "dit")
        models = [pid for pid in group_members(worker.process.pid) if pid != worker.process.pid]
        assert len(models) == 2
        worker.send_line(b'{"version":1,"request":0,"op":"shutdown"}\n')
        assert worker.exit_code(30) == 0
        assert worker.facts(job["id"])[-1]["outcome"] == "paused"
        assert worker.messages[-1]["kind"] == "idle"
        assert not any(m.get("request") == 0 for m in worker.messages)
        assert not [pid for pid in models if alive(pid)]
    finally:
        worker.close()


# ---- without models -----------------------------------------------------------


def test_a_deferred_worker_waits_for_wake(cold):
    assert cold.call("hello")["info"]["readiness"] == "cold"
    time.sleep(0.5)
    assert cold.count() == 1  # no model start-up, not even a hardware report
    assert cold.call("wake") == {"accepted": True}
    assert cold.call("hello")["info"]["readiness"] == "warming"
    assert cold.call("wake") == {"accepted": True}
    assert cold.ready()["readiness"] == "ready"
    time.sleep(0.5)
    assert [m.get("kind") for m in cold.messages].count("capabilities") == 1
    assert [m.get("kind") for m in cold.messages].count("hardware") == 1


# The last column: the system's error number the reply carries, for a
# failure of the system only.
ERRORS = [
    ("validate", {"id": "../escape"}, "Invalid song ID", "invalid", None),
    ("normalize", {"lyrics": "no caption"}, "caption is required and combined text must fit 4096 characters",
     "invalid", None),
    ("start", {}, "'jobs'", "invalid", None),
    ("start", {"jobs": [_job(validate_options({"caption": "x"}))]}, "Models are not ready", "invalid", None),
    ("frobnicate", None, "Unknown engine operation: frobnicate", "invalid", None),
    ("initialize", {"weight_bits": True}, "Choose BF16, 8-bit or 4-bit", "invalid", None),
    ("initialize", {"weight_bits": 8}, "This service cannot change the model precision", "invalid", None),
    ("export", {"id": "0" * 32, "samples": 0, "format": "wav", "file": "x.wav"}, "[Errno 2]", "execution",
     errno.ENOENT),
    ("pcm", {"id": "0" * 32, "start": 0, "end": 0, "file": "../x.f32"}, "Invalid file name", "invalid", None),
    ("normalize", {"caption": "x", "reference_id": "0" * 32},
     "Direct source audio requires Orvane 1.5. Use a score for Brevix or YuE2", "invalid", None),
]


@pytest.mark.parametrize("op, data, message, kind, number", ERRORS,
                         ids=["bad-id", "no-caption", "missing-key", "not-ready", "unknown-op", "bits-true",
                              "cannot-reload", "missing-folder", "path-in-file", "reference-without-orvane"])
def test_refusals_and_failures_are_replies_with_their_class(cold, op, data, message, kind, number):
    reply = cold.reply(cold.send(op, data))
    assert reply["error"].startswith(message) and reply["error_type"] == kind
    assert reply.get("errno") == number
    assert cold.call("hello")["protocol"] == 1  # a failed operation never ends the worker


def test_a_plan_only_request_is_accepted_by_the_product_model(cold):
    options = cold.call("normalize", {"caption": "x", "music": False, "abc": False})["options"]
    assert (options["music"], options["abc"]) == (False, False)


@pytest.mark.parametrize("op, data, message", [
    ("normalize", {"caption": "x", "music": False, "abc": False}, "Plan editing requires Brevix"),
    ("normalize", {"caption": "x", "plan_caption": "a plan"}, "Plan editing requires Brevix"),
    ("retake", {}, "This operation requires Brevix"),
    ("initialize", {"weight_bits": 8}, "This operation requires Brevix"),
    ("profile_options", None, "This operation requires Brevix"),
], ids=["plan-only", "plan-caption", "retake", "initialize", "benchmark-options"])
def test_a_whole_song_family_refuses_what_needs_the_product_model(tmp_path, home, op, data, message):
    worker = EngineProcess(tmp_path / "library", "--orv-dit", "turbo", env=environment(home, TUNEWICK_DEFER_MODELS="1"))
    try:
        reply = worker.reply(worker.send(op, data))
        assert reply["error"] == message and reply["error_type"] == "invalid"
    finally:
        worker.close()


@pytest.mark.parametrize("flags, missing", [
    (("--orv10", "--backend", "mlx"), "orv10/umt5-base"),
    (("--yue2", "--backend", "mlx"), "Run tunewick setup --model yue2"),
], ids=["orvane-1.0-on-mlx", "yue2-on-mlx"])
def test_a_family_on_mlx_without_its_release_fails_its_warm_up_and_says_what_is_missing(tmp_path, home, flags,
                                                                                          missing):
    worker = EngineProcess(tmp_path / "library", *flags, env=environment(home, TUNEWICK_DEFER_MODELS="1"))
    try:
        # the family's MLX adapter is chosen and loads its release; the worker stays up to say what it lacks
        assert worker.call("wake") == {"accepted": True}
        assert worker.ready()["readiness"] == "failed"
        tail = worker.tail()
        assert " | Model warmup failed: " in tail and missing in tail
    finally:
        worker.close()


@pytest.mark.parametrize("flags, server, message", [
    ((), None, "Install audiocpp_server or set TUNEWICK_AUDIOCPP_SERVER"),
    (("--lora", "/adapter.safetensors"), "standin", "audio.cpp does not support local LoRA adapters"),
    ((), "/bin/false", "audio.cpp failed to load the selected model. Check the service log"),
], ids=["no-server", "lora", "server-exits"])
def test_an_audiocpp_worker_that_cannot_load_its_recipe_says_why(tmp_path, home, flags, server, message):
    from audiocpp_fakes import STANDIN

    recipes = tmp_path / "library" / "models" / "audio.cpp"
    recipes.mkdir(parents=True)
    (recipes / "tiny.gguf").write_bytes(b"GGUF")
    (recipes / "tiny.json").write_text('{"family": "tunewick", "backend": "cpu", "path": "tiny.gguf"}')
    env = environment(home, TUNEWICK_DEFER_MODELS="1")
    env.pop("TUNEWICK_AUDIOCPP_SERVER", None)
    if server is not None:
        env["TUNEWICK_AUDIOCPP_SERVER"] = str(STANDIN) if server == "standin" else server
    worker = EngineProcess(tmp_path / "library", "--audiocpp", "tiny", *flags, env=env)
    try:
        # nothing is loaded before the wake
        reply = worker.reply(worker.send("normalize", {"caption": "x"}))
        assert (reply["error"], reply["error_type"]) == ("Models are not ready", "invalid")
        assert worker.call("wake") == {"accepted": True}
        assert worker.ready()["readiness"] == "failed"
        assert f" | Model warmup failed: {message}" in worker.tail()
    finally:
        worker.close()


def _padded_hello(length):
    head = b'{"version":1,"request":1,"op":"hello","data":"'
    tail = b'"}\n'
    return head + b"x" * (length - len(head) - len(tail)) + tail


def _nested_hello(depth):
    return b'{"version":1,"request":1,"op":"hello","data":' + b"[" * depth + b"]" * depth + b"}\n"


# What one request line does: answered, refused with its own reply, skipped
# (the worker goes on, its caller is not named), or the end of the worker.
@pytest.mark.parametrize("line, outcome", [
    (_padded_hello(MAX_LINE), "answered"),
    (_nested_hello(127), "answered"),
    (_nested_hello(128), "refused: Engine request nests JSON deeper than 128 levels"),
    (_nested_hello(5000), "refused: Engine request nests JSON deeper than 128 levels"),
    (b'{"version":1,"request":1,"op":"hello","data":{"a":', "refused: Engine request is not JSON"),
    (b"not json\n", "skipped"),
    (b"[1, 2]\n", "skipped"),
    (_padded_hello(MAX_LINE + 1), 1),
    (b'{"version":2,"request":1,"op":"hello"}\n', 1),
    (b'{"request":1,"op":"hello"}\n', 1),
    (b'{"version":1,"request":0,"op":"shutdown"}\n', 0),
], ids=["exactly-4MiB", "deep-within-the-limit", "one-level-too-deep", "far-too-deep", "cut-short", "not-json",
        "not-an-object", "one-byte-more", "version-2", "no-version", "shutdown"])
def test_framing_of_requests(cold, line, outcome):
    cold.send_line(line if line.endswith(b"\n") else line + b"\n")
    if isinstance(outcome, int):
        assert cold.exit_code(10) == outcome
        assert cold.messages == []
        return
    if outcome == "answered":
        assert cold.reply(1)["result"]["protocol"] == 1
        cold.number = 1
    elif outcome.startswith("refused: "):
        reply = cold.reply(1)
        assert reply["error"].startswith(outcome[len("refused: "):]) and reply["error_type"] == "invalid"
        cold.number = 1
    # whatever the line was, the next request is read and answered
    assert cold.call("hello")["protocol"] == 1


def test_the_end_of_input_ends_the_worker(cold):
    cold.call("hello")
    cold.process.stdin.close()
    assert cold.exit_code(10) == 0


def test_a_long_export_does_not_hold_up_a_pcm_range(cold, tmp_path):
    cold.call("hello")
    song = new_id()
    folder = cold.out / "versions" / song
    folder.mkdir(parents=True)
    frames = 60 * 48000
    noise = np.random.default_rng(1).uniform(-0.5, 0.5, (frames, 2)).astype("<f4")
    (folder / "audio.f32").write_bytes(noise.tobytes())
    export = cold.send("export", {"id": song, "samples": frames, "format": "flac", "file": "song.flac"})
    pcm = cold.send("pcm", {"id": song, "samples": frames, "start": 48000, "end": 52800, "track": False,
                            "file": "range.f32"})
    first = cold.wait(lambda m: m.get("request") in (export, pcm))
    assert first["request"] == pcm and first["result"] == {"file": "range.f32"}
    assert cold.reply(export, 60)["result"] == {"file": "song.flac"}
    assert np.array_equal(np.fromfile(folder / "range.f32", dtype="<f4").reshape(-1, 2), noise[48000:52800])


def test_import_pages_older_songs_by_32(cold):
    cold.call("hello")
    versions = cold.out / "versions"
    names = sorted(new_id() for _ in range(33))
    for name in names:
        Session(versions, validate_options({"caption": f"old {name[:4]}"}), id=name).save()
    first = cold.call("import", {})
    assert [record["id"] for record in first["records"]] == names[:32] and first["next"] == names[31]
    assert first["records"][0]["state"] is None and isinstance(first["records"][0]["updated"], float)
    second = cold.call("import", {"after": first["next"]})
    assert [record["id"] for record in second["records"]] == names[32:] and second["next"] is None


def test_validate_without_a_checkpoint(cold):
    cold.call("hello")
    song = new_id()
    folder = cold.out / "versions" / song
    folder.mkdir(parents=True)
    (folder / "audio.f32").write_bytes(bytes(80))
    plain = validate_options({"caption": "x"})
    upload = dict(plain, upload="song.wav")
    # a song that ended before its first checkpoint is usable as far as its audio file reaches
    assert cold.call("validate", {"id": song, "options": plain, "samples": 10}) == {"missing": False}
    assert cold.call("validate", {"id": song, "options": plain, "samples": 11}) == {"missing": True}
    assert cold.call("validate", {"id": song, "options": plain, "samples": 0}) == {"missing": False}
    assert cold.call("validate", {"id": new_id(), "options": plain, "samples": 0}) == {"missing": True}
    assert cold.call("validate", {"id": new_id(), "options": plain, "samples": 3}) == {"missing": True}
    assert cold.call("validate", {"id": song, "options": upload, "samples": 10}) == {"missing": False}
    wrong = cold.reply(cold.send("validate", {"id": song, "options": upload, "samples": 11}))
    assert wrong["error"] == "stored PCM length does not match the saved cursor"
    assert cold.call("validate", {"id": new_id(), "options": upload, "samples": 10}) == {"missing": True}


# ---- the worker's own process --------------------------------------------------


def test_a_second_worker_on_the_same_library_is_refused(cold, tmp_path, home):
    cold.call("hello")
    second = subprocess.run(engine_command(cold.out), stdin=subprocess.DEVNULL, capture_output=True, timeout=30,
                            env=environment(home, TUNEWICK_DEFER_MODELS="1"))
    assert second.returncode == 1 and second.stdout == b""
    assert b"engine.lock is locked" in second.stderr
    cold.close()
    third = EngineProcess(cold.out, env=environment(home, TUNEWICK_DEFER_MODELS="1"), log=tmp_path / "third.log")
    try:
        assert third.call("hello")["info"]["readiness"] == "cold"
    finally:
        third.close()


PARENT = """
import subprocess, sys, time
worker = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, start_new_session=True)
print(worker.pid, flush=True)
time.sleep(120)
"""


def test_the_worker_ends_its_group_soon_after_losing_its_parent(tmp_path, home):
    # The worker's input stays open (the test holds it), so only the parent watch can end it.
    command = engine_command(tmp_path / "library", "--commands", str(commands_file(tmp_path)))
    with open(tmp_path / "worker.log", "wb") as log:
        parent = subprocess.Popen([sys.executable, "-c", PARENT, *command], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=log, env=environment(home))
    pid = None
    try:
        pid = int(parent.stdout.readline())
        deadline = time.monotonic() + 30
        while len(group_members(pid)) < 3 and time.monotonic() < deadline:
            time.sleep(0.05)
        members = group_members(pid)
        assert len(members) == 3, (tmp_path / "worker.log").read_text()
        parent.send_signal(signal.SIGKILL)
        parent.wait(5)
        killed = time.monotonic()
        while any(alive(member) for member in members) and time.monotonic() - killed < 10:
            time.sleep(0.02)
        # its watch looks every 0.25 s; the bound leaves a busy machine time to end three processes
        assert time.monotonic() - killed < 3
        assert not any(alive(member) for member in members)
    finally:
        parent.kill()
        parent.stdin.close()
        for member in group_members(pid) if pid else []:
            os.kill(member, signal.SIGKILL)


def test_a_supervisor_that_is_not_the_parent_ends_the_start_up(tmp_path, home):
    done = subprocess.run(engine_command(tmp_path / "library"), stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=30, env=environment(home, TUNEWICK_DEFER_MODELS="1",
                                                      TUNEWICK_SUPERVISOR_PID=str(os.getpid() + 1_000_000)))
    assert done.returncode == 1 and done.stdout == b""
    assert b"exited before the model executor started" in done.stderr
    assert (tmp_path / "library" / "engine.lock").exists()


def test_initialize_reloads_the_language_model_and_restores_the_old_width_when_the_new_one_fails(tmp_path, home):
    # the argument marks the language model as one that reloads at another width
    commands = commands_file(tmp_path, lm={"fail_bits": 4}, lm_extra=("tunewick.backend.mlx.lm",))
    worker = EngineProcess(tmp_path / "library", "--commands", str(commands), env=environment(home))
    try:
        info = worker.ready()
        assert (info["brevix_precision"], info["can_initialize"]) == ("BF16", True)
        since = worker.count()
        eight = worker.call("initialize", {"weight_bits": 8}, 60)
        assert (eight["readiness"], eight["brevix_precision"]) == ("ready", "8-bit")
        assert "warmup_seconds" not in eight
        assert worker.fact("capabilities", 5, since)["data"]["brevix_precision"] == "8-bit"
        restored = worker.call("initialize", {"weight_bits": 4}, 60)
        assert (restored["readiness"], restored["brevix_precision"]) == ("ready", "8-bit")
        assert "MLX model reload failed at 4-bit weights: worker startup failed: tiny language model cannot load " \
               "4-bit weights; restoring 8-bit weights" in worker.tail()
        assert worker.call("normalize", {"caption": "x"})["model_revision"]["precision"] == "8-bit"
        _, facts = _song(worker)
        assert facts[-1]["outcome"] == "complete"
    finally:
        worker.close()


def test_a_reply_over_4MiB_is_refused_as_invalid_and_the_worker_goes_on(cold):
    cold.call("hello")
    huge = dict(validate_options({"caption": "x"}), notes="n" * MAX_LINE)
    Session(cold.out / "versions", huge, id=new_id()).save()
    reply = cold.reply(cold.send("import", {}))
    assert (reply["error"], reply["error_type"]) == ("Engine message exceeds 4 MiB", "invalid")
    assert max(len(line) for line in cold.raw) <= MAX_LINE
    assert cold.call("hello")["protocol"] == 1
