"""The audio.cpp whole-song adapter: published fields, request checks, server requests and the replaying render.

The adapter runs against servers scripted by each test (audiocpp_fakes.py),
which stream the PCM the test wrote, and against the project's stand-in
server on the generated decoder.
"""

import argparse
import json
import os
import shutil
import tempfile
import threading
import time
from pathlib import Path

import numpy as np
import pytest

from audiocpp_fakes import STANDIN, param, write_server
from tunewick.backend import audiocpp
from tunewick.backend.audiocpp import checked_options, fields
from tunewick.session import Session

SEED = param("seed", "int", default=0, min=0, max=4_294_967_295)
DURATION = param("duration_sec", "float", default=30.0, min=5.0, max=300.0)
LYRICS = param("lyrics", "string", default="")
STEPS = param("num_inference_steps", "int", default=8, min=1, max=1000)
GUIDANCE = param("guidance_scale", "float", default=1.0, min=0.0, max=50.0)
SAMPLER = param("sampler_mode", "enum", default="euler", values=["euler", "heun"])
NATURAL = param("natural_duration", "bool", default=False)
STREAM = param("stream_frames_per_event", "int", default=64, min=8, max=1000)
FULL = [LYRICS, DURATION, NATURAL, SEED, STEPS, GUIDANCE, SAMPLER, STREAM]


# ---- fields and controls (no server) ---------------------------------------------


def by_name(*params):
    return {p["name"]: p for p in params}


@pytest.mark.parametrize("params, streaming, published", [
    ([STREAM], False, {}),
    ([STREAM], True, {"stream_frames_per_event": {"type": "int", "default": 64, "min": 32, "max": 768}}),
    ([param("stream_frames_per_event", "int", default=100, min=50, max=500)], True,
     {"stream_frames_per_event": {"type": "int", "default": 100, "min": 50, "max": 500}}),
    ([param("top_k", "int", default=50, min=1, max=200)], False,
     {"top_k": {"type": "int", "default": 50, "min": 1, "max": 200}}),
    ([param("top_k", "int", default=50, max=5000)], False,
     {"top_k": {"type": "int", "default": 50, "min": 1, "max": 1024}}),
    ([param("temperature", "float", min=True, max="9")], False,
     {"temperature": {"type": "float", "default": None, "min": 0, "max": 5}}),
    ([param("language", "string", default="en")], False,
     {"language": {"type": "string", "default": "en", "max_length": 512}}),
    ([param("language", "enum", default="en", values=["en", "ja"])], False,
     {"language": {"type": "enum", "default": "en", "values": ["en", "ja"]}}),
    ([param("voice_id", "enum", values=[])], False, {}),
    ([param("enable_thinking", "bool", default=True)], False, {"enable_thinking": {"type": "bool", "default": True}}),
    ([param("prompt", "string"), param("init_audio", "file"), param("seed", "int"), param("top_k", "enum")], False, {}),
], ids=["stream-hidden-offline", "stream-bounds", "stream-narrowed", "top-k-narrowed", "top-k-capped",
        "bounds-not-numbers", "text", "choice", "empty-choice", "switch", "out-of-reach"])
def test_the_fields_a_client_may_set(params, streaming, published):
    assert fields(by_name(*params), streaming) == published


def test_fields_keep_the_servers_order():
    published = fields(by_name(SAMPLER, GUIDANCE, STEPS, STREAM), True)
    assert list(published) == ["sampler_mode", "guidance_scale", "num_inference_steps", "stream_frames_per_event"]


FIELDS = fields(by_name(STEPS, GUIDANCE, SAMPLER, NATURAL, param("enable_thinking", "bool"), param("language", "string"),
                        param("top_k", "int")), False)


