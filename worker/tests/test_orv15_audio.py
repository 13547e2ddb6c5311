"""The Orvane 1.5 audio models on the generated release: each DiT variant's recipe, the release check that
refuses a damaged folder, the VAE and silence latent, and the XL export on the shared text encoder and VAE."""

import json
import os
import pickle

import pytest
import torch

from orv15_release import copied, fixtures
from tunewick.backend.orv15 import audio

release, generated_catalogue, turbo = fixtures()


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
