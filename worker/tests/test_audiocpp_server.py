"""The worker's side of the audio.cpp server: the recipe, the start on a private socket, the replies and their audio.

The servers are scripted programs (audiocpp_fakes.py) that send exactly the
reply a case is about; the worker reaches them through its own client over
a real Unix socket.
"""

import base64
import io
import json
import os
import shutil
import sys
import tempfile
from pathlib import Path

import numpy as np
import pytest
import soundfile

from audiocpp_fakes import write_server
from tunewick.backend.audiocpp import server as engine

GOOD = "[param('seed', 'int', default=0, min=0, max=10)]"


@pytest.fixture
def scratch(monkeypatch, tmp_path_factory):
    """A short temporary folder for the servers' folders: a socket path must stay under 108 bytes."""
    # pytest's own folders are placed first, where they belong
    tmp_path_factory.getbasetemp()
    folder = Path(tempfile.mkdtemp(prefix="acpp-", dir="/tmp"))
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture
def models(tmp_path):
    folder = tmp_path / "models"
    (folder / "audio.cpp").mkdir(parents=True)
    (folder / "audio.cpp" / "model.gguf").write_bytes(b"GGUF")
    return folder


def write_recipe(models, recipe, id="song"):
    (models / "audio.cpp" / f"{id}.json").write_text(json.dumps(recipe), encoding="utf-8")


def scripted(tmp_path, monkeypatch, body, recipe=None):
    program = write_server(tmp_path / "engine", body)
    monkeypatch.setenv("TUNEWICK_AUDIOCPP_SERVER", str(program))
    return engine.Server(recipe or {"family": "tunewick", "backend": "cpu", "path": "/m.gguf"})


def listing_server(listing, delay=0.0):
    return f"serve(lambda method, target, body: reply(200, {listing}), delay={delay})\n"


# ---- the recipe ----------------------------------------------------------------


@pytest.mark.parametrize("id, recipe, message", [
    ("../song", {}, "Invalid audio.cpp model ID"),
    ("s" * 65, {}, "Invalid audio.cpp model ID"),
    ("song", {"family": "Tunewick", "backend": "cpu", "path": "model.gguf"},
     "Choose an audio.cpp music, tts or sfx recipe"),
    ("song", {"family": "tunewick", "kind": 1, "backend": "cpu", "path": "model.gguf"},
     "Choose an audio.cpp music, tts or sfx recipe"),
    ("song", {"family": "tunewick", "kind": "video", "backend": "cpu", "path": "model.gguf"},
     "Choose an audio.cpp music, tts or sfx recipe"),
    ("song", {"family": "tunewick", "backend": "rocm", "path": "model.gguf"}, "Unsupported audio.cpp device"),
    ("song", {"family": "tunewick", "backend": "cpu", "mode": "live", "path": "model.gguf"},
     "Expected offline or streaming"),
    ("song", {"family": "tunewick", "backend": "cpu", "path": "absent.gguf"},
     "Choose a local GGUF file or model directory"),
    ("song", {"family": "tunewick", "backend": "cpu", "path": "MODEL.GGUF"},
     "Choose a local GGUF file or model directory"),
    ("song", {"family": "tunewick", "backend": "cpu", "path": 3}, "Choose a local GGUF file or model directory"),
], ids=["path-in-id", "id-of-65", "family-case", "kind-not-text", "kind-unknown", "backend", "mode",
        "missing-weights", "upper-case-suffix", "path-not-text"])
def test_a_recipe_is_refused_with_its_reason(models, id, recipe, message):
    (models / "audio.cpp" / "MODEL.GGUF").write_bytes(b"GGUF")
    write_recipe(models, recipe)
    with pytest.raises(ValueError, match=f"^{message}$"):
        engine.recipe(models, id)


@pytest.mark.parametrize("text, error", [
    (None, FileNotFoundError), ("{", json.JSONDecodeError), ('{"family": "tunewick", "path": "model.gguf"}', KeyError),
], ids=["missing", "malformed", "no-backend"])
def test_a_recipe_that_does_not_read_fails_as_itself(models, text, error):
    if text is not None:
        (models / "audio.cpp" / "song.json").write_text(text)
    with pytest.raises(error):
        engine.recipe(models, "song")