@pytest.mark.parametrize("values, message", [
    ({"num_inference_steps": 2}, None),
    ({"num_inference_steps": 2.0}, "Invalid audio.cpp parameter: num_inference_steps"),
    ({"num_inference_steps": 101}, "Invalid audio.cpp parameter: num_inference_steps"),
    ({"num_inference_steps": True}, "Invalid audio.cpp parameter: num_inference_steps"),
    ({"guidance_scale": 2}, None),
    ({"guidance_scale": True}, "Invalid audio.cpp parameter: guidance_scale"),
    ({"guidance_scale": float("nan")}, "Invalid audio.cpp parameter: guidance_scale"),
    ({"guidance_scale": "2"}, "Invalid audio.cpp parameter: guidance_scale"),
    ({"sampler_mode": "heun"}, None),
    ({"sampler_mode": "ddim"}, "Invalid audio.cpp parameter: sampler_mode"),
    ({"enable_thinking": False}, None),
    ({"enable_thinking": 1}, "Invalid audio.cpp parameter: enable_thinking"),
    ({"natural_duration": True}, "Unsupported audio.cpp parameter: natural_duration"),
    ({"language": "x" * 512}, None),
    ({"language": "x" * 513}, "Invalid audio.cpp parameter: language"),
    ({"top_k": 4}, None),
    ({"seed": 1}, "Unsupported audio.cpp parameter: seed"),
    (["num_inference_steps"], "audio.cpp options must be an object"),
], ids=["int", "int-written-as-float", "int-over-the-table", "int-as-bool", "float-as-int", "float-as-bool", "nan",
        "float-as-text", "choice", "not-a-choice", "switch", "switch-as-number", "the-adapters-own", "text-of-512", "text-of-513", "bounds-default",
        "hidden", "not-an-object"])
def test_client_controls_are_checked_against_the_fields(values, message):
    if message is None:
        assert checked_options(values, FIELDS) == values
        return
    with pytest.raises(ValueError, match=f"^{message}$"):
        checked_options(values, FIELDS)


# ---- a pipeline on a scripted server ----------------------------------------------

SERVER = """
import time
import numpy as np

SCRIPT = {script!r}
with open(SCRIPT + ".starts", "a") as counter:
    counter.write("x")
STARTS = len(open(SCRIPT + ".starts").read())


def answer(method, target, body):
    script = json.load(open(SCRIPT))
    if method == "GET":
        params = script["params"][min(STARTS, len(script["params"])) - 1]
        return reply(200, listing(params, family=script["family"]))
    with open(SCRIPT + ".requests", "a") as seen:
        seen.write(json.dumps(body) + "\\n")
    pcm = np.load(script["pcm"])
    if target == "/v1/tasks/run":
        return reply(200, {{"audio": wav(pcm)}})

    def pieces():
        yield stream_head()
        for start in range(0, len(pcm), script["block"]):
            time.sleep(script["pause"])
            yield event({{"type": "task.stream.event", "event": {{"audio": wav(pcm[start:start + script["block"]])}}}})
        yield event({{"type": "task.stream.done", "result": {{}}}})

    return pieces()


serve(answer)
"""


def noise(frames, seed=0):
    return np.random.default_rng(seed).uniform(-0.5, 0.5, (frames, 2)).astype(np.float32)


class Scripted:
    """Pipelines on scripted servers; each `pipeline` call starts one, and every one is closed at the end."""

    def __init__(self, folder, monkeypatch):
        self.folder = folder
        self.monkeypatch = monkeypatch
        self.pipelines = []

    def pipeline(self, family="tunewick", params=FULL, later=(), recipe=None, pcm=None, block=4800, pause=0.0,
                 mode="streaming", name="song"):
        folder = Path(tempfile.mkdtemp(dir=self.folder))
        self.script = folder / "script.json"
        self.pcm = folder / "pcm.npy"
        np.save(self.pcm, noise(48_000) if pcm is None else pcm)
        self.script.write_text(json.dumps({"family": family, "params": [params, *later], "pcm": str(self.pcm),
                                           "block": block, "pause": pause}))
        program = write_server(folder / "engine", SERVER.format(script=str(self.script)))
        self.monkeypatch.setenv("TUNEWICK_AUDIOCPP_SERVER", str(program))
        self.monkeypatch.setenv("TUNEWICK_AUDIOCPP_VERSION", "b1")
        models = folder / "models"
        (models / "audio.cpp").mkdir(parents=True)
        (models / "audio.cpp" / "m.gguf").write_bytes(b"GGUF")
        body = {"family": family, "backend": "cpu", "path": "m.gguf", "mode": mode, **(recipe or {})}
        (models / "audio.cpp" / f"{name}.json").write_text(json.dumps(body))
        pipeline = audiocpp.Pipeline(argparse.Namespace(audiocpp=name, models=str(models)))
        self.pipelines.append(pipeline)
        return pipeline

    def requests(self):
        path = Path(str(self.script) + ".requests")
        return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []

    def starts(self):
        return len(Path(str(self.script) + ".starts").read_text())

    def close(self):
        for pipeline in self.pipelines:
            pipeline.close()


