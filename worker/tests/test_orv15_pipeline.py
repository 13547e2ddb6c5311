"""The Orvane 1.5 pipeline on the generated release: its setup hint, the options of a request and the beats per
bar, the turbo correction, and whole songs streamed and offline within full scale, with the real networks of the
stand-in pipeline on the CPU."""

import shutil

import numpy as np
import pytest
import torch

from orv15_release import copied, dit_steps, fixtures, new_song, pcm_of, worker_args
from tunewick.backend.orv15 import lm, pipeline

release, generated_catalogue, turbo = fixtures()


def test_a_missing_dit_folder_gets_the_setup_hint(release, tmp_path, monkeypatch):
    models = copied(release, tmp_path / "models")
    monkeypatch.setenv("TUNEWICK_CATALOGUE_DIR", str(models / "catalogue"))
    shutil.rmtree(models / "orv15" / "orvane-v15-sft")
    with pytest.raises(ValueError) as refused:
        pipeline.OrvPipeline(worker_args(tmp_path / "out", models, "sft"), lambda event: None)
    assert str(refused.value) == (f"Prepare Orvane 1.5 with tunewick setup --model orvane-1.5 --orv-lm 4B "
                                  f"--orv-dit sft --orv-vae official --models \"{models}\"")


@pytest.mark.parametrize("dit, values, expected", [
    ("turbo", {}, {"steps": 8, "cfg_scale": 1.0, "sampler": "flow_match_euler"}),
    ("sft", {}, {"steps": 50, "cfg_scale": 7.0}),
    ("xl-sft", {"timesignature": "4/4"}, {"steps": 50, "cfg_scale": 7.0, "timesignature": "4/4"}),
    ("turbo", {"timesignature": "0/4"}, "Invalid beats per bar"),
    ("turbo", {"duration": 601}, "Choose a duration of 10–600 whole seconds"),
], ids=["turbo", "sft", "xl-sft-in-4-4", "zero-beats", "601-seconds"])
def test_options_of_a_request(tmp_path, dit, values, expected):
    request = dict({"caption": "x", "duration": 10}, **values)
    if isinstance(expected, str):
        with pytest.raises(ValueError, match=expected):
            pipeline.normalize(request, "4B", dit, tmp_path)
        return
    options = pipeline.normalize(request, "4B", dit, tmp_path)["options"]
    assert {key: options[key] for key in expected} == expected


@pytest.mark.parametrize("timesignature", [
    "inf/4", "-inf/4", "nan/4", "1e400/4", "0/4", "33/4", "-3/4", "4.5/4", "four/4", "/4", 1e400, True,
], ids=repr)
def test_every_bad_beats_per_bar_is_refused_alike(tmp_path, timesignature):
    with pytest.raises(ValueError) as refused:
        pipeline.normalize({"caption": "x", "duration": 10, "timesignature": timesignature}, "4B", "turbo", tmp_path)
    assert str(refused.value) == "Invalid beats per bar"


@pytest.mark.parametrize("timesignature, beats", [("1/4", 1), ("32/4", 32), (" 6 /8", 6), ("4.0/4", 4), (3, 3)],
                         ids=repr)
def test_beats_per_bar_from_1_to_32(timesignature, beats):
    assert pipeline.beats_per_bar(timesignature) == beats


def test_the_time_signature_is_its_beats_in_the_metadata_and_text_for_the_dit(turbo, tmp_path):
    session = new_song(tmp_path, {"duration": 10, "timesignature": "4/4"})
    metadata, _ = turbo._metadata(session)
    assert metadata["timesignature"] == 4
    assert pipeline.audio_conditions({"metadata": dict(metadata, duration=10), "codes": [1]})["timesignature"] == "4"


def test_the_turbo_correction_mixes_each_pair_and_leaves_an_odd_last_frame_its_own():
    residual = torch.tensor([[[1.0], [3.0], [5.0]]])
    corrected = pipeline.turbo_correction(torch.zeros_like(residual), residual, 0.5)
    low, high = 0.025, 0.01
    expected = [low * 2 + high * -1, low * 2 + high * 1, (low + high) / 2 * 5]
    assert corrected.flatten().tolist() == pytest.approx(expected)


@pytest.mark.parametrize("streamed", [False, True], ids=["offline", "streamed"])
def test_a_song_is_made_whole_and_stays_within_full_scale(turbo, tmp_path, streamed):
    session = new_song(tmp_path, {"duration": 10, "streaming": streamed})
    turbo.run(session)
    assert session.status == "complete"
    pcm = pcm_of(session)
    assert pcm.shape == (480_000, 2) and np.abs(pcm).max() <= 1.0
    assert session.state["format"] == lm.FORMAT and len(session.state["codes"]) == 50
    windows = [event for event in session.events if event["event"] == "audio"]
    assert windows[0]["start"] == 0 and windows[-1]["end"] == 480_000
    # a turbo DiT runs its 8 steps
    assert dit_steps(session) == [8]


def test_the_same_song_and_seed_sound_the_same_streamed_and_offline(turbo, tmp_path):
    made = []
    for streamed in (False, True):
        session = new_song(tmp_path, {"duration": 10, "streaming": streamed})
        turbo.run(session)
        made.append(pcm_of(session))
    # a 10 s song is one final window: the streamed render is the offline one
    np.testing.assert_allclose(made[0], made[1], atol=1e-5)


def test_a_loud_decoder_is_held_to_full_scale_alike_streamed_and_offline(release, tmp_path):
    loud = pipeline.OrvPipeline(worker_args(tmp_path / "out", release, "turbo"), lambda event: None)
    with torch.no_grad():
        loud.pipe.vae.decoder.conv2.weight.mul_(400.0)
    made = []
    for streamed in (False, True):
        session = new_song(tmp_path, {"duration": 10, "streaming": streamed})
        loud.run(session)
        made.append(pcm_of(session))
    for pcm in made:
        assert np.abs(pcm).max() == 1.0
    np.testing.assert_allclose(made[0], made[1], atol=1e-5)
