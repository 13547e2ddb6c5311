import json
import os

import numpy as np
import pytest

from tunewick import session as session_module
from tunewick.options import validate_options
from tunewick.session import Computation, Session
from tunewick.timeline import SAMPLES_PER_FRAME

F = SAMPLES_PER_FRAME
SONG = "0123456789abcdef0123456789abcdef"
FIRST = "11111111111111111111111111111111"
SECOND = "22222222222222222222222222222222"
MUSIC_FIRST = 1000
SEPARATOR = 300


@pytest.fixture
def versions(tmp_path):
    folder = tmp_path / "versions"
    folder.mkdir()
    return folder


def _options(**values):
    return validate_options({"caption": "a song", "seed": 5, **values})


def _pcm(frames, value=0.25):
    return np.full((frames, 2), value, dtype=np.float32)


def _music_state(frames):
    """A music-stage cursor whose ids hold a separator after every tenth music id."""
    ids = []
    for code in range(frames):
        ids.append(MUSIC_FIRST + code)
        if code % 10 == 9:
            ids.append(SEPARATOR)
    return {"stage": "music", "prefix": [1, 2], "ids": ids, "music_tokens": list(range(frames)),
            "music_id_range": [MUSIC_FIRST, MUSIC_FIRST + 32767], "plan": "<think>\nbpm: 90\n</think>",
            "metadata": {"bpm": 90}, "condition": {"duration_seconds": 40}, "abc": "X:1\nK:C\nCD| EF|\n",
            "abc_prompt_ids": [7, 8], "abc_tokens": [9], "lm_complete": True}


def _song(session, frames):
    """Give a session a finished song of `frames` latent frames."""
    session.state = _music_state(frames)
    session.timeline.latent = np.random.default_rng(0).standard_normal((frames, 128)).astype(np.float32)
    session.append(0, np.arange(frames * F * 2, dtype=np.float32).reshape(-1, 2) / (frames * F * 2))
    session.timeline.committed = frames * F


def test_events_become_numbered_facts(versions):
    facts = []
    computation = Computation(versions, SONG, FIRST, _options(), facts.append, elapsed=12.5)
    computation.emit("status", status="running", seed=5)
    computation.emit("status", status="paused")
    computation.emit("plan", text="x")
    computation.append(0, _pcm(10))
    assert [fact["kind"] for fact in facts] == ["started", "progress", "progress", "progress"]
    assert [fact["sequence"] for fact in facts] == [1, 2, 3, 4]
    assert facts[0]["seed"] == 5 and all(fact["elapsed"] >= 12.5 for fact in facts)
    assert {fact["job"] for fact in facts} == {SONG} and {fact["attempt"] for fact in facts} == {FIRST}
    audio = facts[2]["data"]
    assert {key: audio[key] for key in ("event", "start", "end", "sample_rate", "retained")} == {
        "event": "audio", "start": 0, "end": 10, "sample_rate": 48000, "retained": False}
    assert facts[3]["data"]["event"] == "first_pcm" and facts[3]["data"]["samples"] == 10


def _ticking(session):
    """Every reading of the session's clock is a millisecond later than the one before."""
    readings = iter(range(1, 1000))
    session.elapsed = lambda: next(readings) / 1000


def _plain_events(versions):
    session = Session(versions, _options())
    return session, lambda: [json.loads(line) for line in (session.directory / "events.jsonl").open()]


def _computation_events(versions):
    facts = []
    computation = Computation(versions, SONG, FIRST, _options(), facts.append)
    return computation, lambda: [fact["data"] for fact in facts if fact["kind"] == "progress"]


@pytest.mark.parametrize("made", [_plain_events, _computation_events], ids=["plain", "computation"])
def test_the_first_sound_is_heard_when_its_audio_arrives(versions, made):
    # A whole song arrives in one piece: its first sound and its last audio are one moment,
    # even when the clock moves between the two events.
    session, events = made(versions)
    _ticking(session)
    session.append(0, _pcm(10))
    audio, first = events()
    assert (audio["event"], first["event"]) == ("audio", "first_pcm")
    assert first["elapsed"] == audio["elapsed"]


