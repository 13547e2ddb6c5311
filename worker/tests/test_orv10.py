"""The Orvane 1.0 family on the generated release: its networks at their release names, the adapter's
options and lyric ids, and songs through the text encoder, the DiT, the autoencoder and the vocoder."""

import json
import shutil

import numpy as np
import pytest
import torch

from conftest import shared_folder
from orv10_release import make
from tunewick.backend import orv10
from tunewick.engine import parse_args
from tunewick.session import Session


@pytest.fixture(scope="module")
def release(tmp_path_factory):
    return shared_folder(tmp_path_factory, "orv10-release", make)


@pytest.fixture(scope="module")
def pipeline(release, tmp_path_factory):
    from tunewick.backend.orv10.pipeline import Orv10Pipeline

    adapter = Orv10Pipeline(parse_args(["--out", str(tmp_path_factory.mktemp("orv10-out")), "--models", str(release),
                                        "--orv10", "--backend", "pytorch"]))
    yield adapter
    adapter.close()


def _dit(release):
    from tunewick.backend.orv10.transformer import OrvaneTransformer2DModel
    from tunewick.backend.orv10.weights import load_network

    return load_network(OrvaneTransformer2DModel, release / "orv10" / "orvane_transformer")


# networks


@pytest.mark.parametrize("frames, length", [(7, 7), (7, 10), (7, 4)], ids=["same", "padded", "cut"])
def test_the_dit_gives_one_token_a_frame_and_the_requested_length(release, frames, length):
    dit = _dit(release)
    latent = torch.randn(1, 8, 16, frames, generator=torch.Generator().manual_seed(1))
    assert dit.proj_in(latent).shape == (1, frames, dit.config.inner)
    encoder, mask = dit.encode(torch.randn(1, 5, 32), torch.ones(1, 5, dtype=torch.long), torch.zeros(1, 512),
                               torch.tensor([[261, 262, 2]]), torch.ones(1, 3, dtype=torch.long))
    assert encoder.shape == (1, 1 + 5 + 3, dit.config.inner) and mask.tolist() == [[1] * 9]
    with torch.no_grad():
        velocity = dit.decode(latent, torch.ones(1, frames), encoder, mask, torch.tensor([500.0]), length).sample
    assert velocity.shape == (1, 8, 16, length)
    if length > frames:
        assert not velocity[..., frames:].any() and velocity[..., :frames].abs().sum() > 0


def test_with_every_frame_kept_the_linear_attention_is_the_unmasked_form(release):
    from tunewick.backend.orv10.transformer import rotate

    attention = _dit(release).transformer_blocks[0].attn
    x = torch.randn(2, 9, attention.to_q.in_features, generator=torch.Generator().manual_seed(2))
    cos, sin = _dit(release).rotary_emb(9, x.device)
    with torch.no_grad():
        masked = attention.linear(x, torch.ones(2, 9), cos, sin)
        q = rotate(torch.relu(attention.split(attention.to_q(x))), cos, sin)
        k = rotate(torch.relu(attention.split(attention.to_k(x))), cos, sin)
        v = attention.split(attention.to_v(x))
        plain = attention.merge((q @ (k.transpose(-1, -2) @ v)) / (q @ k.sum(2, keepdim=True).transpose(-1, -2) + 1e-15))
        # a frame outside the mask changes nothing of the others
        mask = torch.ones(2, 9)
        mask[:, 4] = 0
        changed = x.clone()
        changed[:, 4] += 5
        kept = attention.linear(x, mask, cos, sin)
        assert torch.allclose(kept, attention.linear(changed, mask, cos, sin), atol=1e-6)
    assert torch.allclose(masked, plain, atol=1e-5)


def test_the_module_paths_the_guidance_weakens_exist(release):
    from tunewick.backend.orv10.pipeline import DIT_WEAKENED, LYRIC_WEAKENED

    modules = dict(_dit(release).named_modules())
    assert all(isinstance(modules[path], torch.nn.Linear) for path in DIT_WEAKENED + LYRIC_WEAKENED)


def test_the_vocoder_makes_512_samples_a_mel_frame(release):
    from tunewick.backend.orv10.vocoder import ADaMoSHiFiGANV1
    from tunewick.backend.orv10.weights import load_network

    vocoder = load_network(ADaMoSHiFiGANV1, release / "orv10" / "music_vocoder")
    names = dict(vocoder.named_parameters())
    assert "head.conv_pre.weight_g" in names and "head.conv_pre.weight_v" in names
    with torch.no_grad():
        waveform = vocoder.decode(torch.randn(2, 128, 5))
    assert waveform.shape == (2, 1, 5 * 512) and waveform.abs().max() <= 1


def test_a_release_of_another_structure_is_refused(release, tmp_path):
    from tunewick.backend.orv10.transformer import OrvaneTransformer2DModel
    from tunewick.backend.orv10.weights import load_network

    folder = tmp_path / "orvane_transformer"
    shutil.copytree(release / "orv10" / "orvane_transformer", folder)
    config = json.loads((folder / "config.json").read_text())
    (folder / "config.json").write_text(json.dumps(dict(config, num_layers=19)))
    with pytest.raises(RuntimeError, match="Unexpected key"):
        load_network(OrvaneTransformer2DModel, folder)