def test_a_recipe_keeps_every_key_and_names_its_weights_absolutely(models, tmp_path):
    (models / "weights").mkdir()
    os.symlink(models / "weights", models / "audio.cpp" / "linked")
    write_recipe(models, {"family": "kokoro_tts", "kind": "tts", "backend": "metal", "path": "linked",
                          "voices": ["a"], "extra": {"x": 1}})
    found = engine.recipe(models, "song")
    assert found == {"family": "kokoro_tts", "kind": "tts", "backend": "metal", "path": str(models / "weights"),
                     "voices": ["a"], "extra": {"x": 1}}


@pytest.mark.parametrize("value", [None, "", "relative/audiocpp_server", "/"], ids=["unset", "empty", "relative",
                                                                                    "folder"])
def test_the_server_program_must_be_an_absolute_file(monkeypatch, value):
    if value is None:
        monkeypatch.delenv("TUNEWICK_AUDIOCPP_SERVER", raising=False)
    else:
        monkeypatch.setenv("TUNEWICK_AUDIOCPP_SERVER", value)
    with pytest.raises(RuntimeError, match="^Install audiocpp_server or set TUNEWICK_AUDIOCPP_SERVER$"):
        engine.Server({"family": "tunewick", "backend": "cpu", "path": "/m.gguf"})


# ---- the start ------------------------------------------------------------------


@pytest.mark.parametrize("family, kind, task", [
    ("tunewick", "music", "gen"), ("kokoro_tts", "tts", "tts"), ("minimax_h3", "tts", "gen"), ("moss", "sfx", "gen"),
])
def test_the_start_writes_a_configuration_of_one_model_and_waits_for_it(tmp_path, monkeypatch, scratch, family,
                                                                           kind, task):
    recipe = {"session_options": {"a": 1}, "path": "/w.gguf", "family": family, "kind": kind, "backend": "vulkan",
              "voices": ["x"]}
    # the socket comes a while after the start: the worker waits for it
    server = scripted(tmp_path, monkeypatch, listing_server(f"listing({GOOD}, family={family!r})", delay=0.6),
                      recipe)
    specs = tmp_path / "engine" / "model_specs"
    specs.mkdir()
    (specs / "tunewick.json").write_text("{}")
    try:
        assert server.start() == {"seed": {"name": "seed", "type": "int", "default": 0, "min": 0, "max": 10}}
        written = (server.folder / "server.json").read_text(encoding="utf-8")
        config = json.loads(written)
        assert list(config) == ["host", "port", "backend", "threads", "lazy_load", "models"]
        assert config["host"] == "unix:" + str(server.folder / "s") and config["port"] == 8080
        assert (config["backend"], config["threads"], config["lazy_load"]) == ("vulkan", 4, False)
        entry = {"family": family, "path": "/w.gguf", "session_options": {"a": 1}, "id": "output", "task": task}
        if family == "tunewick":
            entry["model_spec_override"] = str(specs / "tunewick.json")
        assert config["models"] == [entry] and list(config["models"][0]) == list(entry)
        assert server.folder.parent == scratch and server.folder.name.startswith("tunewick-")
    finally:
        server.close()
    assert list(scratch.iterdir()) == []


@pytest.mark.parametrize("body, message", [
    (listing_server(f"listing({GOOD}, count=2)"), engine.INCOMPATIBLE),
    (listing_server(f"listing({GOOD}, id='main')"), engine.INCOMPATIBLE),
    (listing_server(f"listing({GOOD}, family='heartmula')"), engine.INCOMPATIBLE),
    (listing_server("{'data': [{'id': 'output', 'family': 'tunewick'}]}"), engine.INCOMPATIBLE),
    (listing_server(f"listing({GOOD}, spec={{'modes': ['streaming']}})"),
     "Unsupported audio.cpp delivery mode for tunewick"),
    (listing_server(f"listing({GOOD}, spec={{'tasks': ['tts', 'sfx']}})"), "audio.cpp tunewick does not declare music support"),
    ("serve(lambda method, target, body: reply(503, b'loading'))\n", "audio.cpp HTTP 503: loading"),
    ("sys.exit(3)\n", engine.FAILED_TO_LOAD),
], ids=["two-models", "other-id", "other-family", "no-params", "mode-missing", "kind-missing", "http-error",
        "exits"])
