"""The project's tiny-model generator, run as the program it is."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from native.gguf_file import FOLDER, VOCABULARY, folder, read_metadata

WORKER = Path(__file__).resolve().parents[1]

# every test runs the generator whole
pytestmark = pytest.mark.long(minutes=1.5)


def generate(models, *extra):
    env = dict(os.environ, PYTHONPATH=f"{WORKER}{os.pathsep}{WORKER / 'standins'}")
    done = subprocess.run([sys.executable, "-m", "tinymodels", "--models", str(models), *extra], capture_output=True,
                          text=True, timeout=300, env=env)
    assert done.returncode == 0, done.stderr
    return done.stdout


def tree(folder):
    """Every file of the model folders (a service that used the folder leaves its hidden lock files beside them)."""
    return {str(path.relative_to(folder)): path.read_bytes() for path in sorted(folder.rglob("*"))
            if path.is_file() and not path.relative_to(folder).parts[0].startswith(".")}


def test_the_same_seed_writes_the_same_bytes_and_another_seed_other_weights(tmp_path, tiny_models):
    again = tmp_path / "again"
    printed = generate(again)
    assert f"audio: {again / 'dit'}" in printed and f"audio: {again / 'decoder'}" in printed
    assert tree(again) == tree(tiny_models)
    other = tmp_path / "other"
    generate(other, "--seed", "1")
    first, second = tree(tiny_models), tree(other)
    assert first.keys() == second.keys()
    assert first["dit/config.json"] == second["dit/config.json"]
    assert first["dit/weights.safetensors"] != second["dit/weights.safetensors"]


def test_the_folders_are_what_the_launch_and_the_inspection_look_for(tiny_models):
    for name in ("dit", "decoder"):
        assert json.loads((tiny_models / name / "config.json").read_text())
        assert (tiny_models / name / "weights.safetensors").is_file()
    assert json.loads((tiny_models / "dit" / "config.json").read_text())["patch_size"] == 1
    tokenizer = json.loads((tiny_models / "dit" / "tokenizer" / "tokenizer.json").read_text())
    assert tokenizer["model"]["type"] == "BPE" and tokenizer["added_tokens"][0]["content"] == "<|endoftext|>"


def test_a_second_run_replaces_the_folders_whole(tmp_path):
    models = tmp_path / "models"
    generate(models)
    (models / "dit" / "stale.bin").write_bytes(b"old")
    generate(models)
    assert not (models / "dit" / "stale.bin").exists()
    assert sorted(path.name for path in models.iterdir()) == ["audiocpp-gguf", "catalogue", "decoder", "dit",
                                                             "drafter", "gguf", "lm", "lm-int4", "lm-int8", "orv10", "orv15", "yue2"]


def test_the_converted_files_name_the_generated_folders(tiny_models):
    gguf = tiny_models / "gguf"
    assert sorted(path.name for path in gguf.iterdir()) == ["decoder.gguf", "dit.gguf", "lm.gguf"]
    assert gguf.joinpath("lm.gguf").read_bytes()[:4] == b"GGUF"
    assert read_metadata(gguf / "lm.gguf")["general.architecture"] == "qwen35"
    for name, target in (("lm", "lm"), ("dit", "dit"), ("decoder", "decoder")):
        assert folder(gguf / f"{name}.gguf", FOLDER) == (tiny_models / target).resolve()
    assert folder(gguf / "dit.gguf", VOCABULARY) == (tiny_models / "lm").resolve()
    # the stand-in audio.cpp server's model names the decoder
    assert folder(tiny_models / "audiocpp-gguf" / "tiny.gguf", FOLDER) == (tiny_models / "decoder").resolve()


def test_the_catalogue_describes_every_family_written_and_leaves_the_rest_as_built_in(tiny_models):
    import hashlib

    from tunewick import catalogue

    built_in = json.loads((catalogue.DATA / "addons.json").read_text())
    written = json.loads((tiny_models / "catalogue" / "addons.json").read_text())
    assert [(entry["id"], entry["directory"]) for entry in written] == [
        (entry["id"], entry["directory"]) for entry in built_in]
    for entry, original in zip(written, built_in):
        if entry["directory"].split("/")[0] not in ("orv10", "yue2", "orv15"):
            assert entry == original
            continue
        for file in entry["files"]:
            path = tiny_models / entry["directory"] / file["path"]
            assert file["size"] == path.stat().st_size and "git_oid" not in file
            assert file["sha256"] == hashlib.sha256(path.read_bytes()).hexdigest()
