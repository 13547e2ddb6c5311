"""Orvane 1.5 streaming: the windows of the timeline and the samples each publishes, the geometries refused,
streams that end early or stray, and a song paused mid-window and resumed on the generated release."""

import threading

import numpy as np
import pytest

from orv15_release import fixtures, new_song, pcm_of
from tunewick.backend.orv15 import streaming
from tunewick.session import Session
from tunewick.timeline import SAMPLES_PER_FRAME

release, generated_catalogue, turbo = fixtures()


class _Zeros:
    """A window renderer of silence that keeps what it was asked for."""

    def __init__(self):
        self.windows = []

    def render(self, window, codes):
        self.windows.append(window)
        length = window.end - window.start
        return (np.zeros((length, 64), np.float32),
                np.zeros(((length - window.skip) * SAMPLES_PER_FRAME, 2), np.float32))


@pytest.mark.parametrize("seconds, expected", [
    (10, [(0, 250, 0, True)]),
    (34, [(0, 350, 0, False), (0, 850, 350, True)]),
    (130, [(0, 350, 0, False), (0, 850, 350, False), (0, 1350, 850, False), (0, 1850, 1350, False),
           (350, 2350, 1500, False), (850, 2850, 1500, False), (1350, 3250, 1500, True)]),
], ids=["10-seconds", "34-seconds", "130-seconds"])
def test_windows_follow_the_geometry_and_publish_every_sample_once(seconds, expected):
    renderer, packets = _Zeros(), []
    stream = streaming.CodeStream(seconds * 5, streaming.OrvTimeline(), renderer,
                                  lambda offset, pcm: packets.append((offset, len(pcm))))
    for _ in range(seconds * 5):
        stream.push(0)
    stream.finish()
    assert [(w.start, w.end, w.overlap, w.final) for w in renderer.windows] == expected
    cursor = 0
    for offset, count in packets:
        assert offset == cursor
        cursor += count
    assert cursor == seconds * 48_000
    if seconds == 34:
        second = renderer.windows[1]
        assert (second.locked, second.redo, second.skip) == (334, 16, 150)


@pytest.mark.parametrize("geometry, message", [
    ({"first": 13}, "Use even seconds"), ({"context": 14}, "Use even seconds"), ({"hop": 0}, "Use even seconds"),
    ({"history": 6}, "DiT history must cover the overlap"), ({"history": 61}, "DiT history must cover the overlap"),
], ids=["odd-first", "context-not-below-first", "no-hop", "history-below-context", "odd-history"])
def test_a_timeline_of_another_geometry_is_refused(geometry, message):
    with pytest.raises(ValueError, match=message):
        streaming.OrvTimeline(**geometry)


def test_a_stream_closed_early_and_codes_that_stray_fail():
    stream = streaming.CodeStream(60, streaming.OrvTimeline(), _Zeros(), lambda offset, pcm: None)
    stream.push(3)
    with pytest.raises(ValueError, match="Incomplete LM stream"):
        stream.finish()
    with pytest.raises(ValueError, match="Unexpected Orvane music code"):
        stream.push(64_000)


class _Held(Session):
    """A song paused by its listener right after its first audio reaches the file."""

    def append(self, start, values, retained=False):
        super().append(start, values, retained)
        self.request_cancel()


def test_a_song_paused_mid_window_and_resumed_equals_the_uninterrupted_one(turbo, tmp_path):
    whole = new_song(tmp_path, {"duration": 34, "streaming": True})
    turbo.run(whole)
    paused = new_song(tmp_path, {"duration": 34, "streaming": True}, session_class=_Held)
    turbo.run(paused)
    assert paused.status == "paused" and paused.timeline.committed == 150 * SAMPLES_PER_FRAME
    assert len(paused.state["stream_prefix"]) < 170 and "codes" not in paused.state
    resumed = Session.restore(tmp_path, paused.id)
    turbo.run(resumed)
    assert resumed.status == "complete"
    audio_events = [event for event in resumed.events if event["event"] == "audio"]
    assert audio_events[0]["start"] == 0 and audio_events[1]["start"] == 150 * SAMPLES_PER_FRAME
    np.testing.assert_array_equal(pcm_of(resumed), pcm_of(whole))


def test_a_resumed_stream_whose_codes_drift_fails():
    session = type("S", (), {"cancelled": threading.Event()})()
    live = streaming.LiveCodes(session, 3, prefix=[1, 2])
    live.consume = lambda code: None
    live.push(1)
    with pytest.raises(ValueError, match="Cannot resume because the LM changed the saved music prefix"):
        live.push(5)
