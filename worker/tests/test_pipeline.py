"""Songs through real model processes: the tiny language model and the tiny audio process."""

import os
import signal

import pytest

from engine_process import commands
from tunewick.options import validate_options
from tunewick.pipeline import Pipeline
from tunewick.session import Computation, new_id
from tunewick.timeline import SAMPLES_PER_FRAME

pytestmark = pytest.mark.long

F = SAMPLES_PER_FRAME


@pytest.fixture(scope="module")
def library(tmp_path_factory):
    root = tmp_path_factory.mktemp("library")
    (root / "versions").mkdir()
    return root


def _pipeline(library, name, **kwargs):
    return Pipeline(commands(kwargs.pop("lm", None), kwargs.pop("audio", None)), library / name, **kwargs)


LOADS = []


@pytest.fixture(scope="module")
def pipeline(library):
    pipeline = _pipeline(library, "logs", on_load=LOADS.append)
    yield pipeline
    pipeline.close()


@pytest.fixture(scope="module")
def slow(library):
    """A language model slow enough to be cancelled while it writes."""
    pipeline = _pipeline(library, "slow-logs", lm={"delay": {"plan": 0.02, "music": 0.002}})
    yield pipeline
    pipeline.close()


class Song:
    def __init__(self, library, hook=None, id=None, **values):
        self.library = library
        self.hook = hook
        self.facts = []
        values = {"caption": "a song", "seed": 5, "abc": False, "duration": 12, **values}
        self.options = validate_options(values)
        self.computation = Computation(library / "versions", id or new_id(), new_id(), self.options, self.publish)

    def publish(self, fact):
        self.facts.append(fact)
        if self.hook is not None:
            self.hook(self, fact)

    def events(self, kind):
        return [fact["data"] for fact in self.facts if fact["kind"] == "progress" and fact["data"]["event"] == kind]

    def windows(self, kind="decoder"):
        return [(event["start"], event["end"]) for event in self.events(kind)]

    @property
    def outcome(self):
        return [fact["outcome"] for fact in self.facts if fact["kind"] == "finished"]

    @property
    def size(self):
        return os.path.getsize(self.computation.pcm)


def _record_sends(monkeypatch, worker):
    sent = []
    original = worker.send

    def send(message):
        sent.append(message)
        original(message)

    monkeypatch.setattr(worker, "send", send)
    return sent


def test_a_thousand_token_song(pipeline, library):
    broken = []

    def check(song, fact):
        size = song.size
        if fact["kind"] == "progress" and fact["data"]["event"] == "audio" and size < fact["data"]["end"] * 8:
            broken.append(("announced before written", fact["data"]))
        if fact["kind"] == "checkpoint" and size != fact["samples"] * 8:
            broken.append(("checkpoint does not match the file", fact))

    song = Song(library, check, duration=40)
    pipeline.run(song.computation)
    assert song.outcome == ["complete"]
    assert song.windows("decoder") == [(0, 256), (0, 768), (512, 1000)]
    assert [(e["start"], e["end"], e["locked"], e["redo"]) for e in song.events("dit")] == [
        (0, 256, 0, 0), (0, 768, 240, 16), (512, 1000, 240, 16)]
    assert song.windows("audio") == [(0, 512 * F), (512 * F, 1000 * F)]
    assert song.size == 15_360_000
    assert broken == []
    assert [fact["sequence"] for fact in song.facts] == list(range(1, len(song.facts) + 1))
    assert song.facts[0]["kind"] == "started" and song.facts[0]["seed"] == 5
    assert [fact["kind"] for fact in song.facts[-2:]] == ["checkpoint", "finished"]
    condition = song.events("dit_condition")
    assert len(condition) == 1 and condition[0]["ready_elapsed"] is not None
    assert [(load["name"], load["status"]) for load in LOADS] == [
        ("Language model (including optional drafter)", "loading"),
        ("Language model (including optional drafter)", "loaded")]
    assert pipeline.max_batch == 1
    music_end = [e for e in song.events("stage_end") if e["stage"] == "music"][0]
    assert music_end["music_count"] == 1000 and "first_music_at" not in music_end
    assert 0 < music_end["first_music_elapsed"] <= music_end["last_music_elapsed"]


@pytest.mark.parametrize("victim, lm, duration", [
    ("dit", None, 12),
    ("lm", {"delay": {"music": 0.002}}, 40),
], ids=["audio-process", "language-model-process"])
def test_a_killed_model_process_fails_one_song_and_the_next_passes(library, victim, lm, duration):
    logs = f"kill-{victim}-logs"
    pipeline = _pipeline(library, logs, lm=lm)
    try:
        def kill(song, fact):
            if fact["kind"] == "progress" and fact["data"]["event"] == "dit" and not song.killed:
                song.killed = True
                os.kill(pipeline.workers[victim].process.pid, signal.SIGKILL)

        first = Song(library, kill, duration=duration)
        first.killed = False
        pipeline.run(first.computation)
        assert first.outcome == ["failed"]
        message = first.events("error")[0]["message"]
        log = library / logs / ("audio.log" if victim == "dit" else "lm.log")
        assert message == (f"model worker exited: -9 (ended by the system, usually when memory runs out) (see {log}); "
                           "the next song starts it again")

        second = Song(library)
        pipeline.run(second.computation)
        assert second.outcome == ["complete"] and second.size == 300 * F * 8
    finally:
        pipeline.close()