def test_a_lyric_vocabulary_other_than_the_dit_s_is_refused(release, tmp_path):
    from safetensors.torch import load_file, save_file

    from tunewick.backend.orv10.pipeline import Orv10Pipeline

    models = tmp_path / "models"
    shutil.copytree(release / "orv10", models / "orv10")
    folder = models / "orv10" / "orvane_transformer"
    config = json.loads((folder / "config.json").read_text())
    (folder / "config.json").write_text(json.dumps(dict(config, lyric_encoder_vocab_size=6000)))
    weights = load_file(str(folder / "diffusion_pytorch_model.safetensors"))
    weights["lyric_embs.weight"] = weights["lyric_embs.weight"][:6000].contiguous()
    save_file(weights, str(folder / "diffusion_pytorch_model.safetensors"))
    with pytest.raises(ValueError, match="^Orvane 1.0 lyrics vocabulary does not match the DiT checkpoint$"):
        Orv10Pipeline(parse_args(["--out", str(tmp_path / "out"), "--models", str(models), "--orv10"]))


# options


@pytest.mark.parametrize("values, duration", [
    ({"seed": 11}, None),
    ({"seed": 11, "max_duration": 20}, 20),
    ({"seed": 11, "duration": 12}, 12),
], ids=["drawn-from-the-seed", "max-20-draws-20", "given"])
def test_normalize(values, duration):
    options = orv10.normalize(dict({"caption": "piano"}, **values))["options"]
    again = orv10.normalize(dict({"caption": "piano"}, **values))["options"]
    assert options["duration"] == again["duration"] and isinstance(options["duration"], int)
    assert duration is None and 30 <= options["duration"] <= 240 or options["duration"] == duration
    assert (options["sampler"], options["steps"], options["cfg_scale"]) == ("flow_match_euler", 60, 15.0)
    assert options["model"] == "orvane-1.0" and "sampling" not in options


def test_the_drawn_duration_follows_the_seed():
    draws = {orv10.normalize({"caption": "piano", "seed": seed})["options"]["duration"] for seed in range(12)}
    assert len(draws) > 1 and all(30 <= value <= 240 for value in draws)


