"""Orvane 1.5 covers on the generated release: an uploaded song covered, the sources refused, a source's saved
codes read as data only, and the cover's schedule and latent."""

import json
import uuid

import numpy as np
import pytest
import torch

from orv15_release import dit_steps, fixtures, new_song, pcm_of
from tunewick.backend.orv15 import cover, lm, pipeline

release, generated_catalogue, turbo = fixtures()


def _source(root, seconds, values=None, link_to=None):
    song = uuid.uuid4().hex
    folder = root / song
    folder.mkdir(parents=True)
    if link_to is not None:
        (folder / "audio.f32").symlink_to(link_to)
        return song
    rng = np.random.default_rng(3)
    pcm = rng.uniform(-0.5, 0.5, (seconds * 48_000, 2)) if values is None else values
    np.asarray(pcm, dtype="<f4").tofile(folder / "audio.f32")
    return song


def test_a_three_second_upload_covers_as_a_ten_second_song(turbo, tmp_path):
    source = _source(tmp_path, 3)
    session = new_song(tmp_path, {"reference_id": source, "streaming": False})
    assert session.options["duration"] == 10 and session.options["cover_noise_strength"] == 0.2
    turbo.run(session)
    assert session.status == "complete" and pcm_of(session).shape == (480_000, 2)
    assert session.cover_latent.shape == (250, 64)
    assert [event["reason"] for event in session.events if event["event"] == "stage_end"] == ["cover"]
    # from the grid point nearest 0.8 of the turbo schedule: 5 of its 8 steps
    assert dit_steps(session) == [5]


def test_cover_sources_that_are_refused(turbo, tmp_path):
    outside = tmp_path.parent / f"outside-{uuid.uuid4().hex}.f32"
    np.zeros((48_000, 2), "<f4").tofile(outside)
    cases = [
        ("silent", _source(tmp_path, 0, values=np.zeros((96_000, 2))), "Silent or invalid reference audio"),
        ("bad-id", "not-an-id", "Expected a reference song ID"),
        ("link-outside-the-library", _source(tmp_path, 0, link_to=outside), "Reference song has no local audio"),
    ]
    for name, source, message in cases:
        with pytest.raises(ValueError, match=message):
            session = new_song(tmp_path, {"reference_id": source, "streaming": False})
            turbo.run(session)


def test_a_cover_longer_than_its_source_is_refused(tmp_path):
    source = _source(tmp_path, 12)
    with pytest.raises(ValueError, match="Cover duration exceeds the reference song"):
        pipeline.normalize({"caption": "x", "reference_id": source, "duration": 14}, "4B", "turbo", tmp_path)


def _checkpoint(folder, header, name="compute-" + "a" * 32 + ".npz", **arrays):
    np.savez(folder / name, metadata=np.array(json.dumps(header)), **arrays)
    return name


def test_a_source_checkpoint_keeps_its_exact_codes_and_is_read_as_data_only(tmp_path):
    song = _source(tmp_path, 12)
    path = tmp_path / song / "audio.f32"
    codes = list(range(60))
    state = {"format": lm.FORMAT, "metadata": {"duration": 12}, "lyrics": "", "codes": codes}
    name = _checkpoint(tmp_path / song, {"id": song, "options": {"model": "orvane-1.5"}, "state": state})
    options = {"reference_id": song, "reference_checkpoint": name, "duration": 10}
    assert cover.saved_codes(path, options) == codes[:50]
    assert cover.saved_codes(path, dict(options, reference_checkpoint=None)) is None
    other = _checkpoint(tmp_path / song, {"id": song, "options": {"model": "brevix"}, "state": state},
                        "compute-" + "b" * 32 + ".npz")
    with pytest.raises(ValueError, match="Unexpected source model or song"):
        cover.saved_codes(path, dict(options, reference_checkpoint=other))
    pickled = _checkpoint(tmp_path / song, {"id": song}, "compute-" + "c" * 32 + ".npz")
    np.savez(tmp_path / song / pickled, metadata=np.array([{"id": song}], dtype=object))
    with pytest.raises(ValueError):
        cover.saved_codes(path, dict(options, reference_checkpoint=pickled))
    with pytest.raises(ValueError, match="Invalid reference checkpoint"):
        cover.saved_codes(path, dict(options, reference_checkpoint="../compute-x.npz"))


def test_the_turbo_cover_schedule_starts_at_the_grid_point_nearest_four_fifths():
    points = cover.schedule({"steps": 8, "shift": 3.0}, 0.20)
    assert len(points) == 6 and points[0] == pytest.approx(1.875 / 2.25) and points[-1] == 0


def test_the_cover_latent_is_the_same_for_a_seed_and_never_the_diffusion_noise():
    moments = np.zeros((250, 128), np.float32)
    first, again = cover.posterior_sample(moments, 42), cover.posterior_sample(moments, 42)
    np.testing.assert_array_equal(first, again)
    noise = torch.randn((1, 250, 64), generator=torch.Generator().manual_seed(42))[0].numpy()
    assert not np.allclose(first / (np.log(2) + 1e-4), noise)