def test_a_cancelled_song_resumes_from_its_checkpoint(slow, library):
    def cancel_on_first_audio(song, fact):
        if fact["kind"] == "progress" and fact["data"]["event"] == "audio":
            song.computation.request_cancel()

    paused = Song(library, cancel_on_first_audio, duration=40)
    pipeline = slow
    pipeline.run(paused.computation)
    assert paused.outcome == ["paused"]
    checkpoint = [fact for fact in paused.facts if fact["kind"] == "checkpoint"][-1]
    assert checkpoint["samples"] == 512 * F
    committed = paused.computation.pcm.read_bytes()
    assert len(committed) == 512 * F * 8
    tokens_before = list(paused.computation.state["music_tokens"])

    resumed = Song(library, id=paused.computation.id, duration=40)
    resumed.computation.load(checkpoint["file"])
    pipeline.run(resumed.computation)
    assert resumed.outcome == ["complete"]
    assert resumed.windows("decoder") == [(512, 1000)]
    assert resumed.size == 1000 * F * 8
    assert resumed.computation.pcm.read_bytes()[:len(committed)] == committed
    tokens = resumed.computation.state["music_tokens"]
    assert len(tokens) == 1000 and tokens[:len(tokens_before)] == tokens_before
    assert resumed.facts[0]["kind"] == "started" and resumed.facts[0]["sequence"] == 1


def test_a_cancel_during_the_plan_pauses_with_one_cancel_message(slow, library, monkeypatch):
    sent = _record_sends(monkeypatch, slow.workers["lm"])

    def cancel_when_sampling_starts(song, fact):
        if fact["kind"] == "progress" and fact["data"]["event"] == "lm_progress":
            song.computation.request_cancel()
            song.computation.request_cancel()

    song = Song(library, cancel_when_sampling_starts)
    slow.run(song.computation)
    assert song.outcome == ["paused"]
    cancels = [message for message in sent if message.get("control") == "cancel"]
    assert len(cancels) == 1 and cancels[0]["job_id"] == sent[0]["job_id"]
    state = song.computation.saved_metadata(song.computation.checkpoint)["state"]
    assert state["stage"] == "plan" and "lm_complete" not in state
    assert song.size == 0 and song.events("dit") == []


def test_a_resumed_version_whose_language_model_finished_sends_no_job(pipeline, library, monkeypatch):
    done = Song(library)
    pipeline.run(done.computation)
    sent = _record_sends(monkeypatch, pipeline.workers["lm"])
    again = Song(library)
    again.computation.state = done.computation.state
    pipeline.run(again.computation)
    assert sent == []
    assert again.outcome == ["complete"]
    assert again.windows("decoder") == [(0, 256), (0, 300)]
    assert again.computation.pcm.read_bytes() == done.computation.pcm.read_bytes()


def test_without_streaming_the_song_renders_in_one_pass(pipeline, library):
    song = Song(library, streaming=False)
    pipeline.run(song.computation)
    assert song.outcome == ["complete"]
    assert [(e["start"], e["end"], e["redo"]) for e in song.events("dit")] == [(0, 300, 0)]
    assert song.windows("decoder") == [(0, 300)]
    assert song.size == 300 * F * 8


def test_low_vram_mode_holds_the_language_model_while_a_window_renders(pipeline, library, monkeypatch):
    sent = _record_sends(monkeypatch, pipeline.workers["lm"])
    monkeypatch.setattr(pipeline, "pause_lm", True)
    song = Song(library)
    pipeline.run(song.computation)
    assert song.outcome == ["complete"]
    # the first window renders while the model still writes; the last after it finished
    assert [message["control"] for message in sent if "control" in message] == ["pause", "resume"]


def test_staged_mode_runs_the_models_in_turns(library):
    pipeline = _pipeline(library, "staged-logs", staged=True)
    try:
        assert set(pipeline.workers) == {"lm"}
        seen = []

        def note_workers(song, fact):
            if fact["kind"] == "progress" and fact["data"]["event"] in ("lm_progress", "stage_handoff", "dit"):
                seen.append((fact["data"]["event"], sorted(pipeline.workers)))

        first = Song(library, note_workers)
        pipeline.run(first.computation)
        assert first.outcome == ["complete"] and first.size == 300 * F * 8
        events = [event for event, _ in seen]
        assert events.index("stage_handoff") < events.index("dit")
        assert dict(seen)["dit"] == ["decoder", "dit"]
        seen.clear()
        second = Song(library, note_workers)
        pipeline.run(second.computation)
        # the audio process was stopped before the language model started
        assert seen[0] == ("lm_progress", ["lm"])
        assert second.outcome == ["complete"]
    finally:
        pipeline.close()


@pytest.fixture(scope="module")
def failing(library):
    pipeline = _pipeline(library, "failing-logs", lm={"fail": "doomed"}, audio={"fail_seed": 13})
    yield pipeline
    pipeline.close()


def test_a_group_whose_second_job_fails(failing, library):
    fine, doomed = Song(library, caption="fine"), Song(library, caption="doomed")
    failing.run_group([fine.computation, doomed.computation])
    assert fine.outcome == ["complete"] and fine.size == 300 * F * 8
    assert doomed.outcome == ["failed"] and doomed.size == 0
    assert [event["message"] for event in doomed.events("error")] == ["tiny language model failed on doomed"]


def test_a_dit_failure_fails_the_song_and_frees_the_language_model(failing, library):
    broken = Song(library, seed=13)
    failing.run(broken.computation)
    assert broken.outcome == ["failed"]
    assert [event["message"] for event in broken.events("error")] == ["tiny DiT failure"]
    assert broken.size == 0
    after = Song(library)
    failing.run(after.computation)
    assert after.outcome == ["complete"]


def test_only_a_reloadable_language_model_changes_precision(pipeline):
    with pytest.raises(ValueError, match="^This service cannot change the model precision$"):
        pipeline.open_lm(8)