@pytest.fixture
def scratch(monkeypatch, tmp_path_factory):
    """A short temporary folder: the servers' socket paths must stay under 108 bytes."""
    # pytest's own folders are placed first, where they belong
    tmp_path_factory.getbasetemp()
    folder = Path(tempfile.mkdtemp(prefix="acpp-", dir="/tmp"))
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture
def scripted(scratch, monkeypatch):
    servers = Scripted(scratch, monkeypatch)
    yield servers
    servers.close()


@pytest.mark.parametrize("family, params, values, message", [
    ("tunewick", FULL, {"max_duration": 20}, "audio.cpp does not support a separate maximum duration"),
    ("tunewick", FULL, {"duration": 301}, "Choose a duration of 1–300 whole seconds"),
    ("tunewick", FULL, {"duration": 4}, "Duration below the audio.cpp model minimum"),
    ("tunewick", FULL, {"seed": 4_294_967_296}, "audio.cpp seed must fit an unsigned 32-bit integer"),
    ("tunewick", FULL, {"audiocpp_options": {"num_inference_steps": 2.0}},
     "Invalid audio.cpp parameter: num_inference_steps"),
    ("tunewick", FULL, {"audiocpp_options": {"guidance_scale": True}}, "Invalid audio.cpp parameter: guidance_scale"),
    ("tunewick", FULL, {"audiocpp_options": {"stream_frames_per_event": 16}},
     "Invalid audio.cpp parameter: stream_frames_per_event"),
    ("tunewick", FULL, {"audiocpp_options": "fast"}, "audio.cpp options must be an object"),
    ("tunewick", [SEED, NATURAL], {"lyrics": "la la"}, "This audio.cpp model does not accept lyrics"),
    ("tunewick", [SEED, NATURAL], {"duration": 10}, "This audio.cpp model does not accept duration"),
    ("tunewick", [SEED, DURATION], {}, "This audio.cpp build defaults to 30 seconds. Install the natural-duration "
                                       "build or set a duration"),
    ("stable_audio", [param("lyrics", "string", required=True)], {}, "This audio.cpp model requires lyrics"),
    ("heartmula", [LYRICS, SEED], {}, "This audio.cpp model requires lyrics"),
], ids=["max-duration", "over-the-ceiling", "under-the-minimum", "seed-of-2-to-the-32", "int-as-float",
        "float-as-bool", "stream-under-its-bound", "options-not-an-object", "no-lyrics-param", "no-duration-param",
        "no-natural-duration", "lyrics-required", "lyrics-family"])
def test_a_song_request_the_model_cannot_take_is_refused(scripted, family, params, values, message):
    pipeline = scripted.pipeline(family, params)
    with pytest.raises(ValueError, match=f"^{message}$"):
        pipeline.normalize(dict({"caption": "a song"}, **values))


def test_the_assignment_records_what_the_server_uses(scripted):
    pipeline = scripted.pipeline("tunewick", FULL)
    top = pipeline.normalize({"caption": "a song", "lyrics": "la", "duration": 300, "seed": 4_294_967_295,
                              "audiocpp_options": {"sampler_mode": "heun"}, "batch": 2})
    options = top["options"]
    assert options["seed"] == 4_294_967_295 and options["duration"] == 300 and options["streaming"] is True
    assert options["audiocpp_options"] == {"sampler_mode": "heun"}
    assert (options["steps"], options["sampler"]) == (8, "heun")
    revision = {"model": "audiocpp", "audiocpp": "song", "family": "tunewick", "recipe_hash": pipeline.revision,
                "audio_kind": "music", "audiocpp_version": "b1"}
    assert top["model_revision"] == revision and all(options[key] == value for key, value in revision.items())
    assert (top["batch_count"], top["capacity"], len(pipeline.revision)) == (2, 1, 64)
    # the client may still turn streaming off
    assert pipeline.normalize({"caption": "a", "duration": 10, "streaming": False})["options"]["streaming"] is False