@pytest.mark.parametrize("start", [5, 11, 0], ids=["overlap", "gap", "rewrite-from-start"])
def test_an_append_that_does_not_continue_the_file_writes_nothing(versions, start):
    session = Session(versions, _options())
    session.append(0, _pcm(10))
    with pytest.raises(ValueError, match="^PCM append would overwrite the committed prefix$"):
        session.append(start, _pcm(4, 0.9))
    assert session.pcm.read_bytes() == _pcm(10).tobytes()


def _checkpointed(versions, status="paused"):
    """A computation with a window accepted and a checkpoint on disk; returns (computation, facts)."""
    facts = []
    sizes = []

    def publish(fact):
        if fact["kind"] == "checkpoint":
            sizes.append((fact["samples"], (versions / SONG / "audio.f32").stat().st_size))
        facts.append(fact)

    computation = Computation(versions, SONG, FIRST, _options(), publish)
    computation.state = {"stage": "music", "ids": [1], "music_tokens": [3]}
    computation.timeline.latent = np.ones((768, 128), dtype=np.float32)
    computation.append(0, _pcm(512 * F))
    computation.timeline.committed = 512 * F
    computation.timeline.pending = _pcm(256 * F, 0.5)
    computation.status = status
    computation.save()
    return computation, facts, sizes


def test_a_checkpoint_follows_the_durable_audio_and_finishes_once(versions):
    computation, facts, sizes = _checkpointed(versions)
    computation.save()
    kinds = [fact["kind"] for fact in facts if fact["kind"] != "progress"]
    assert kinds == ["checkpoint", "finished", "checkpoint"]
    checkpoint = next(fact for fact in facts if fact["kind"] == "checkpoint")
    assert checkpoint["file"] == f"compute-{FIRST}.npz" and checkpoint["status"] == "paused"
    assert sizes == [(512 * F, 512 * F * 8)] * 2
    assert next(fact for fact in facts if fact["kind"] == "finished")["outcome"] == "paused"
    assert sorted(path.name for path in (versions / SONG).iterdir()) == ["audio.f32", f"compute-{FIRST}.npz"]


def test_a_new_attempt_resumes_from_the_checkpoint(versions):
    _checkpointed(versions)
    resumed = Computation(versions, SONG, SECOND, _options(), lambda fact: None).load(f"compute-{FIRST}.npz")
    assert resumed.state == {"stage": "music", "ids": [1], "music_tokens": [3]}
    assert resumed.timeline.committed == 512 * F and resumed.first_pcm
    assert np.array_equal(resumed.timeline.latent, np.ones((768, 128), dtype=np.float32))
    assert np.array_equal(resumed.timeline.pending, _pcm(256 * F, 0.5))
    assert Session.saved_metadata(versions / SONG / f"compute-{FIRST}.npz")["attempt"] == FIRST


def _rewrite_checkpoint(versions, **changes):
    path = versions / SONG / f"compute-{FIRST}.npz"
    with np.load(path) as archive:
        arrays = {name: archive[name] for name in archive.files}
    metadata = json.loads(str(arrays["metadata"][()]))
    metadata.update(changes.pop("metadata", {}))
    arrays.update(changes)
    arrays["metadata"] = np.array(json.dumps(metadata))
    np.savez(path, **arrays)


def _tamper(versions, kind):
    if kind == "missing-frame":
        os.truncate(versions / SONG / "audio.f32", 512 * F * 8 - 8)
    elif kind == "latent-width":
        _rewrite_checkpoint(versions, latent=np.zeros((768, 64), dtype=np.float32))
    elif kind == "no-latent-behind-audio":
        _rewrite_checkpoint(versions, latent=np.zeros((0, 128), dtype=np.float32))
    elif kind == "short-first-packet":
        _rewrite_checkpoint(versions, latent=np.zeros((0, 128), dtype=np.float32),
                            first_packet_latent=np.zeros((511, 128), dtype=np.float32))
    elif kind == "no-audio-file":
        (versions / SONG / "audio.f32").unlink()
    return f"compute-{FIRST}.npz"


