"""The Orvane 1.5 family on the generated release: its language-model stage, the release checks, the adapter,
streaming windows and covers, with the real networks of the stand-in pipeline on the CPU."""

import json
import os
import pickle
import shutil
import threading
import uuid

import numpy as np
import pytest
import torch

from conftest import shared_folder
from orv15_release import copied, make, worker_args
from tunewick.backend.orv15 import audio, cover, lm, pipeline, streaming
from tunewick.session import Session
from tunewick.timeline import SAMPLES_PER_FRAME


@pytest.fixture(scope="session")
def release(tmp_path_factory):
    return shared_folder(tmp_path_factory, "orv15-release", make)


@pytest.fixture(autouse=True)
def generated_catalogue(release, monkeypatch):
    monkeypatch.setenv("TUNEWICK_CATALOGUE_DIR", str(release / "catalogue"))


@pytest.fixture(scope="module")
def turbo(release, tmp_path_factory):
    # the release check runs while the models load
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("TUNEWICK_CATALOGUE_DIR", str(release / "catalogue"))
        out = tmp_path_factory.mktemp("turbo-out")
        return pipeline.OrvPipeline(worker_args(out, release, "turbo"), lambda event: None)


def _song(root, values, dit="turbo", session_class=Session):
    assignment = pipeline.normalize(dict({"caption": "a calm piano ballad with soft strings", "seed": 11}, **values),
                                    "4B", dit, root)
    return session_class(root, assignment["options"])


def _dit_steps(session):
    """The step count of each diffusion the song reported."""
    return [event["total"] for event in session.events if event["event"] == "generation_progress"
            and event.get("stage") == "dit" and event["current"] == event["total"]]


def _audio(session):
    return np.fromfile(session.pcm, dtype="<f4").reshape(-1, 2)


# the language-model stage

@pytest.mark.parametrize("state, message", [
    ({"format": "brevix", "metadata": {"duration": 10}, "codes": [0] * 50},
     "Expected Orvane 1.5 codes, not a Brevix or YuE2 checkpoint"),
    ({"format": lm.FORMAT, "metadata": {"duration": 601}, "codes": [0] * 3005},
     "Expected exactly five codes per second for 10–600 seconds"),
    ({"format": lm.FORMAT, "metadata": {"duration": 10}, "codes": [0] * 49},
     "Expected exactly five codes per second for 10–600 seconds"),
    ({"format": lm.FORMAT, "metadata": {"duration": 10}, "codes": [0] * 49 + [64000]}, "Invalid Orvane 1.5 code"),
    ({"format": lm.FORMAT, "metadata": {"duration": 600}, "codes": [63999] * 3000}, None),
], ids=["other-format", "601-seconds", "one-code-short", "code-past-the-codebook", "600-seconds"])
def test_a_saved_code_state_is_checked(state, message):
    if message is None:
        assert lm.validate(state) is state
    else:
        with pytest.raises(ValueError, match=message):
            lm.validate(state)


class _Answers:
    """An MLX-shaped runner that answers a duration question with fixed ids."""

    def __init__(self, ids):
        self.ids = ids

    def sample(self, prompt, allowed, count, seed, settings, cancelled, stop=None, minimum=None):
        return iter(self.ids)


@pytest.mark.parametrize("answer, maximum, seconds", [
    ("05", None, 10), ("999", None, 600), ("999", 45, 45), ("30\n", None, 30),
], ids=["05-clamps-to-10", "999-clamps-to-600", "999-clamps-to-max-duration", "30-with-its-newline"])
def test_a_planned_duration_is_clamped(release, answer, maximum, seconds):
    tokenizer = lm.load_tokenizer(release / "orv15" / "orvane-5Hz-lm-4B")
    ids = [tokenizer.encode(character)[0] for character in answer]
    metadata = {"caption": "a song"}
    assert lm.plan_duration(tokenizer, _Answers(ids), "mlx", metadata, "", maximum, None) == seconds