def test_what_the_loaded_model_accepts_is_published(scripted):
    pipeline = scripted.pipeline("heartmula", [LYRICS, param("duration_sec", "float", default=60, min=10, max=900),
                                               param("top_k", "int", default=50, max=5000)], mode="offline")
    assert pipeline.describe() == {
        "audiocpp": "song", "family": "heartmula", "streaming": False, "audio_kind": "music",
        "audiocpp_version": "b1", "duration_default": 60, "duration_max": 600, "supports_lyrics": True,
        "supports_duration": True, "audiocpp_fields": {"top_k": {"type": "int", "default": 50, "min": 1, "max": 1024}}}
    tunewick = scripted.pipeline("tunewick", FULL)
    assert (tunewick.describe()["duration_default"], tunewick.describe()["duration_max"]) == (None, 300)


@pytest.mark.parametrize("family, params, values, text, options, top", [
    ("heartmula", [LYRICS, DURATION, SEED, param("tags", "string")], {"lyrics": "la la", "duration": 30},
     "la la", {"seed": 7, "lyrics": "la la", "duration_sec": 30, "tags": "a song"}, {}),
    ("yue2", [LYRICS, SEED], {"lyrics": "la"}, "la", {"seed": 7, "lyrics": "la", "style": "a song"}, {}),
    ("stable_audio", [DURATION], {"duration": 10}, "a song", {"duration_sec": 10, "prompt": "a song"}, {}),
    ("minimax_h3", [], {}, "a song", {"height": 32, "width": 32, "return_video": False}, {}),
    ("tunewick", FULL, {"audiocpp_options": {"num_inference_steps": 3}}, "a song",
     {"num_inference_steps": 3, "seed": 7, "natural_duration": True}, {}),
    ("pocket_tts", [param("voice_id", "enum", default="alba", values=["alba", "marius"])], {}, "a song", {},
     {"voice_id": "alba"}),
    ("pocket_tts", [param("voice_id", "enum", default="alba", values=["alba", "marius"])],
     {"audiocpp_options": {"voice_id": "marius"}}, "a song", {}, {"voice_id": "marius"}),
], ids=["heartmula", "yue2", "stable-audio", "minimax", "natural-duration", "pocket-default-voice",
        "pocket-chosen-voice"])
def test_the_server_request_follows_the_family(scripted, family, params, values, text, options, top):
    pipeline = scripted.pipeline(family, params, mode="offline")
    song = pipeline.normalize(dict({"caption": "a song", "seed": 7}, **values))["options"]
    assert pipeline.request(song) == {"text": text, "options": options, **top}


def test_a_recipe_lists_the_pocket_voices(scripted, scratch):
    voice = [param("voice_id", "enum", default="x", values=["x"])]
    pipeline = scripted.pipeline("pocket_tts_small", voice, recipe={"voices": ["anna", "bo_2"]}, mode="offline")
    assert pipeline.fields["voice_id"] == {"type": "enum", "default": "anna", "values": ["anna", "bo_2"]}
    with pytest.raises(ValueError, match="^Invalid Pocket TTS voice list$"):
        scripted.pipeline("pocket_tts", voice, recipe={"voices": ["anna", "b o"]}, mode="offline")
    # the refused pipeline's server is gone with its folder
    assert [path.name for path in scratch.iterdir() if path.name.startswith("tunewick-")] == [
        pipeline.server.folder.name]


# ---- rendering ------------------------------------------------------------------


def song(pipeline, root, **values):
    options = pipeline.normalize(dict({"caption": "a song", "seed": 5, "duration": 10}, **values))["options"]
    return Session(root, options)


def reopened(session, root):
    """The paused song as a later attempt finds it: its audio and its committed count."""
    again = Session(root, session.options, id=session.id)
    again.timeline.committed = session.timeline.committed
    return again