def test_a_failed_start_leaves_no_process_and_no_folder(tmp_path, monkeypatch, scratch, body, message):
    server = scripted(tmp_path, monkeypatch, body)
    with pytest.raises(RuntimeError) as failure:
        server.start()
    assert str(failure.value) == message
    assert server.process is None and server.folder is None
    assert list(scratch.iterdir()) == []


@pytest.mark.parametrize("spec", [None, {}, {"modes": [], "tasks": []}], ids=["no-spec", "empty-spec", "empty-lists"])
def test_a_spec_without_modes_or_tasks_takes_any(tmp_path, monkeypatch, scratch, spec):
    server = scripted(tmp_path, monkeypatch, listing_server(f"listing({GOOD}, spec={spec!r})"),
                      {"family": "tunewick", "kind": "sfx", "mode": "streaming", "backend": "cpu", "path": "/m"})
    try:
        assert "seed" in server.start()
    finally:
        server.close()


def test_an_interrupted_server_is_cleaned_up_and_a_new_start_gets_a_new_folder(tmp_path, monkeypatch, scratch):
    server = scripted(tmp_path, monkeypatch, listing_server(f"listing({GOOD})"))
    server.start()
    first, process = server.folder, server.process
    server.interrupt()
    assert process.wait(10) != 0 and first.is_dir()
    server.close()
    assert not first.exists()
    server.start()
    try:
        assert server.folder != first and (server.folder / "server.json").is_file()
    finally:
        server.close()


# ---- replies --------------------------------------------------------------------


def tone(frames, rate=48_000, channels=2, value=0.25):
    return np.full((frames, channels) if channels > 1 else frames, value, dtype=np.float32)


def answering(listing_and_tasks):
    """A server body: the model list, then `tasks(target, body)` for every POST."""
    return ("def answer(method, target, body):\n"
            f"    if method == 'GET':\n        return reply(200, listing({GOOD}))\n"
            + textwrap_indent(listing_and_tasks) + "serve(answer)\n")


def textwrap_indent(text):
    return "".join("    " + line + "\n" for line in text.strip("\n").splitlines())


def collect(server, request, streaming):
    return list(server.audio(request, streaming))


@pytest.fixture
def started(tmp_path, monkeypatch, scratch):
    servers = []

    def start(tasks):
        server = scripted(tmp_path / str(len(servers)), monkeypatch, answering(tasks))
        server.start()
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.close()


def test_an_offline_reply_gives_one_block_and_the_request_as_sent(started, tmp_path):
    seen = tmp_path / "seen.json"
    server = started(f"""
import numpy as np
open({str(seen)!r}, 'w').write(json.dumps([target, body]))
return reply(200, {{'audio': wav(np.full((480, 2), 0.5, dtype=np.float32))}})
""")
    blocks = collect(server, {"text": "hi", "options": {"seed": 1}}, False)
    assert [block.shape for block in blocks] == [(480, 2)] and (blocks[0] == 0.5).all()
    request = {"text": "hi", "options": {"seed": 1}}
    assert json.loads(seen.read_text()) == ["/v1/tasks/run", {"model": "output", "request": request}]


def test_an_error_reply_names_its_status_and_the_start_of_its_body(started):
    server = started("return reply(500, b'x' * 10_000, 'text/plain')")
    with pytest.raises(RuntimeError) as failure:
        collect(server, {"text": "hi", "options": {}}, False)
    assert str(failure.value) == "audio.cpp HTTP 500: " + "x" * 2048


def test_an_offline_reply_over_the_cap_is_refused(started, monkeypatch):
    monkeypatch.setattr(engine, "MAX_REPLY", 1000)
    server = started("return reply(200, {'audio': 'A' * 2000})")
    with pytest.raises(RuntimeError, match="^Oversized audio.cpp response$"):
        collect(server, {"text": "hi", "options": {}}, False)


FAILED = json.dumps({"type": "task.stream.error", "message": "m" * 600})


def _pieces(*lines):
    return "return [stream_head()] + " + repr([line if isinstance(line, bytes) else line.encode() for line in lines])


def _audio_event(frames, value=0.25):
    import audiocpp_fakes

    return audiocpp_fakes.event({"type": "task.stream.event",
                                 "event": {"audio": audiocpp_fakes.wav(tone(frames, value=value))}})


