"""Orvane 1.5 songs through the service program: `tunewick serve --model orvane-1.5` on the generated
release (streamed and offline, and a cover of an uploaded song), and `tunewick run` with the model chosen
in the saved settings, which starts the service in the background itself."""

import io
import json
import os
import socket
import subprocess
import sys
import urllib.error
import urllib.request

import numpy as np
import pytest
import soundfile

from orv15_release import make
from service_process import PROGRAM, WORKER, family_fixtures, made, uploaded

pytestmark = [pytest.mark.long,
              pytest.mark.skipif(not PROGRAM.is_file(), reason=f"{PROGRAM} is not built (scripts/build makes it)")]


release, service = family_fixtures("orv15", make, ("--model", "orvane-1.5", "--orv-dit", "turbo"))


@pytest.mark.parametrize("streaming", [True, False], ids=["streamed", "offline"])
def test_the_service_makes_a_song_of_the_family(service, streaming):
    info = service.get("/api/info")
    assert info["model"] == "orvane-1.5" and info["orv_dit"] == "turbo"
    song, events = made(service, {"caption": "a calm piano ballad with soft strings", "duration": 10,
                                  "seed": 5, "streaming": streaming, "music": True})
    assert song["status"] == "complete", [event for event in events if event["event"] == "error"]
    assert (service.library / "versions" / song["id"] / "audio.f32").stat().st_size == 480_000 * 8
    audio_ends = [event["end"] for event in events if event["event"] == "audio"]
    assert audio_ends[-1] == 480_000
    with urllib.request.urlopen(f"{service.address}/api/sessions/{song['id']}/wav", timeout=60) as answer:
        pcm, rate = soundfile.read(io.BytesIO(answer.read()), dtype="float32")
    assert rate == 48_000 and pcm.shape == (480_000, 2) and np.abs(pcm).max() <= 1.0


def test_an_uploaded_three_second_song_is_covered_as_ten_seconds(service):
    wave = io.BytesIO()
    rng = np.random.default_rng(2)
    soundfile.write(wave, rng.uniform(-0.4, 0.4, (3 * 48_000, 2)).astype(np.float32), 48_000, format="WAV",
                    subtype="FLOAT")
    source = uploaded(service, wave.getvalue(), "three.wav")
    song, events = made(service, {"caption": "a cover", "reference_id": source, "seed": 3, "music": True,
                                  "streaming": False})
    assert song["status"] == "complete", [event for event in events if event["event"] == "error"]
    assert (service.library / "versions" / song["id"] / "audio.f32").stat().st_size == 480_000 * 8
    assert [event.get("reason") for event in events if event["event"] == "stage_end"] == ["cover"]


def _refusal(service, fields):
    """The status and error of a song request whose extra fields are raw JSON text (1e400 has no Python form)."""
    body = '{"caption": "a calm piano ballad", "duration": 10, "music": true, ' + fields + "}"
    request = urllib.request.Request(f"{service.address}/api/sessions", data=body.encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
    with pytest.raises(urllib.error.HTTPError) as failure:
        urllib.request.urlopen(request, timeout=30)
    return failure.value.code, json.loads(failure.value.read())["error"]


@pytest.mark.parametrize("fields, message", [
    ('"timesignature": "inf/4"', "Invalid beats per bar"),
    ('"timesignature": "nan/4"', "Invalid beats per bar"),
    ('"timesignature": "1e400/4"', "Invalid beats per bar"),
    ('"timesignature": "-3/4"', "Invalid beats per bar"),
    ('"timesignature": "33/4"', "Invalid beats per bar"),
    ('"timesignature": "4.5/4"', "Invalid beats per bar"),
    ('"timesignature": "three/4"', "Invalid beats per bar"),
    ('"bpm": "nan"', "bpm must be finite and between 0.08 and 300"),
    ('"bpm": "1e400"', "bpm must be finite and between 0.08 and 300"),
    ('"max_duration": "-inf"', "max_duration must be finite and at least 0.08"),
    ('"seed": "inf"', "invalid literal for int() with base 10: 'inf'"),
    ('"redo": "nan"', "invalid literal for int() with base 10: 'nan'"),
    # a number beyond a double never reaches the worker: the service's reading of the body refuses it
    ('"seed": 1e400', "number overflow parsing '1e400'"),
    ('"redo": -1e400', "number overflow parsing '-1e400'"),
])
def test_a_bad_number_is_refused_by_its_rule(service, fields, message):
    assert _refusal(service, fields) == (400, message)


def _free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def test_run_with_the_family_chosen_starts_its_service_and_saves_the_song(tmp_path, release):
    config = tmp_path / "config" / "tunewick"
    config.mkdir(parents=True)
    (config / "settings.json").write_text(json.dumps({
        "models": str(release), "audio": str(tmp_path / "library"),
        "launch": {"model": "orvane-1.5", "orv_dit": "turbo"}}), encoding="utf-8")
    env = {key: value for key, value in os.environ.items() if not key.startswith("TUNEWICK_")}
    env.update(TUNEWICK_PYTHON=sys.executable, PYTHONPATH=f"{WORKER}{os.pathsep}{WORKER / 'standins'}",
               XDG_CONFIG_HOME=str(tmp_path / "config"), XDG_DATA_HOME=str(tmp_path / "data"),
               TUNEWICK_RUNTIME_DIR=str(tmp_path / "runtime"), TUNEWICK_HOST=f"http://127.0.0.1:{_free_port()}",
               TUNEWICK_CATALOGUE_DIR=str(release / "catalogue"))
    output = tmp_path / "song.flac"
    try:
        done = subprocess.run([str(PROGRAM), "run", "a calm piano ballad with soft strings", "--duration", "10",
                               "--seed", "9", "-o", str(output)], cwd=tmp_path, env=env, capture_output=True,
                              text=True, timeout=600, stdin=subprocess.DEVNULL)
        assert done.returncode == 0, done.stderr + (config / "service.log").read_text(errors="replace")
        pcm, rate = soundfile.read(str(output), dtype="float32")
        assert rate == 48_000 and pcm.shape == (480_000, 2)
    finally:
        subprocess.run([str(PROGRAM), "service", "stop"], cwd=tmp_path, env=env, capture_output=True, timeout=120)
