"""Whole songs from the MLX language-model process's runtime on the NumPy stand-in of MLX, against the
captured-graph runtime on the same generated checkpoint, and songs decoded as a group against the same
songs decoded alone."""

import json

import pytest

from lm_checkpoints import copy_checkpoint, record_calls
from tunewick.backend.mlx import batch_round
from tunewick.backend.mlx.lm import TunewickBrevixLoopLM

pytestmark = pytest.mark.long(minutes=1.5)

GREEDY = {stage: {"top_k": 1} for stage in ("plan", "abc", "music")}
JOB = {"options": {"caption": "a quiet song about the sea", "lyrics": "[Verse]\nwaves come in\nwaves go out",
                   "seed": 11, "abc": True, "duration": 10}}


def _song(runtime):
    from tunewick.options import validate_sampling

    job = json.loads(json.dumps(JOB))
    job["options"]["sampling"] = validate_sampling({"sampling": GREEDY})
    return _song_of(runtime, job)


def _song_of(runtime, job):
    events = []
    result = runtime.run(json.loads(json.dumps(job)), lambda kind, **fields: events.append((kind, fields)))
    state = [fields for kind, fields in events if kind == "checkpoint"][-1]["state"]
    return result, {"plan": state["plan"], "abc": state["abc"], "music": state["music_tokens"]}


def test_without_a_stored_table_both_runtimes_make_the_same_song(tiny_models, tmp_path, monkeypatch):
    from tunewick.backend.pytorch.lm_nanovllm import TunewickBrevixNanoVLLMLM

    folder = copy_checkpoint(tiny_models / "lm", tmp_path / "lm", without=["loop/initial_state.safetensors"])
    monkeypatch.setenv("TUNEWICK_WEIGHT_BITS", "16")
    monkeypatch.setenv("TUNEWICK_NANOVLLM_BITS", "16")
    songs = []
    for runtime in (TunewickBrevixLoopLM(str(folder), str(tiny_models / "drafter")),
                    TunewickBrevixNanoVLLMLM(str(folder), device="cpu")):
        try:
            songs.append(_song(runtime))
        finally:
            runtime.close()
    (mlx_result, mlx_song), (captured_result, captured_song) = songs
    assert mlx_result == captured_result == {"status": "complete", "music_frames": 250}
    assert mlx_song == captured_song


def test_songs_decoded_as_a_group_are_the_songs_decoded_alone(tiny_models, monkeypatch):
    from tunewick.options import validate_sampling

    monkeypatch.setenv("TUNEWICK_WEIGHT_BITS", "16")
    runtime = TunewickBrevixLoopLM(str(tiny_models / "lm"), str(tiny_models / "drafter"))
    batched = record_calls(monkeypatch, batch_round, "batch_speculate")
    try:
        jobs = []
        for seed, caption in ((11, "a quiet song about the sea"), (12, "a loud song about a city")):
            job = json.loads(json.dumps(JOB))
            job["options"].update(seed=seed, caption=caption, sampling=validate_sampling({"sampling": GREEDY}))
            jobs.append(job)
        events = []
        runtime.run_group(jobs, lambda kind, **fields: events.append((kind, fields)))
        together = [[fields for kind, fields in events if kind == "checkpoint" and fields["job"] == index][-1]["state"]
                    for index in range(len(jobs))]
        assert [fields["status"] for kind, fields in events if kind == "result"] == ["complete", "complete"]
        # the rounds of both songs ran in one batch at least in the music stage
        assert any(len(call.get("limits", ())) == 2 for call in batched)
        for job, state in zip(jobs, together):
            _, alone = _song_of(runtime, job)
            assert (state["plan"], state["abc"], state["music_tokens"]) == (alone["plan"], alone["abc"],
                                                                             alone["music"])
    finally:
        runtime.close()