@pytest.mark.parametrize("lines, frames, message", [
    ((": hello\n", "\n", ":" + "c" * 2_500_000 + "\n", 'data: {"type": "task.stream.done", "result": 1}\n'), [],
     None),
    (lambda: (_audio_event(100), 'data: {"type": "task.stream.event", "event": {"progress": 0.5}}\n\n',
              _audio_event(50), b'data: {"type": "task.stream.done", "result": {"audio": "%%% not decoded"}}\n'),
     [100, 50], None),
    (lambda: (_audio_event(100),), None, "audio.cpp stream closed before completion"),
    (lambda: (_audio_event(400_000), 'data: {"type": "task.stream.done"}\n'), [400_000], None),
    (("event: task.stream.event\n",), None, "Invalid audio.cpp stream"),
    (("data: {not json}\n",), None, "Invalid audio.cpp stream"),
    (("data: " + FAILED + "\n",), None, "audio.cpp stream failed: " + FAILED[:500]),
    (('data: {"type": "task.stream.event", "event": {"audio": "AAAA',), None,
     "Truncated or oversized audio.cpp event"),
], ids=["comments-only", "audio-and-progress", "closed-early", "event-over-many-reads", "event-field",
        "not-json", "other-type", "cut-off"])
def test_a_stream_gives_its_audio_events_until_done(started, lines, frames, message):
    lines = lines() if callable(lines) else lines
    server = started(_pieces(*lines))
    if message is None:
        assert [len(block) for block in collect(server, {"text": "hi", "options": {}}, True)] == frames
        return
    with pytest.raises(RuntimeError) as failure:
        collect(server, {"text": "hi", "options": {}}, True)
    assert str(failure.value) == message


def test_a_stream_event_over_the_cap_is_refused(started, monkeypatch):
    monkeypatch.setattr(engine, "MAX_REPLY", 4 << 20)
    server = started(_pieces(_audio_event(700_000)))
    with pytest.raises(RuntimeError, match="^Truncated or oversized audio.cpp event$"):
        collect(server, {"text": "hi", "options": {}}, True)


def test_a_stream_request_asks_for_server_sent_events(started, tmp_path):
    seen = tmp_path / "seen.json"
    server = started(f"open({str(seen)!r}, 'w').write(json.dumps([target, body]))\n"
                     + _pieces('data: {"type": "task.stream.done"}\n'))
    collect(server, {"text": "hi"}, True)
    assert json.loads(seen.read_text()) == ["/v1/tasks/stream", {"model": "output", "request": {"text": "hi"},
                                                                 "stream_format": "sse"}]


# ---- audio ------------------------------------------------------------------------


def encoded(frames, rate, channels=2, subtype="FLOAT", form="WAV"):
    buffer = io.BytesIO()
    soundfile.write(buffer, frames, rate, format=form, subtype=subtype)
    return base64.b64encode(buffer.getvalue()).decode()


def test_mono_speech_at_24_khz_becomes_one_second_of_two_equal_channels():
    t = np.arange(24_000) / 24_000
    block = engine.samples(encoded((0.5 * np.sin(2 * np.pi * 440 * t)).astype(np.float32), 24_000))
    assert block.shape == (48_000, 2) and block.dtype == np.float32
    assert np.array_equal(block[:, 0], block[:, 1])
    assert abs(np.abs(block[1000:-1000, 0]).max() - 0.5) < 0.01


def test_48_khz_stereo_comes_back_bit_for_bit():
    frames = np.random.default_rng(1).uniform(-1, 1, (1000, 2)).astype(np.float32)
    assert np.array_equal(engine.samples(encoded(frames, 48_000)), frames)
    # any container the sound library reads
    assert engine.samples(encoded(frames, 44_100, form="FLAC", subtype="PCM_24")).shape == (1089, 2)