@pytest.mark.parametrize("values, message", [
    ({"timesignature": "3"}, "For Orvane 1.0, include tempo, key and meter in the description"),
    ({"bpm": 90}, "For Orvane 1.0, include tempo, key and meter in the description"),
    ({"keyscale": "C major"}, "For Orvane 1.0, include tempo, key and meter in the description"),
    ({"duration": 9}, "Choose a duration of 10–240 whole seconds"),
], ids=["metre", "tempo", "key", "too-short"])
def test_normalize_refuses(values, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        orv10.normalize(dict({"caption": "piano"}, **values))


# lyric ids


@pytest.fixture(scope="module")
def lyric_tokenizer():
    from tokenizers import Tokenizer

    return Tokenizer.from_file(str(orv10.VOCABULARY))


def test_the_package_vocabulary_is_the_one_its_maker_writes(lyric_tokenizer):
    from tinymodels.orv10_vocab import document

    assert json.loads(orv10.VOCABULARY.read_text(encoding="utf-8")) == document()
    assert lyric_tokenizer.get_vocab_size(with_added_tokens=True) == 6681
    assert [lyric_tokenizer.encode(token).ids for token in ("[STOP]", "[UNK]", "[SPACE]", "[START]")] == [
        [0], [1], [2], [261]]


@pytest.mark.parametrize("lyrics, lines", [
    ("[Verse]\nHello world", ["[en][verse]", "[en]hello[SPACE]world"]),
    ('  "Hello"   there  \n\n[chorus]', ["[en]hello[SPACE]there", None, "[en][chorus]"]),
    ("我爱你\nHello world", ["[zh-cn]wo3[SPACE]ai4[SPACE]ni3", "[en]hello[SPACE]world"]),
], ids=["section-tag-and-words", "quotes-spaces-and-an-empty-line", "chinese-as-pinyin"])
def test_lyrics_ids(lyric_tokenizer, lyrics, lines):
    expected = [orv10.START]
    for line in lines:
        if line is not None:
            expected += lyric_tokenizer.encode(line).ids
        expected.append(orv10.SPACE)
    assert orv10.lyrics_ids(lyric_tokenizer, lyrics) == expected


@pytest.mark.parametrize("lyrics", ["", "  \n ", None], ids=["empty", "white-space", "none"])
def test_lyrics_without_text_are_the_stop_id(lyric_tokenizer, lyrics):
    assert orv10.lyrics_ids(lyric_tokenizer, lyrics) == [orv10.STOP]


def test_lyrics_over_4096_ids_are_refused(lyric_tokenizer):
    with pytest.raises(ValueError, match="^Shorten the lyrics for Orvane 1.0$"):
        orv10.lyrics_ids(lyric_tokenizer, "\n".join(["la la la"] * 900))


# guidance and audio


def test_the_momentum_projection(pipeline):
    from tunewick.backend.orv10.pipeline import apg

    positive = torch.randn(1, 8, 16, 5, generator=torch.Generator().manual_seed(3))
    same, momentum = apg(positive, positive.clone(), None, 15.0)
    assert torch.equal(same, positive) and not momentum.any()
    # a difference along the positive velocity itself is removed, whatever the scale
    along, _ = apg(positive, 0.5 * positive, None, 15.0)
    assert torch.allclose(along, positive, atol=1e-5)
    _, second = apg(positive, positive - 1, torch.ones_like(positive), 15.0)
    assert torch.allclose(second, torch.full_like(positive, 0.25))


def test_the_adapter_names_its_device_as_the_info_document_does(pipeline):
    assert (pipeline.device, pipeline.backend) == ("cpu", "pytorch")


def test_a_ten_second_song(pipeline, tmp_path, monkeypatch):
    batches, tiles = [], []
    decode, vocode = pipeline.dit.decode, pipeline.vocoder.decode

    def dit_decode(latent, *rest):
        batches.append(len(latent))
        return decode(latent, *rest)

    def vocoder_decode(mel):
        tiles.append(mel.shape[-1])
        return vocode(mel)

    monkeypatch.setattr(pipeline.dit, "decode", dit_decode)
    monkeypatch.setattr(pipeline.vocoder, "decode", vocoder_decode)
    mel = pipeline.mel
    widths = []
    monkeypatch.setattr(pipeline, "mel", lambda latent: widths.append(latent.shape[-1]) or mel(latent))
    session = Session(tmp_path, orv10.normalize({"caption": "calm piano", "lyrics": "[Verse]\nHello world",
                                                 "duration": 10, "seed": 3})["options"])
    pipeline.run(session)
    assert session.status == "complete" and session.timeline.committed == 480_000
    assert widths == [108] and orv10.frames(10) == 108
    # 864 mel frames: tiles of 448 and 416 with 32 frames of context on the inner sides
    assert tiles == [448 + 32, 32 + 416]
    assert batches == [1] * 15 + [2] * 30 + [1] * 15
    assert [orv10.guidance_active(i, 60) for i in (14, 15, 44, 45)] == [False, True, True, False]
    audio = np.asarray(session.committed_audio())
    assert np.isfinite(audio).all() and 0 < np.abs(audio).max() <= 1
    metadata = [event for event in session.events if event["event"] == "metadata"]
    assert [(event["caption"], event["duration"]) for event in metadata] == [("calm piano", 10)]
    progress = [event for event in session.events if event["event"] == "generation_progress"]
    assert progress[-1]["stage"] == "dit" and progress[-1]["current"] == progress[-1]["total"] == 60
    assert not any(module._forward_hooks for model in (pipeline.dit, pipeline.text_encoder)
                   for module in model.modules())


def test_the_same_seed_renders_the_same_song(pipeline, tmp_path):
    songs = []
    for name in ("one", "two"):
        (tmp_path / name).mkdir()
        session = Session(tmp_path / name, orv10.normalize({"caption": "folk", "duration": 10, "seed": 8})["options"])
        pipeline.run(session)
        songs.append(np.asarray(session.committed_audio()).copy())
    assert np.array_equal(*songs)


def test_a_failing_step_leaves_no_hook_behind(pipeline, tmp_path, monkeypatch):
    calls = []

    def failing(latent, *rest):
        calls.append(len(latent))
        if len(latent) == 2:
            raise RuntimeError("out of memory")
        return type("Output", (), {"sample": torch.zeros_like(latent)})()

    monkeypatch.setattr(pipeline.dit, "decode", failing)
    session = Session(tmp_path, orv10.normalize({"caption": "folk", "duration": 10, "seed": 8})["options"])
    with pytest.raises(RuntimeError, match="out of memory"):
        pipeline.run(session)
    assert calls[-1] == 2 and not any(module._forward_hooks for module in pipeline.dit.modules())


def test_a_cancelled_song_pauses(pipeline, tmp_path, monkeypatch):
    session = Session(tmp_path, orv10.normalize({"caption": "folk", "duration": 10, "seed": 8})["options"])
    real = session.dit_progress
    monkeypatch.setattr(session, "dit_progress", lambda step, total: (real(step, total), step == 3
                                                                      and session.request_cancel()))
    pipeline.run(session)
    assert session.status == "paused" and session.timeline.committed == 0


@pytest.mark.parametrize("audio", [
    np.zeros((441_000, 2)),
    np.full((441_000, 2), np.nan),
    np.full((440_000, 2), 0.1),
], ids=["silent", "not-finite", "too-short"])
def test_invalid_audio_is_refused(audio):
    with pytest.raises(RuntimeError, match="^Invalid Orvane 1.0 audio$"):
        orv10.resample(audio, 10)


def test_resampling_keeps_the_first_seconds_and_clips():
    audio = np.full((441_000 + 700, 2), 1.5)
    resampled = orv10.resample(audio, 10)
    assert resampled.shape == (480_000, 2) and resampled.dtype == np.float32 and resampled.max() == 1.0