def audio_events(session):
    return [(event["start"], event["end"]) for event in session.events if event["event"] == "audio"]


def saved(session):
    return session.pcm.read_bytes()


def test_a_streamed_song_is_appended_block_by_block(scripted, tmp_path):
    pcm = noise(12_000)
    pipeline = scripted.pipeline(pcm=pcm, block=5_000)
    session = song(pipeline, tmp_path)
    pipeline.run(session)
    assert session.status == "complete" and session.timeline.committed == 12_000
    assert audio_events(session) == [(0, 5_000), (5_000, 10_000), (10_000, 12_000)]
    assert saved(session) == pcm.tobytes()
    progress = [event for event in session.events if event["event"] == "generation_progress"]
    # in 1/25 s frames of what has arrived, with no total (later ones may be thinned out)
    assert progress[0]["current"] == 5_000 // 1920 and all(event["total"] is None for event in progress)
    assert scripted.requests()[0]["stream_format"] == "sse"


def test_an_identical_replay_appends_only_the_new_frames(scripted, tmp_path):
    pcm = noise(24_000)
    pipeline = scripted.pipeline(pcm=pcm, block=7_000)
    first = song(pipeline, tmp_path)
    first.append(0, pcm[:10_000])
    first.timeline.committed = 10_000
    pipeline.run(first)
    assert first.status == "complete"
    # the blocks overlap the committed end: only what lies past it is appended
    assert audio_events(first) == [(0, 10_000), (10_000, 14_000), (14_000, 21_000), (21_000, 24_000)]
    assert saved(first) == pcm.tobytes()


@pytest.mark.parametrize("change, message", [
    (lambda pcm: pcm.view(np.uint32).__setitem__((0, 0), pcm.view(np.uint32)[0, 0] ^ 1),
     "audio.cpp replay differs from saved audio. Start a new song"),
    (lambda pcm: pcm.__setitem__((9_999, 1), 0.0), "audio.cpp replay differs from saved audio. Start a new song"),
    (None, "audio.cpp replay ended before the saved audio"),
], ids=["one-bit-of-the-first-frame", "the-last-committed-frame", "shorter"])
def test_a_replay_that_does_not_repeat_the_saved_audio_fails_and_leaves_it(scripted, tmp_path, change, message):
    pcm = noise(24_000)
    replayed = pcm.copy() if change is not None else pcm[:8_000].copy()
    if change is not None:
        change(replayed)
    pipeline = scripted.pipeline(pcm=replayed, block=7_000)
    session = song(pipeline, tmp_path)
    session.append(0, pcm[:10_000])
    session.timeline.committed = 10_000
    before = saved(session)
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        pipeline.run(session)
    assert saved(session) == before and session.timeline.committed == 10_000
    # the server was closed with the failure
    assert pipeline.server.process is None


def test_a_song_of_another_recipe_is_not_resumed(scripted, tmp_path):
    pipeline = scripted.pipeline()
    session = song(pipeline, tmp_path)
    session.options["recipe_hash"] = "0" * 64
    with pytest.raises(ValueError, match="^Select the original audio.cpp recipe before resuming$"):
        pipeline.run(session)


def test_more_than_601_seconds_are_refused(scripted, tmp_path, monkeypatch):
    monkeypatch.setattr(audiocpp, "MAX_FRAMES", 10_000)
    pipeline = scripted.pipeline(pcm=noise(12_000), block=5_000)
    session = song(pipeline, tmp_path)
    with pytest.raises(RuntimeError, match="^audio.cpp returned too much audio$"):
        pipeline.run(session)
    assert session.timeline.committed == 10_000


def _run_until_audio(pipeline, session):
    thread = threading.Thread(target=pipeline.run, args=(session,))
    thread.start()
    deadline = time.monotonic() + 60
    while not audio_events(session) and thread.is_alive() and time.monotonic() < deadline:
        time.sleep(0.02)
    return thread