@pytest.mark.parametrize("text, message", [
    (lambda: encoded(np.zeros(10, np.float32), 7_999), engine.BAD_AUDIO),
    (lambda: encoded(np.zeros((10, 3), np.float32), 48_000), engine.BAD_AUDIO),
    (lambda: encoded(np.zeros(601 * 8_000 + 1, np.int16), 8_000, subtype="PCM_16"), engine.BAD_AUDIO),
    (lambda: base64.b64encode(b"RIFF not audio").decode(), engine.BAD_AUDIO),
    (lambda: encoded(np.zeros(10, np.float32), 48_000)[:-4] + "$$$$", engine.BAD_AUDIO),
    (lambda: None, engine.BAD_AUDIO),
    (lambda: encoded(np.array([0.1, np.nan], np.float32), 48_000), "Non-finite audio.cpp samples"),
], ids=["rate-too-low", "three-channels", "601-seconds-and-a-frame", "not-audio", "not-base64", "no-audio",
        "nan"])
def test_returned_audio_is_refused_with_its_reason(text, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        engine.samples(text())


def test_601_seconds_are_accepted():
    # mono 8 kHz keeps the file small; its length is checked at its own rate
    block = engine.samples(encoded(np.zeros(601 * 8_000, np.int16), 8_000, subtype="PCM_16"))
    assert block.shape == (601 * 48_000, 2)


# ---- the server's environment ------------------------------------------------------


@pytest.fixture
def loader(tmp_path, monkeypatch):
    package = tmp_path / "loader"
    (package / "espeakng_loader").mkdir(parents=True)
    data = tmp_path / "espeak-data"
    data.mkdir()
    (data / "voices").write_text("v")
    (package / "espeakng_loader" / "__init__.py").write_text(
        f"def get_library_path():\n    return {str(tmp_path / 'libespeak-ng.so')!r}\n"
        f"def get_data_path():\n    return {str(data)!r}\n")
    monkeypatch.syspath_prepend(str(package))
    monkeypatch.delitem(sys.modules, "espeakng_loader", raising=False)
    return tmp_path


def test_the_server_never_sees_the_hub_tokens(monkeypatch, tmp_path):
    for name in ("HF_TOKEN", "HF_TOKEN_PATH", "MODELSCOPE_API_TOKEN"):
        monkeypatch.setenv(name, "secret")
    monkeypatch.setenv("HF_ENDPOINT", "https://hub.invalid")
    env = engine.server_environment("tunewick", tmp_path)
    assert not {"HF_TOKEN", "HF_TOKEN_PATH", "MODELSCOPE_API_TOKEN"} & set(env)
    assert env["HF_ENDPOINT"] == "https://hub.invalid" and env["PATH"] == os.environ["PATH"]


@pytest.mark.parametrize("preset", [
    {}, {"AUDIOCPP_ESPEAK_LIBRARY": "/mine.so", "AUDIOCPP_ESPEAK_DATA": "/mine"}, {"AUDIOCPP_ESPEAK_DATA": ""},
], ids=["unset", "preset", "empty-data"])
def test_kokoro_gets_espeak_from_the_loader_package(loader, monkeypatch, scratch, preset):
    for name in ("AUDIOCPP_ESPEAK_LIBRARY", "AUDIOCPP_ESPEAK_DATA"):
        monkeypatch.delenv(name, raising=False)
    for name, value in preset.items():
        monkeypatch.setenv(name, value)
    env = engine.server_environment("kokoro_tts", scratch)
    assert env["AUDIOCPP_ESPEAK_LIBRARY"] == preset.get("AUDIOCPP_ESPEAK_LIBRARY", str(loader / "libespeak-ng.so"))
    link = scratch / "espeak-ng-data"
    if preset.get("AUDIOCPP_ESPEAK_DATA"):
        assert env["AUDIOCPP_ESPEAK_DATA"] == preset["AUDIOCPP_ESPEAK_DATA"] and not link.exists()
    else:
        # a short private path to the package's data
        assert env["AUDIOCPP_ESPEAK_DATA"] == str(link) and (link / "voices").read_text() == "v"
    # only Kokoro is given it
    other = engine.server_environment("tunewick", scratch)
    assert other.get("AUDIOCPP_ESPEAK_LIBRARY") == preset.get("AUDIOCPP_ESPEAK_LIBRARY")


def test_without_the_loader_package_the_environment_is_left_alone(monkeypatch, tmp_path):
    monkeypatch.setitem(sys.modules, "espeakng_loader", None)
    monkeypatch.delenv("AUDIOCPP_ESPEAK_DATA", raising=False)
    env = engine.server_environment("kokoro_tts", tmp_path)
    assert "AUDIOCPP_ESPEAK_DATA" not in env and list(tmp_path.iterdir()) == []