def test_the_taught_model_plans_a_duration_and_writes_codes(turbo):
    metadata = {"caption": "a calm piano ballad with soft strings", "bpm": 70}
    seconds = lm.plan_duration(turbo.tokenizer, turbo.model, "transformers", metadata, "[Instrumental]", None, None)
    assert 10 <= seconds <= 600
    prompt = lm.prompt_ids(turbo.tokenizer, metadata["caption"], "[Instrumental]", dict(metadata, duration=10))
    streamer = lm.MusicTokens(prompt, turbo.allowed)
    args = type("Args", (), {"backend": "transformers", "seed": 5})
    ids = lm.sample(args, prompt, turbo.allowed, 50, turbo.model, streamer, None)
    assert streamer.ids == ids and len(ids) == 50
    assert all(turbo.allowed[0] <= item < turbo.allowed[1] for item in ids)
    assert lm.sample(args, prompt, turbo.allowed, 50, turbo.model, lm.MusicTokens(prompt, turbo.allowed), None) == ids


def _broken_tokenizer(release, tmp_path, change):
    folder = tmp_path / "lm"
    folder.mkdir()
    for path in (release / "orv15" / "orvane-5Hz-lm-0.6B").iterdir():
        if path.suffix != ".safetensors":
            (folder / path.name).write_bytes(path.read_bytes())
    change(folder)
    return folder


def _swap_codes(folder):
    document = json.loads((folder / "tokenizer.json").read_text(encoding="utf-8"))
    tokens = {entry["content"]: entry for entry in document["added_tokens"]}
    first, second = tokens["<|audio_code_7|>"], tokens["<|audio_code_8|>"]
    first["id"], second["id"] = second["id"], first["id"]
    (folder / "tokenizer.json").write_text(json.dumps(document), encoding="utf-8")


def _not_causal(folder):
    config = json.loads((folder / "config.json").read_text(encoding="utf-8"))
    config["architectures"] = ["Qwen3Model"]
    (folder / "config.json").write_text(json.dumps(config), encoding="utf-8")


@pytest.mark.parametrize("change, message", [
    (_swap_codes, "Expected contiguous Orvane 1.5 audio code IDs"),
    (_not_causal, "Use a causal Orvane LM such as 0.6B or 4B"),
], ids=["codes-not-consecutive", "not-a-causal-lm"])
def test_a_language_model_folder_is_refused_before_any_weight_loads(release, tmp_path, change, message):
    # the copy has no weight file: a refusal after loading would fail differently
    folder = _broken_tokenizer(release, tmp_path, change)
    with pytest.raises(ValueError, match=message):
        lm.audio_ids(lm.load_tokenizer(folder))


class _Output:
    def __init__(self, request, ids, finished):
        self.request_id, self.finished = request, finished
        self.outputs = [type("Completion", (), {"token_ids": ids})]


class _Engine:
    """A vLLM-shaped engine that replays cumulative outputs, one list a step."""

    def __init__(self, steps):
        self.steps, self.aborted, self.request = list(steps), [], None

    def add_request(self, request, prompt, params):
        self.request = request

    def has_unfinished_requests(self):
        return bool(self.steps)

    def step(self):
        ids = self.steps.pop(0)
        return [_Output(self.request, ids, not self.steps)]

    def abort_request(self, ids):
        self.aborted.extend(ids)


def test_vllm_output_that_rewrites_a_passed_id_fails_and_its_request_is_aborted():
    engine = _Engine([[10, 11], [10, 12, 13]])
    streamer = lm.MusicTokens([], (0, 100))
    with pytest.raises(ValueError, match="vLLM changed the published music prefix"):
        lm.stream_vllm(engine, [1, 2], None, streamer, None)
    assert streamer.ids == [10, 11] and engine.aborted == [engine.request]
    engine = _Engine([[10], [10, 11]])
    assert lm.stream_vllm(engine, [1], None, lm.MusicTokens([], (0, 100)), None) == [10, 11]
    assert engine.aborted == []


def test_vllm_is_refused_without_a_gpu(release):
    args = type("Args", (), {"lm_device": None})
    with pytest.raises(ValueError, match="Orvane vLLM requires a GPU. Use Transformers for CPU inference."):
        lm.load_vllm(release / "orv15" / "orvane-5Hz-lm-4B", lm.CONTEXT, args)


# the release and its checks

@pytest.mark.parametrize("dit, steps, guidance", [("turbo", 8, 1.0), ("sft", 50, 7.0), ("xl-turbo", 8, 1.0),
                                                  ("xl-sft", 50, 7.0)])
