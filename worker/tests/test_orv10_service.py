"""Orvane 1.0 songs through the service program: `tunewick serve --model orvane-1.0` on the generated release."""

import io
import urllib.error
import urllib.request

import numpy as np
import pytest
import soundfile

from orv10_release import make
from service_process import PROGRAM, family_fixtures, made

pytestmark = [pytest.mark.long,
              pytest.mark.skipif(not PROGRAM.is_file(), reason=f"{PROGRAM} is not built (scripts/build makes it)")]


release, service = family_fixtures("orv10", make, ("--model", "orvane-1.0"))


def test_a_ten_second_song_has_480000_samples(service):
    assert service.get("/api/info")["model"] == "orvane-1.0"
    song, events = made(service, {"caption": "a calm piano ballad", "lyrics": "[Verse]\nHello world",
                                  "duration": 10, "seed": 5})
    song_id = song["id"]
    assert song["status"] == "complete", [event for event in events if event["event"] == "error"]
    assert (service.library / "versions" / song_id / "audio.f32").stat().st_size == 480_000 * 8
    assert [event["duration"] for event in events if event["event"] == "metadata"] == [10]
    assert [event["end"] for event in events if event["event"] == "audio"][-1] == 480_000
    with urllib.request.urlopen(f"{service.address}/api/sessions/{song_id}/wav", timeout=60) as answer:
        pcm, rate = soundfile.read(io.BytesIO(answer.read()), dtype="float32")
    assert rate == 48_000 and pcm.shape == (480_000, 2) and np.abs(pcm).max() > 0


def test_a_plan_field_is_refused_before_the_song_is_queued(service):
    request = urllib.request.Request(
        f"{service.address}/api/sessions", method="POST", headers={"Content-Type": "application/json"},
        data=b'{"caption": "piano", "duration": 10, "timesignature": "3"}')
    with pytest.raises(urllib.error.HTTPError) as refused:
        urllib.request.urlopen(request, timeout=30)
    assert refused.value.code == 400
    assert b"For Orvane 1.0, include tempo, key and meter in the description" in refused.value.read()