@pytest.mark.parametrize("kind, error, message", [
    ("missing-frame", ValueError, "stored PCM length does not match the saved cursor"),
    ("latent-width", ValueError, "Invalid latent shape in checkpoint"),
    ("no-latent-behind-audio", ValueError, "stored first-packet latent does not cover the published audio"),
    ("short-first-packet", ValueError, "stored first-packet latent does not cover the published audio"),
    ("no-audio-file", FileNotFoundError, None),
], ids=["missing-frame", "latent-width", "no-latent-behind-audio", "short-first-packet", "no-audio-file"])
def test_a_checkpoint_that_does_not_match_its_files_is_refused(versions, kind, error, message):
    _checkpointed(versions)
    name = _tamper(versions, kind)
    computation = Computation(versions, SONG, SECOND, _options(), lambda fact: None)
    with pytest.raises(error, match=None if message is None else f"^{message}$"):
        computation.load(name)


def test_audio_written_after_the_last_checkpoint_is_cut_back_by_the_run_that_takes_it_over(versions):
    # A run cut off between appending a window and its next checkpoint leaves
    # a longer file; the song stays readable, and resuming cuts the tail.
    _checkpointed(versions)
    pcm = versions / SONG / "audio.f32"
    with open(pcm, "ab") as handle:
        handle.write(_pcm(100 * F, 0.25).astype("<f4").tobytes())
    read = Computation(versions, SONG, SECOND, _options(), lambda fact: None).load(f"compute-{FIRST}.npz")
    assert len(read.committed_audio()) == 512 * F
    assert os.path.getsize(pcm) == (512 + 100) * F * 8
    read.drop_uncommitted()
    assert os.path.getsize(pcm) == 512 * F * 8
    read.append(512 * F, _pcm(F, 0.75))
    assert os.path.getsize(pcm) == 513 * F * 8


@pytest.mark.parametrize("name", ["../compute.npz", f"{SONG}/compute-{FIRST}.npz", "..", ""], ids=repr)
def test_a_checkpoint_name_must_be_a_bare_file_name(versions, name):
    with pytest.raises(ValueError, match="^Invalid checkpoint name$"):
        Computation(versions, SONG, SECOND, _options(), lambda fact: None).load(name)


def test_the_first_packet_latent_comes_from_the_window_file(versions):
    _checkpointed(versions)
    _rewrite_checkpoint(versions, latent=np.zeros((0, 128), dtype=np.float32),
                        first_packet_latent=np.zeros((0, 128), dtype=np.float32))
    np.save(versions / SONG / "window.npy", np.full((768, 128), 2.0, dtype=np.float32))
    computation = Computation(versions, SONG, SECOND, _options(), lambda fact: None).load(f"compute-{FIRST}.npz")
    assert computation.timeline.first_packet_latent.shape == (512, 128)


@pytest.mark.parametrize("seconds, frame, kept_ids", [
    (3.3, 82, 90), (0.0, 0, 0), (40.0, 1000, 1099), (1.28, 32, 35),
    (40.01, "cut is outside the committed audio", None), (-0.5, "cut is outside the committed audio", None),
], ids=["3.3s", "start", "exact-end", "1.28s", "past-end", "negative"])
def test_audio_retake(versions, seconds, frame, kept_ids):
    source = Session(versions, _options())
    _song(source, 1000)
    if isinstance(frame, str):
        with pytest.raises(ValueError, match=f"^{frame}$"):
            source.fork(versions, 99, seconds)
        return
    branch = source.fork(versions, 99, seconds)
    assert branch.id != source.id and branch.options["seed"] == 99
    assert branch.timeline.committed == frame * F and len(branch.timeline.latent) == frame
    assert branch.pcm.read_bytes() == source.pcm.read_bytes()[:frame * F * 8]
    state = branch.state
    assert state["music_tokens"] == list(range(frame)) and "lm_complete" not in state
    # the separators inside the kept prefix survive; the cut ends on a music id
    assert state["ids"] == _music_state(1000)["ids"][:kept_ids]
    assert kept_ids == 0 or state["ids"][-1] == MUSIC_FIRST + frame - 1
    kinds = [event["event"] for event in branch.events]
    assert kinds[-5:] == ["plan", "metadata", "abc", "stage_end", "fork"] or frame == 0
    fork = branch.events[-1]
    assert (fork["source"], fork["cut_frame"], fork["seconds"], fork["seed"]) == (source.id, frame, frame / 25, 99)
    assert not branch.first_pcm
    assert (versions / branch.id / "state.npz").exists()