def test_every_generated_release_verifies_with_its_variant_parameters(release, dit, steps, guidance):
    assert audio.recipe(release / "orv15", dit) == {"steps": steps, "guidance": guidance, "shift": 3.0}


def _changed(folder):
    path = folder / "orvane-v15-turbo" / "model.safetensors"
    data = bytearray(path.read_bytes())
    data[-1] ^= 1
    path.write_bytes(bytes(data))


def _extra_shard(folder):
    release = folder / "orvane-v15-xl-turbo"
    index = json.loads((release / "model.safetensors.index.json").read_text())
    index["weight_map"]["decoder.extra"] = "model-00005-of-00004.safetensors"
    (release / "model.safetensors.index.json").write_text(json.dumps(index))
    (release / "model-00005-of-00004.safetensors").write_bytes((release / "model-00001-of-00004.safetensors")
                                                               .read_bytes())


def _not_turbo(folder):
    path = folder / "orvane-v15-turbo" / "config.json"
    path.write_text(json.dumps(dict(json.loads(path.read_text()), is_turbo=False)))


@pytest.mark.parametrize("dit, damage, message", [
    ("turbo", _changed, "DiT weights do not match turbo: model.safetensors"),
    ("turbo", lambda folder: (folder / "orvane-v15-turbo" / "silence_latent.pt").unlink(),
     "Unexpected DiT weight files for turbo"),
    ("xl-turbo", _extra_shard, "Unexpected DiT weight files for xl-turbo"),
    ("xl-sft", lambda folder: (folder / "orvane-v15-xl-sft-diffusers" / "transformer" /
                               "diffusion_pytorch_model-00002-of-00002.safetensors").unlink(),
     "Unexpected DiT weight files for xl-sft"),
    ("turbo", _not_turbo, "Selected turbo is incompatible with is_turbo=False"),
], ids=["one-file-changed", "silence-latent-missing", "one-extra-shard", "export-shard-missing", "variant-mismatch"])
def test_the_release_check_refuses_a_damaged_folder(release, tmp_path, monkeypatch, dit, damage, message):
    models = copied(release, tmp_path)
    monkeypatch.setenv("TUNEWICK_CATALOGUE_DIR", str(models / "catalogue"))
    damage(models / "orv15")
    with pytest.raises(ValueError, match=message):
        audio.load_audio(models / "orv15", dit, "cpu")


def test_velkvae_with_a_file_of_the_wrong_size_is_incomplete(release, tmp_path, monkeypatch):
    models = copied(release, tmp_path)
    monkeypatch.setenv("TUNEWICK_CATALOGUE_DIR", str(models / "catalogue"))
    with open(models / "orv15" / "velkvae" / "config.json", "a") as handle:
        handle.write(" ")
    with pytest.raises(ValueError, match="Incomplete VelkVAE installation: config.json"):
        audio.vae_path(models / "orv15", "velkvae")
    with pytest.raises(ValueError, match="Unknown Orvane VAE"):
        audio.vae_path(models / "orv15", "other")


class _Planted:
    def __reduce__(self):
        return (open, (os.environ["PLANTED_MARKER"], "w"))


def test_a_silence_latent_that_would_run_code_is_refused_unrun(tmp_path, monkeypatch):
    marker = tmp_path / "ran"
    monkeypatch.setenv("PLANTED_MARKER", str(marker))
    torch.save({"latent": _Planted()}, tmp_path / "silence_latent.pt")
    with pytest.raises(pickle.UnpicklingError):
        audio._silence(tmp_path)
    assert not marker.exists()


def test_the_xl_sft_export_takes_the_shared_text_encoder_and_vae(release):
    pipe, params = audio.load_audio(release / "orv15", "xl-sft", "cpu")
    assert params["steps"] == 50
    official = json.loads((release / "orv15" / "vae" / "config.json").read_text())
    assert pipe.vae.config["encoder_hidden_size"] == official["encoder_hidden_size"]
    assert pipe.text_encoder.config.hidden_size == 32
    assert pipe.transformer.config["hidden_size"] == 48 and pipe.condition_encoder.config["hidden_size"] == 32


