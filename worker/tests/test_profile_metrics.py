"""A benchmark song's numbers, a row's summary, the run's picks and the failure classes."""

import numpy as np
import pytest

from tunewick.options import validate_options
from tunewick.profile.metrics import (NO_PCM, Sample, failure, occupied, recommendations, summarize)


@pytest.fixture
def sample(tmp_path):
    song = Sample(tmp_path, validate_options({"caption": "x", "seed": 5}), "03")
    # the song's clock starts at the session's creation; the row's origin 2 s earlier
    song.started = 100.0
    return song


def _at(song, elapsed, event, **fields):
    song.elapsed = lambda: elapsed
    song.emit(event, **fields)


def _append(song, elapsed, seconds):
    song.elapsed = lambda: elapsed
    start = song.timeline.committed
    frames = int(seconds * 48000)
    song.append(start, np.zeros((frames, 2), dtype=np.float32))
    song.timeline.committed = start + frames


def test_the_listener_waits_only_when_audio_arrives_after_the_played_part(sample):
    for elapsed in (10, 11, 15):
        _append(sample, elapsed, 2)
    sample.status = "complete"
    result = sample.result(origin=98.0)
    # playing until 12 at 11 s, until 14 after; the third arrives at 15
    assert result["playback_wait_seconds"] == 1.0
    assert result["audio_complete_seconds"] == 15
    assert result["first_pcm_seconds"] == 10
    assert (result["audio_seconds"], result["queue_seconds"], result["id"], result["seed"]) == (6.0, 2.0, "03", 5)
    assert result["status"] == "ok"


def test_a_song_rendered_in_one_piece_sounds_first_when_its_audio_is_complete(sample):
    readings = iter(range(1, 1000))
    # the clock moves on between any two readings, as on a loaded machine
    sample.elapsed = lambda: next(readings) / 1000
    sample.append(0, np.zeros((48000, 2), dtype=np.float32))
    sample.timeline.committed = 48000
    sample.status = "complete"
    sample.emit("status", status="complete")
    result = sample.result(origin=98.0)
    assert 0 < result["first_pcm_seconds"] == result["audio_complete_seconds"] < result["generation_seconds"]


def test_stage_reports_become_entries_with_spans_on_the_row_clock(sample):
    _at(sample, 1.0, "stage_end", stage="plan", reason="stop", seconds=1.0, tokens=40, started_at=103.0,
        ended_at=104.0, first_output_at=103.5, first_output_tokens=2)
    # no tokens and none of the language model's own timing: its seconds count, no span
    _at(sample, 1.5, "stage_end", stage="plan", reason="given", seconds=0.5)
    _at(sample, 9.0, "stage_end", stage="music", reason="length", seconds=4.0, tokens=100, started_at=104.0,
        ended_at=108.0, first_output_at=None, first_output_tokens=None)
    stages = sample.result(origin=100.0)["stages"]
    assert stages["plan"]["tokens"] == 40 and stages["plan"]["seconds"] == 1.5
    assert stages["plan"]["tok_s"] == pytest.approx(40 / 1.5)
    assert stages["plan"]["spans"] == [{"start": 3.0, "end": 4.0, "reason": "stop", "first_output_seconds": 0.5,
                                        "first_output_tokens": 2, "decode_tok_s": pytest.approx(38 / 0.5)}]
    # a stage whose first token never came
    span = stages["music"]["spans"][0]
    assert (span["first_output_seconds"], span["decode_tok_s"]) == (None, None)


def test_only_timing_events_are_kept_and_windows_carry_what_they_have(sample):
    _at(sample, 0.5, "abc", text="X:1\n" * 1000)
    _at(sample, 0.6, "generation_progress", stage="music", current=1, total=2)
    _at(sample, 2.0, "dit_condition", ready_elapsed=1.5, wait_seconds=0.1, seconds=0.4)
    _at(sample, 3.0, "dit", start=0, end=768, seconds=2.5, nfe=16, locked=0)
    _at(sample, 4.0, "decoder", start=0, end=768, seconds=0.9, samples=10)
    _at(sample, 4.1, "warning", message="slow")
    assert [event["event"] for event in sample.events] == ["dit_condition", "dit", "decoder", "warning"]
    result = sample.result(origin=100.0)
    assert result["windows"] == [
        {"event": "dit_condition", "seconds": 0.4, "elapsed": 2.0, "ready_elapsed": 1.5},
        {"event": "dit", "start": 0, "end": 768, "seconds": 2.5, "elapsed": 3.0, "nfe": 16},
        {"event": "decoder", "start": 0, "end": 768, "seconds": 0.9, "elapsed": 4.0}]
    assert result["warnings"] == ["slow"]


def test_a_completed_song_without_audio_fails_at_the_audio_stage(sample):
    _at(sample, 5.0, "status", status="complete")
    sample.status = "complete"
    result = sample.result(origin=100.0)
    assert (result["status"], result["stage"], result["reason"]) == ("error", "audio", NO_PCM)
    assert result["generation_seconds"] == 5.0


def test_the_live_sample_follows_the_sampling_stage(sample):
    sample.status = "running"
    _at(sample, 1.0, "lm_progress", stage="music", tokens=0, seconds=0.0)
    _at(sample, 2.0, "lm_progress", stage="music", tokens=50, seconds=1.0)
    _at(sample, 3.0, "lm_progress", stage="music", tokens=150, seconds=2.0)
    sample.elapsed = lambda: 3.2
    live = sample.live_sample(origin=100.0)
    assert live["live_stage"] == {"stage": "music", "tokens": 150, "seconds": 2.0, "start": 1.0, "tok_s": 100.0}
    assert live["status"] == "running" and live["elapsed"] == 3.2 and "generation_seconds" not in live
    # a count that drops starts the stage again; its end clears it
    _at(sample, 4.0, "lm_progress", stage="music", tokens=10, seconds=0.5)
    assert sample.live["tok_s"] is None and sample.live["start"] == 3.5
    _at(sample, 5.0, "stage_end", stage="music", reason="stop", seconds=1.0, tokens=10)
    assert sample.live is None
    assert all(event["event"] != "lm_progress" for event in sample.events)


