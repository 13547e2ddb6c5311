"""Songs made through `tunewick serve --audiocpp` on the stand-in engine, installed as the desktop installs it.

The stand-in server is shipped the way a package ships the pinned engine: a
gzip file and its entry (size and SHA-256), made here, which the desktop's
own install code (`engine_install`) unpacks, checks and records in a home of
the test's. The service then resolves the recipe on that build, checks the
server against its record and starts the worker with it; the worker starts
the server on the generated decoder. Its model streams slowly, so that a
song can be paused, resumed and cut off while it streams.
"""

import gzip
import hashlib
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.error
from pathlib import Path

import pytest

from audiocpp_fakes import STANDIN
from native.gguf_file import FOLDER, write_metadata
from service_process import PROGRAM, ROOT, Service, follow

INSTALLER = ROOT / "build" / "tunewick-desktop" / "tests" / "engine_install"
PINNED = "97ec89001d49"
FRAMES = 48_000

pytestmark = pytest.mark.skipif(not PROGRAM.is_file() or not INSTALLER.is_file(),
                                reason="the programs are not built (scripts/build makes them)")


def ship_and_install(folder):
    """A package's resources describing the stand-in as the pinned engine, installed into `folder`/home."""
    resources = folder / "pkg" / "usr" / "lib" / "Tunewick" / "audiocpp"
    (resources / "model_specs").mkdir(parents=True)
    # the resources are found through the program's folder, which must be there
    (folder / "pkg" / "usr" / "bin").mkdir()
    server = STANDIN.read_bytes()
    packed = gzip.compress(server)
    (resources / "engine.gz").write_bytes(packed)
    (resources / "download.json").write_text(json.dumps({
        "url": "bundled:engine.gz", "sha256": hashlib.sha256(server).hexdigest(), "size": len(packed),
        "binary_size": len(server)}))
    (resources / "build.json").write_text(json.dumps({"revision": PINNED, "backend": "cpu",
                                                      "families": "tunewick,kokoro_tts"}))
    for name in ("LICENSE.audio.cpp", "NOTICES.audio.cpp"):
        (resources / name).write_text("stand-in")
    home = folder / "home"
    home.mkdir()
    done = subprocess.run([str(INSTALLER), str(folder / "pkg" / "usr" / "bin" / "tunewick-desktop"), str(home)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return home


def engine_folder(home):
    return home / ".local" / "share" / "tunewick" / "audiocpp" / PINNED


def write_models(folder, generated):
    """Two recipes: a song model that streams a piece every 0.4 s, and speech."""
    recipes = folder / "audio.cpp"
    recipes.mkdir(parents=True)
    write_metadata(recipes / "slow.gguf", {"general.architecture": "tunewick-standin-audio",
                                           FOLDER: str(generated / "decoder"),
                                           "tunewick.standin.event_seconds": "0.4"})
    (recipes / "song.json").write_text(json.dumps({"family": "tunewick", "backend": "cpu", "path": "slow.gguf",
                                                   "mode": "streaming"}))
    (recipes / "say.json").write_text(json.dumps({"family": "kokoro_tts", "kind": "tts", "backend": "cpu",
                                                  "path": str(generated / "audiocpp-gguf" / "tiny.gguf")}))
    return folder


@pytest.fixture(scope="module")
def short_tmp():
    """The worker's temporary folder: a socket path must stay under 108 bytes."""
    folder = Path(tempfile.mkdtemp(prefix="acpp-", dir="/tmp"))
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    return ship_and_install(tmp_path_factory.mktemp("engine"))


@pytest.fixture(scope="module")
def models(tmp_path_factory, audiocpp_models):
    return write_models(tmp_path_factory.mktemp("models"), audiocpp_models)


@pytest.fixture(scope="module")
def service(tmp_path_factory, installed, models, short_tmp):
    running = Service(tmp_path_factory.mktemp("service"), models, ("--audiocpp", "song"),
                      {"HOME": str(installed), "TMPDIR": str(short_tmp)})
    try:
        running.wait(lambda: running.get("/api/info").get("readiness") in ("ready", "failed"), 120, "readiness")
        assert running.get("/api/info")["readiness"] == "ready", running.output()
        yield running
    finally:
        running.stop()


def servers(short_tmp):
    """The process ids of the stand-in servers whose folders lie in `short_tmp`."""
    found = []
    for entry in Path("/proc").iterdir():
        try:
            command = (entry / "cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        if b"--config" in command and any(part.startswith(str(short_tmp).encode()) for part in command):
            found.append(int(entry.name))
    return found


def create(service, **values):
    # ten pieces of 1.28 s, one every 0.4 s: time enough to act while it streams
    body = dict({"caption": "a slow waltz", "seed": 11, "duration": 12,
                 "audiocpp_options": {"stream_frames_per_event": 32}}, **values)
    return service.post("/api/sessions", body)["id"]


def refusal(service, body):
    with pytest.raises(urllib.error.HTTPError) as failure:
        service.post("/api/sessions", body)
    return failure.value.code, json.loads(failure.value.read())["error"]


def audio_of(service, song):
    return (service.library / "versions" / song / "audio.f32").read_bytes()


def status(service, song):
    return service.get(f"/api/sessions/{song}")["status"]


def until_audio(service, song):
    def first_audio():
        events = service.get(f"/api/sessions/{song}/events?since=0")["events"]
        return any(event.get("event") == "audio" for event in events)

    service.wait(first_audio, 120, "the first audio")


def test_the_installed_models_name_the_recipes_and_the_pinned_build(service):
    assert service.get("/api/models/installed")["audiocpp"] == {
        "versions": [PINNED], "models": {"say": "tts", "song": "music"}, "supported": {PINNED: ["say", "song"]},
        "recommended": PINNED}
    info = service.get("/api/info")
    assert (info["model"], info["audiocpp"], info["audiocpp_version"], info["audio_backend"]) == (
        "audiocpp", "song", PINNED, "audiocpp")
    assert info["streaming"] is True and "stream_frames_per_event" in info["audiocpp_fields"]


@pytest.fixture(scope="module")
def whole_song(service):
    """The song streamed uninterrupted: its audio, to hold the resumed one against."""
    song = create(service)
    events = follow(service, song, 300)
    assert status(service, song) == "complete", service.output()
    return song, events, audio_of(service, song)


def test_a_song_streams_to_completion(service, whole_song):
    song, events, audio = whole_song
    assert len(audio) == 12 * FRAMES * 8
    appended = [event for event in events if event.get("event") == "audio"]
    # 12 s in pieces of 32 frames of 1/25 s
    assert len(appended) == 10, events


def test_a_paused_song_resumes_on_a_new_server_appending_only_new_frames(service, whole_song, short_tmp):
    song = create(service)
    until_audio(service, song)
    streaming = servers(short_tmp)
    assert len(streaming) == 1
    service.post(f"/api/sessions/{song}/pause", {})
    service.wait(lambda: status(service, song) == "paused", 60, "the pause")
    # the cancel killed the server in the middle of its reply
    service.wait(lambda: not servers(short_tmp), 30, "the end of the server")
    committed = len(audio_of(service, song)) // 8
    assert 0 < committed < 12 * FRAMES

    service.post(f"/api/sessions/{song}/resume", {})
    service.wait(lambda: status(service, song) in ("complete", "failed"), 300, "the resumed song's end")
    assert status(service, song) == "complete", service.output()
    # the replay repeated the committed frames exactly and only the rest was appended
    assert audio_of(service, song) == whole_song[2]
    assert servers(short_tmp) and servers(short_tmp) != streaming


def test_a_replay_that_differs_fails_the_song_and_keeps_its_audio(service, models, tmp_path):
    song = create(service, seed=14)
    until_audio(service, song)
    service.post(f"/api/sessions/{song}/pause", {})
    service.wait(lambda: status(service, song) == "paused", 60, "the pause")
    kept = audio_of(service, song)
    # The model file now names another decoder: the recipe, and so the song's
    # recipe hash, stay the same, but the server no longer repeats the song.
    import tinymodels.audio

    tinymodels.audio.generate(tmp_path, 1)
    model = models / "audio.cpp" / "slow.gguf"
    original = model.read_bytes()
    write_metadata(model, {"general.architecture": "tunewick-standin-audio", FOLDER: str(tmp_path / "decoder"),
                           "tunewick.standin.event_seconds": "0.4"})
    try:
        service.post(f"/api/sessions/{song}/resume", {})
        service.wait(lambda: status(service, song) in ("complete", "failed"), 120, "the resumed song's end")
    finally:
        model.write_bytes(original)
    assert status(service, song) == "failed"
    events = service.get(f"/api/sessions/{song}/events?since=0")["events"]
    assert [event["message"] for event in events if event.get("event") == "error"] == [
        "audio.cpp replay differs from saved audio. Start a new song"]
    assert audio_of(service, song) == kept


def test_a_server_that_dies_mid_song_fails_that_song_and_the_next_one_is_made(service, short_tmp):
    song = create(service, seed=12)
    until_audio(service, song)
    for pid in servers(short_tmp):
        os.kill(pid, signal.SIGKILL)
    service.wait(lambda: status(service, song) in ("complete", "failed", "paused"), 120, "the song's end")
    assert status(service, song) == "failed"
    events = service.get(f"/api/sessions/{song}/events?since=0")["events"]
    errors = [event["message"] for event in events if event.get("event") == "error"]
    assert errors == ["audio.cpp stream closed before completion"], events

    after = create(service, seed=13, duration=2)
    service.wait(lambda: status(service, after) in ("complete", "failed"), 120, "the next song's end")
    assert status(service, after) == "complete", service.output()
    assert len(audio_of(service, after)) == 2 * FRAMES * 8


@pytest.mark.parametrize("values, message", [
    ({"audiocpp_options": {"num_inference_steps": 2.0}}, "Invalid audio.cpp parameter: num_inference_steps"),
    ({"audiocpp_options": {"guidance_scale": True}}, "Invalid audio.cpp parameter: guidance_scale"),
    ({"audiocpp_options": {"seed": 3}}, "Unsupported audio.cpp parameter: seed"),
    ({"seed": 4_294_967_296}, "audio.cpp seed must fit an unsigned 32-bit integer"),
    ({"max_duration": 30}, "audio.cpp does not support a separate maximum duration"),
], ids=["int-as-float", "float-as-bool", "the-seed-is-the-songs", "seed-of-2-to-the-32", "max-duration"])
def test_a_request_the_model_cannot_take_is_refused(service, values, message):
    body = dict({"caption": "a slow waltz", "duration": 2}, **values)
    assert refusal(service, body) == (400, message)


def test_the_largest_32_bit_seed_makes_a_song(service):
    song = create(service, seed=4_294_967_295, duration=1)
    service.wait(lambda: status(service, song) in ("complete", "failed"), 120, "the song's end")
    assert status(service, song) == "complete", service.output()
    assert service.get(f"/api/sessions/{song}")["options"]["seed"] == 4_294_967_295


@pytest.mark.parametrize("change, message", [
    (lambda folder: (folder / "audiocpp_server").write_bytes(STANDIN.read_bytes().replace(b"Stand-in", b"Changed!")),
     "audio.cpp engine checksum mismatch"),
    (lambda folder: (folder / "install.json").write_text("{}"),
     f"audio.cpp engine {PINNED} has an unreadable install record"),
], ids=["server-changed", "unreadable-record"])
def test_a_build_that_does_not_match_its_install_never_starts(tmp_path, models, change, message):
    home = ship_and_install(tmp_path / "engine")
    change(engine_folder(home))
    env = {key: value for key, value in os.environ.items() if not key.startswith("TUNEWICK_")}
    env.update(HOME=str(home), XDG_CONFIG_HOME=str(tmp_path / "config"), XDG_DATA_HOME=str(tmp_path / "data"),
               TUNEWICK_PYTHON="/usr/bin/python3", TUNEWICK_RUNTIME_DIR=str(tmp_path / "runtime"))
    done = subprocess.run([str(PROGRAM), "serve", "--port", "0", "--out", str(tmp_path / "library"), "--models",
                           str(models), "--audiocpp", "song"], capture_output=True, text=True, timeout=120, env=env,
                          cwd=tmp_path)
    assert done.returncode == 1, done.stdout + done.stderr
    assert message in done.stderr
    assert "tunewick service at" not in done.stdout + done.stderr


def test_a_build_the_user_placed_runs_and_a_changed_install_is_not_offered(tmp_path, models, short_tmp):
    home = ship_and_install(tmp_path / "engine")
    pinned = engine_folder(home)
    # the user's own build: the server alone, without an install record or a manifest
    (pinned.parent / "mine").mkdir()
    shutil.copy2(STANDIN, pinned.parent / "mine" / "audiocpp_server")
    # the installed pinned build, changed since its install, would be refused: it is not offered
    (pinned / "audiocpp_server").write_bytes(STANDIN.read_bytes().replace(b"Stand-in", b"Changed!"))
    running = Service(tmp_path / "service", models, ("--audiocpp", "song", "--audiocpp-version", "mine"),
                      {"HOME": str(home), "TMPDIR": str(short_tmp)})
    try:
        running.wait(lambda: running.get("/api/info").get("readiness") in ("ready", "failed"), 120, "readiness")
        info = running.get("/api/info")
        assert (info["readiness"], info["audiocpp_version"]) == ("ready", "mine"), running.output()
        assert running.get("/api/models/installed")["audiocpp"] == {
            "versions": ["mine"], "models": {"say": "tts", "song": "music"}, "supported": {"mine": ["say", "song"]},
            "recommended": PINNED}
        song = create(running, seed=3, duration=2)
        running.wait(lambda: status(running, song) in ("complete", "failed"), 120, "the song's end")
        assert status(running, song) == "complete", running.output()
        assert len(audio_of(running, song)) == 2 * FRAMES * 8
    finally:
        running.stop()
