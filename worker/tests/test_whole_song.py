"""What the whole-song model families share: admission, assignment and the run of one song."""

import threading

import numpy as np
import pytest

from tunewick.backend import whole_song
from tunewick.options import validate_options
from tunewick.session import Session

REFUSED = "Select Brevix for ABC output or use a supported reference song"


@pytest.mark.parametrize("values", [
    {"caption": "x", "abc": True},
    {"caption": "x", "music": False},
    {"caption": "x", "score": "X:1\nK:C\nCDEF|"},
], ids=["abc", "no-music", "score"])
def test_what_needs_the_product_model_is_refused_before_validation(values):
    with pytest.raises(ValueError, match=f"^{REFUSED}$"):
        whole_song.audio_options(dict(values, duration="not a number"), 10, 240)


@pytest.mark.parametrize("duration, stored, message", [
    (30, 30, None), (30.0, 30, None), (-1, None, None), (None, None, None),
    (30.5, None, "Choose a duration of 10–240 whole seconds"),
    (5, None, "Choose a duration of 10–240 whole seconds"),
    (241, None, "Choose a duration of 10–240 whole seconds"),
], ids=["whole", "whole-float", "minus-one", "absent", "fraction", "too-short", "too-long"])
def test_durations_are_whole_seconds_in_the_family_range(duration, stored, message):
    values = {"caption": "x"} if duration is None else {"caption": "x", "duration": duration}
    if message:
        with pytest.raises(ValueError, match=f"^{message}$"):
            whole_song.audio_options(values, 10, 240)
        return
    options = whole_song.audio_options(values, 10, 240, streaming=True)
    assert options["duration"] == stored and (stored is None or type(options["duration"]) is int)
    assert (options["abc"], options["concurrency"], options["streaming"]) == (False, 1, True)
    assert (options["sampler"], options["steps"], options["cfg_scale"]) == ("midpoint", 16, 1.0)


def test_a_seed_of_2_to_the_63_is_refused():
    assert whole_song.audio_options({"caption": "x", "seed": 2 ** 63 - 1}, 10, 240)["seed"] == 2 ** 63 - 1
    with pytest.raises(ValueError, match=r"^Seed must be less than 2\^63$"):
        whole_song.audio_options({"caption": "x", "seed": 2 ** 63}, 10, 240)


def test_the_group_key_does_not_depend_on_the_order_of_the_revision_fields():
    options = validate_options({"caption": "x"})
    first = whole_song.assignment(options, None, model="yue2", stage="full", lm="7B")
    second = whole_song.assignment(options, 0, lm="7B", model="yue2", stage="full")
    other = whole_song.assignment(options, "3", lm="1B", model="yue2", stage="full")
    assert first["group_key"] == second["group_key"] != other["group_key"] and len(first["group_key"]) == 64
    assert (first["batch_count"], second["batch_count"], other["batch_count"]) == (1, 1, 3)
    assert (first["schema"], first["capacity"], first["model_revision"]) == (1, 1, {"model": "yue2", "stage": "full",
                                                                                      "lm": "7B"})
    assert first["options"]["model"] == "yue2"


class Adapter(whole_song.WholeSong):
    def __init__(self, render, staged=False):
        self._render = render
        self.staged = staged
        self.closed = 0

    def render(self, session):
        return self._render(session)

    def close(self):
        self.closed += 1


@pytest.fixture
def session(tmp_path):
    return Session(tmp_path, validate_options({"caption": "x", "seed": 9}))


def _statuses(session):
    return [event["status"] for event in session.events if event["event"] == "status"]


def test_returned_pcm_is_committed_and_the_song_completes(session):
    pcm = np.full((4800, 2), 0.25, np.float32)
    adapter = Adapter(lambda s: pcm, staged=True)
    adapter.run(session)
    assert session.status == "complete" and session.timeline.committed == 4800
    assert _statuses(session) == ["running"] and session.events[0]["seed"] == 9
    assert np.array_equal(session.committed_audio(), pcm)
    assert adapter.closed == 1 and (session.directory / "state.npz").is_file()


def test_a_cancelled_render_ends_paused_and_is_saved(session):
    def render(s):
        s.request_cancel()
        raise whole_song.Interrupted()

    Adapter(render).run(session)
    assert session.status == "paused"
    assert Session.saved_metadata(session.directory / "state.npz")["status"] == "paused"


def test_an_interruption_without_a_cancel_is_an_error(session):
    def render(s):
        raise whole_song.Interrupted()

    with pytest.raises(whole_song.Interrupted):
        Adapter(render).run(session)
    assert (session.directory / "state.npz").is_file()


def test_nothing_committed_is_an_empty_stream(session):
    with pytest.raises(RuntimeError, match="^Empty audio stream$"):
        Adapter(lambda s: None).run(session)
    assert (session.directory / "state.npz").is_file()


def test_the_metal_owner_keeps_the_adapter_on_one_thread(session):
    threads = []

    class Metal(Adapter):
        def __init__(self, value):
            threads.append(threading.current_thread().name)
            super().__init__(lambda s: threads.append(threading.current_thread().name) or np.zeros((10, 2), np.float32))

        def close(self):
            threads.append(threading.current_thread().name)

    owner = whole_song.MetalOwner(Metal, 1)
    owner.run(session)
    owner.close()
    assert threads == ["metal"] * 3 and (owner.backend, owner.device) == ("mlx", "cpu")
    with pytest.raises(ZeroDivisionError):
        whole_song.MetalOwner(lambda: 1 / 0)