def test_a_sample_writes_no_checkpoint_or_event_log(sample):
    _at(sample, 1.0, "status", status="running")
    sample.save()
    assert sorted(path.name for path in sample.directory.iterdir()) == ["audio.f32"]


def _ok(index, generation, *, first=None, music=None, audio=10.0):
    stages = {"music": {"tokens": 100, "spans": [{"start": music[0], "end": music[1]}] if music else []},
              "plan": {"tokens": 10, "spans": []}}
    return {"id": f"{index:02d}", "status": "ok", "audio_seconds": audio, "generation_seconds": generation,
            "first_pcm_seconds": first, "stages": stages,
            "windows": [{"event": "dit", "seconds": 1.0}, {"event": "decoder", "seconds": 0.5}]}


def test_a_summary_counts_only_the_songs_that_succeeded():
    samples = [_ok(1, 10, first=1.0, music=(0, 10)), _ok(2, 20, first=3.0, music=(5, 12)), _ok(3, 30),
               _ok(4, 100), {"id": "05", "status": "error", "audio_seconds": 4.0, "stages": {}, "windows": []}]
    summary = summarize(samples, 80.0)
    assert (summary["succeeded"], summary["attempted"]) == (4, 5)
    assert (summary["median_seconds"], summary["mean_seconds"], summary["slowest_seconds"]) == (25, 40, 100)
    assert summary["realtime"] == 40.0 / 80.0 and summary["first_pcm_median"] == 2.0
    # two songs decoding together count their shared seconds once
    assert summary["stages"]["music"]["active_seconds"] == 12 and summary["ar_batch_seconds"] == 12
    assert summary["ar_batch_tok_s"] == pytest.approx(440 / 12)
    assert (summary["dit_seconds"], summary["decoder_seconds"]) == (4.0, 2.0)


def test_a_summary_without_successes_has_no_figures():
    summary = summarize([{"id": "01", "status": "paused", "audio_seconds": 1.0, "stages": {}, "windows": []}], 5.0)
    assert [summary[key] for key in ("realtime", "median_seconds", "first_pcm_median", "ar_batch_seconds")] == [
        None] * 4


@pytest.mark.parametrize("intervals, length", [
    ([], 0.0), ([(0, 10), (5, 12)], 12), ([(5, 12), (0, 10)], 12), ([(0, 10), (2, 3)], 10), ([(0, 1), (2, 3)], 2)],
    ids=["none", "overlap", "unsorted", "inside", "apart"])
def test_union_length(intervals, length):
    assert occupied(intervals) == length


def _row(index, concurrency, median=None, first=None, realtime=None, status="ok", precision="INT4"):
    return {"index": index, "backend": "pytorch", "precision": precision, "mode": "stream",
            "concurrency": concurrency, "status": status,
            "summary": {"median_seconds": median, "first_pcm_median": first, "realtime": realtime}}


def test_recommendations_pick_the_first_of_equal_rows():
    rows = [_row(0, 1, median=20, first=3.0, realtime=0.5), _row(1, 1, median=20, first=2.0, realtime=0.9),
            _row(2, 2, median=5, realtime=0.9), _row(3, 4, median=1, realtime=5.0, status="error"),
            _row(4, 2, precision="INT8")]
    picks = recommendations(rows)
    assert picks["single_song"] == {"row": 0, "metric": "median_seconds", "value": 20}
    assert picks["first_audio"] == {"row": 1, "metric": "first_pcm_median", "value": 2.0}
    assert picks["batch"] == {"row": 1, "metric": "realtime", "value": 0.9}
    assert picks["max_ar_concurrency"] == {"pytorch / INT4 / stream": 2, "pytorch / INT8 / stream": 2}


def test_no_ok_row_gives_no_picks():
    assert recommendations([_row(0, 1, median=3, status="error")]) == {
        "single_song": None, "first_audio": None, "batch": None, "max_ar_concurrency": {}}


@pytest.mark.parametrize("message, error_type, diagnostics, status, evidence", [
    ("CUDA out of memory. Tried to allocate 2 GiB", "RuntimeError", "", "oom", None),
    ("model worker exited: -9 (ended by the system, usually when memory runs out)", "RuntimeError",
     "loading\n  ggml: failed to allocate compute buffer of 3 GiB  \nexiting", "oom",
     "ggml: failed to allocate compute buffer of 3 GiB"),
    ("model worker exited: -9 (ended by the system, usually when memory runs out)", "RuntimeError",
     "loading\nexiting", "error", None),
    ("", "OutOfMemoryError", "", "oom", None),
    ("index out of range", "IndexError", "", "error", None),
], ids=["message", "log-line", "killed-without-word", "type-only", "other"])
def test_failure_classification(message, error_type, diagnostics, status, evidence):
    found = failure("dit", message, error_type, diagnostics)
    assert (found["status"], found["stage"], found["evidence"]) == (status, "dit", evidence)
    assert found["reason"] == (message or error_type)


def test_failure_texts_are_cut():
    found = failure("ar", "x" * 2000, "", ("out of memory " + "y" * 2000 + "\n") * 2)
    assert len(found["reason"]) == 1500 and len(found["evidence"]) == 1000