def test_a_computation_retake_uses_the_ids_the_service_gave(versions):
    facts = []
    source = Computation(versions, SONG, FIRST, _options(), facts.append)
    _song(source, 100)
    source.branch_spec = (SECOND, FIRST)
    branch = source.fork(versions, 8, 2.0)
    assert (branch.id, branch.attempt) == (SECOND, FIRST)
    branch_facts = [fact for fact in facts if fact["job"] == SECOND]
    assert [fact["sequence"] for fact in branch_facts] == list(range(1, len(branch_facts) + 1))
    assert branch_facts[-1]["kind"] == "checkpoint" and branch_facts[-1]["samples"] == 50 * F


@pytest.mark.parametrize("prefix, accepted", [
    ("X:1\nK:C\n", True),
    ("X:1\nK:C", True),
    ("X:1\nK:C\nCD|", True),
    ("X:1\nK:C\nCD| ", True),
    ("X:1\nK:C\nCD| E", False),
    ("X:1\nK:", True),
    ("X:1\nK:G\n", False),
    ("", False),
], ids=["after-key-line", "key-line-without-break", "after-bar", "bar-and-space", "mid-bar", "ends-with-colon",
        "not-a-prefix", "empty"])
def test_score_retake_prefix(versions, prefix, accepted):
    source = Session(versions, _options(abc=True))
    _song(source, 100)
    if not accepted:
        with pytest.raises(ValueError, match="^The selected bars are not a complete prefix of the original score$"):
            source.fork_score(versions, 3, prefix)
        return
    state = source.fork_score(versions, 3, prefix).state
    assert (state["stage"], state["abc_cut"], state["prefix"], state["ids"], state["music_tokens"]) == (
        "abc", prefix, [7, 8], [9], [])
    assert "abc" not in state and "lm_complete" not in state


def test_a_score_retake_needs_a_score(versions):
    source = Session(versions, _options(abc=False))
    _song(source, 10)
    with pytest.raises(ValueError, match="^ABC Retake requires an existing score$"):
        source.fork_score(versions, 3, "X:1\nK:C\n")


def test_progress_reports_are_throttled(versions, monkeypatch):
    now = [100.0]
    monkeypatch.setattr(session_module.time, "monotonic", lambda: now[0])
    session = Session(versions, _options())
    steps = [(10, 300, 256), (10, 300, 256), (20, 300, 256), "wait", (30, 300, 256), (400, 300, 256),
             (400, 300, None), "commit", (500, 300, 256)]
    for step in steps:
        if step == "wait":
            now[0] += 0.3
        elif step == "commit":
            session.timeline.committed = 1
        else:
            session.music_progress(*step)
        now[0] += 0.01
    reports = [(event["stage"], event["current"], event["total"]) for event in session.events]
    assert reports == [("first_window", 10, 256), ("first_window", 30, 256), ("first_window", 256, 256),
                       ("music", 400, 300)]


def test_a_plain_session_restores_with_its_log_and_clock(versions):
    session = Session(versions, _options())
    session.state = {"stage": "plan", "ids": []}
    session.emit("plan", text="x")
    session.append(0, _pcm(F))
    session.timeline.latent = np.zeros((1, 128), dtype=np.float32)
    session.timeline.committed = F
    session.status = "running"
    session.save()
    restored = Session.restore(versions, session.id)
    assert restored.status == "paused" and restored.state == {"stage": "plan", "ids": []}
    assert [event["seq"] for event in restored.events] == [1, 2, 3]
    assert restored.emit("status", status="running")["seq"] == 4
    assert restored.elapsed() >= session.events[-1]["elapsed"]


def test_a_computation_takes_over_a_legacy_session(versions):
    legacy = Session(versions, _options(), id=SONG)
    legacy.state = {"stage": "abc", "ids": [4]}
    legacy.emit("abc", text="X:1\nK:C\nC|")
    legacy.emit("abc", text="X:1\nK:C\nCD|")
    legacy.append(0, _pcm(2 * F))
    legacy.timeline.latent = np.zeros((2, 128), dtype=np.float32)
    legacy.timeline.committed = 2 * F
    legacy.save()
    computation = Computation(versions, SONG, FIRST, _options(), lambda fact: None).load("state.npz")
    assert computation.state == {"stage": "abc", "ids": [4]}
    assert computation.timeline.committed == 2 * F and computation.first_pcm
    assert computation.last_abc["text"] == "X:1\nK:C\nCD|"
    assert computation.elapsed() >= legacy.events[-1]["elapsed"]