def test_a_cancel_mid_stream_pauses_the_song_and_the_resume_starts_a_new_server(scripted, tmp_path):
    pcm = noise(20_000)
    pipeline = scripted.pipeline(pcm=pcm, block=2_000, pause=0.3)
    session = song(pipeline, tmp_path)
    thread = _run_until_audio(pipeline, session)
    killed = pipeline.server.process
    session.request_cancel()
    thread.join(30)
    assert session.status == "paused" and killed.poll() is not None and pipeline.server.process is None
    committed = session.timeline.committed
    assert 0 < committed < 20_000 and saved(session) == pcm[:committed].tobytes()

    resumed = reopened(session, tmp_path)
    pipeline.run(resumed)
    assert resumed.status == "complete" and scripted.starts() == 2
    assert audio_events(resumed)[0][0] == committed and saved(resumed) == pcm.tobytes()


def test_a_cancel_before_the_render_leaves_the_song_as_it_was(scripted, tmp_path):
    pipeline = scripted.pipeline()
    session = song(pipeline, tmp_path)
    session.request_cancel()
    pipeline.run(session)
    assert session.status == "paused" and saved(session) == b"" and scripted.requests() == []


def test_a_restarted_server_with_other_parameters_is_refused(scripted, tmp_path):
    pipeline = scripted.pipeline(params=FULL, later=[FULL[:-1]])
    pipeline.server.close()
    with pytest.raises(RuntimeError, match="^audio.cpp capabilities changed. Restart the service$"):
        pipeline.run(song(pipeline, tmp_path))
    assert pipeline.server.process is None


def test_a_server_that_died_is_started_again_for_the_next_song(scripted, tmp_path):
    pipeline = scripted.pipeline(pcm=noise(6_000))
    pipeline.server.interrupt()
    pipeline.server.process.wait(10)
    session = song(pipeline, tmp_path)
    pipeline.run(session)
    assert session.status == "complete" and scripted.starts() == 2


# ---- on the stand-in server and the generated decoder -----------------------------


def test_the_standin_replays_a_song_bit_for_bit_on_a_new_server(audiocpp_models, scratch, tmp_path, monkeypatch):
    monkeypatch.setenv("TUNEWICK_AUDIOCPP_SERVER", str(STANDIN))
    monkeypatch.delenv("TUNEWICK_AUDIOCPP_VERSION", raising=False)
    models = tmp_path / "models"
    (models / "audio.cpp").mkdir(parents=True)
    weights = audiocpp_models / "audiocpp-gguf" / "tiny.gguf"
    (models / "audio.cpp" / "song.json").write_text(json.dumps(
        {"family": "tunewick", "backend": "cpu", "path": str(weights), "mode": "streaming"}))
    (models / "audio.cpp" / "say.json").write_text(json.dumps(
        {"family": "kokoro_tts", "kind": "tts", "backend": "cpu", "path": str(weights)}))
    pipeline = audiocpp.Pipeline(argparse.Namespace(audiocpp="song", models=str(models)))
    try:
        assert pipeline.version == "external" and pipeline.describe()["supports_lyrics"]
        first = song(pipeline, tmp_path, duration=3, audiocpp_options={"stream_frames_per_event": 32})
        pipeline.run(first)
        assert first.status == "complete" and first.timeline.committed == 3 * 48_000
        assert len(audio_events(first)) == 3
        pipeline.server.close()
        again = song(pipeline, tmp_path, duration=3, audiocpp_options={"stream_frames_per_event": 32})
        pipeline.run(again)
        assert saved(again) == saved(first)
    finally:
        pipeline.close()
    speech = audiocpp.Pipeline(argparse.Namespace(audiocpp="say", models=str(models)))
    try:
        assert speech.describe()["audio_kind"] == "tts" and not speech.describe()["supports_duration"]
        said = Session(tmp_path, speech.normalize({"caption": "four words said here"})["options"])
        speech.run(said)
        # 24 kHz mono speech, 0.3 s a word, comes back at 48 kHz in two equal channels
        pcm = np.frombuffer(saved(said), dtype="<f4").reshape(-1, 2)
        assert len(pcm) == 57_600 and np.array_equal(pcm[:, 0], pcm[:, 1]) and np.abs(pcm).max() > 0
    finally:
        speech.close()
