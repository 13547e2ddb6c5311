"""YuE2 songs through the service program: `tunewick serve --model yue2` on the generated release, the
context refusal as the song's error, and an uploaded song transcribed by the score add-on whose score then
conditions a new song."""

import io
import json
import urllib.error
import urllib.request

import numpy as np
import pytest
import soundfile

from service_process import PROGRAM, family_fixtures, made, uploaded
from sheetsage2_addon import make_addon
from yue2_release import make

pytestmark = [pytest.mark.long,
              pytest.mark.skipif(not PROGRAM.is_file(), reason=f"{PROGRAM} is not built (scripts/build makes it)")]


release, service = family_fixtures("yue2", make, ("--model", "yue2"))


def test_a_ten_second_song_has_479936_samples(service):
    assert service.get("/api/info")["model"] == "yue2"
    song, events = made(service, {"caption": "calm piano ballad with soft strings", "lyrics": "[verse]\nnight river",
                                  "duration": 10, "seed": 5})
    assert song["status"] == "complete", [event for event in events if event["event"] == "error"]
    assert (service.library / "versions" / song["id"] / "audio.f32").stat().st_size == 479_936 * 8
    assert [event["duration"] for event in events if event["event"] == "metadata"] == [10.0]


def test_a_prompt_over_the_context_fails_the_song_with_the_hint(service):
    song, events = made(service, {"caption": "folk guitar tune", "duration": 360, "seed": 2,
                                  "lyrics": "[verse]\n" + "night river light home " * 12})
    assert song["status"] == "failed"
    assert [event["message"] for event in events if event["event"] == "error"] == [
        "YuE2 context exceeded. Shorten the score, lyrics or duration."]


def _post_error(service, path, body):
    try:
        return service.post(path, body)
    except urllib.error.HTTPError as error:
        return json.loads(error.read())


def test_an_uploaded_song_gets_a_score_that_a_new_song_follows(service, tmp_path):
    # a folder named by a request must be absolute: nothing runs, nothing is saved
    refused = service.post("/api/cover/setup", {"folder": "addon"})
    assert refused["ready"] is False and refused["error"] == "The SheetSage2 folder must be an absolute path"
    assert service.get("/api/cover")["folder"] is None
    addon = make_addon(tmp_path / "addon")
    ready = service.post("/api/cover/setup", {"folder": str(addon)})
    assert ready["ready"] is True and ready["device"] == "cpu", ready
    assert service.get("/api/cover")["folder"] == str(addon)

    wave = io.BytesIO()
    t = np.arange(4 * 48_000) / 48_000
    tone = (0.3 * np.sin(2 * np.pi * 220 * t) * (t % 1.0)).astype(np.float32)
    soundfile.write(wave, np.stack([tone, tone], 1), 48_000, format="WAV", subtype="FLOAT")
    source = uploaded(service, wave.getvalue(), "hum.wav")
    score = _post_error(service, f"/api/sessions/{source}/score", None)
    assert score["source"] == "sheetsage2" and score["seconds"] == pytest.approx(4.0), score
    assert score["abc"].startswith("X:1") and "K:C" in score["abc"]

    song, events = made(service, {"caption": "a cover of the hum", "score": score["abc"], "duration": 2, "seed": 4})
    assert song["status"] == "complete", [event for event in events if event["event"] == "error"]
    assert (service.library / "versions" / song["id"] / "audio.f32").stat().st_size == (50 * 1920 - 64) * 8
    # the score given without a planning mode plans in melody mode, and stays with the song
    assert (song["options"]["yue2_cot"], song["options"]["score"]) == ("melody", score["abc"].strip()), song