def test_a_missing_dit_folder_gets_the_setup_hint(release, tmp_path, monkeypatch):
    models = copied(release, tmp_path / "models")
    monkeypatch.setenv("TUNEWICK_CATALOGUE_DIR", str(models / "catalogue"))
    shutil.rmtree(models / "orv15" / "orvane-v15-sft")
    with pytest.raises(ValueError) as refused:
        pipeline.OrvPipeline(worker_args(tmp_path / "out", models, "sft"), lambda event: None)
    assert str(refused.value) == (f"Prepare Orvane 1.5 with tunewick setup --model orvane-1.5 --orv-lm 4B "
                                  f"--orv-dit sft --orv-vae official --models \"{models}\"")


# options and the offline render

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
    session = _song(tmp_path, {"duration": 10, "timesignature": "4/4"})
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
    session = _song(tmp_path, {"duration": 10, "streaming": streamed})
    turbo.run(session)
    assert session.status == "complete"
    pcm = _audio(session)
    assert pcm.shape == (480_000, 2) and np.abs(pcm).max() <= 1.0
    assert session.state["format"] == lm.FORMAT and len(session.state["codes"]) == 50
    windows = [event for event in session.events if event["event"] == "audio"]
    assert windows[0]["start"] == 0 and windows[-1]["end"] == 480_000
    # a turbo DiT runs its 8 steps
    assert _dit_steps(session) == [8]


def test_the_same_song_and_seed_sound_the_same_streamed_and_offline(turbo, tmp_path):
    made = []
    for streamed in (False, True):
        session = _song(tmp_path, {"duration": 10, "streaming": streamed})
        turbo.run(session)
        made.append(_audio(session))
    # a 10 s song is one final window: the streamed render is the offline one
    np.testing.assert_allclose(made[0], made[1], atol=1e-5)


def test_a_loud_decoder_is_held_to_full_scale_alike_streamed_and_offline(release, tmp_path):
    loud = pipeline.OrvPipeline(worker_args(tmp_path / "out", release, "turbo"), lambda event: None)
    with torch.no_grad():
        loud.pipe.vae.decoder.conv2.weight.mul_(400.0)
    made = []
    for streamed in (False, True):
        session = _song(tmp_path, {"duration": 10, "streaming": streamed})
        loud.run(session)
        made.append(_audio(session))
    for pcm in made:
        assert np.abs(pcm).max() == 1.0
    np.testing.assert_allclose(made[0], made[1], atol=1e-5)


# streaming windows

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
    whole = _song(tmp_path, {"duration": 34, "streaming": True})
    turbo.run(whole)
    paused = _song(tmp_path, {"duration": 34, "streaming": True}, session_class=_Held)
    turbo.run(paused)
    assert paused.status == "paused" and paused.timeline.committed == 150 * SAMPLES_PER_FRAME
    assert len(paused.state["stream_prefix"]) < 170 and "codes" not in paused.state
    resumed = Session.restore(tmp_path, paused.id)
    turbo.run(resumed)
    assert resumed.status == "complete"
    audio_events = [event for event in resumed.events if event["event"] == "audio"]
    assert audio_events[0]["start"] == 0 and audio_events[1]["start"] == 150 * SAMPLES_PER_FRAME
    np.testing.assert_array_equal(_audio(resumed), _audio(whole))


def test_a_resumed_stream_whose_codes_drift_fails():
    session = type("S", (), {"cancelled": threading.Event()})()
    live = streaming.LiveCodes(session, 3, prefix=[1, 2])
    live.consume = lambda code: None
    live.push(1)
    with pytest.raises(ValueError, match="Cannot resume because the LM changed the saved music prefix"):
        live.push(5)


# covers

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
    session = _song(tmp_path, {"reference_id": source, "streaming": False})
    assert session.options["duration"] == 10 and session.options["cover_noise_strength"] == 0.2
    turbo.run(session)
    assert session.status == "complete" and _audio(session).shape == (480_000, 2)
    assert session.cover_latent.shape == (250, 64)
    assert [event["reason"] for event in session.events if event["event"] == "stage_end"] == ["cover"]
    # from the grid point nearest 0.8 of the turbo schedule: 5 of its 8 steps
    assert _dit_steps(session) == [5]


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
            session = _song(tmp_path, {"reference_id": source, "streaming": False})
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
