"""The music drafter: the rows the reduction keeps, the drafters it refuses, the verified cache, and the
reduced drafter in the captured-graph runtime's draft rounds."""

import json
import os
import subprocess
import sys

import pytest
import torch
from safetensors import safe_open
from safetensors.torch import load_file, save_file

from lm_checkpoints import copy_checkpoint, process_env
from tunewick.backend.pytorch.vllm_runtime import lm_reduce_drafter as reduction
from tunewick.backend.pytorch.nanovllm import NanoVLLMRunner
from tunewick.backend.pytorch.nanovllm.riduve import RIduveDrafter
from tunewick.backend.pytorch.nanovllm.speculative import greedy_round

PREFIX = [12, 7, 300, 44, 5, 91, 260, 18, 3]


@pytest.fixture(scope="module")
def limit(random_models):
    return reduction.text_limit(random_models / "lm")


@pytest.fixture
def folders(random_models, tmp_path):
    """Copies of the random drafter and of its language model that a test may change."""
    return (copy_checkpoint(random_models / "drafter", tmp_path / "drafter"),
            copy_checkpoint(random_models / "lm", tmp_path / "lm"))


def _rewrite(folder, change):
    path = folder / "model.safetensors"
    tensors = load_file(str(path))
    change(tensors)
    save_file(tensors, str(path))


def test_the_reduced_drafter_keeps_the_rows_from_the_text_limit_up(random_models, limit, tmp_path):
    source = load_file(str(random_models / "drafter" / "model.safetensors"))
    vocabulary = source["embed_tokens.weight"].shape[0]
    summary = reduction.reduce_drafter(random_models / "drafter", random_models / "lm", tmp_path / "out")
    assert summary == {"text_limit": limit, "vocabulary": vocabulary, "draft_vocab_size": vocabulary - limit,
                       "source_bytes": (random_models / "drafter" / "model.safetensors").stat().st_size,
                       "bytes": (tmp_path / "out" / "model.safetensors").stat().st_size}
    assert summary["bytes"] < summary["source_bytes"]
    with safe_open(str(tmp_path / "out" / "model.safetensors"), framework="pt") as handle:
        assert handle.metadata() == {"format": "pt"}
    written = load_file(str(tmp_path / "out" / "model.safetensors"))
    assert set(written) == set(source) - {"embed_tokens.weight"} | {"d2t"}
    for name in ("lm_head.weight", "markov_head.markov_w2.weight"):
        assert torch.equal(written[name], source[name][limit:]) and written[name].dtype == source[name].dtype
    assert written["d2t"].dtype == torch.int64 and written["d2t"].tolist() == [limit] * (vocabulary - limit)
    for name in set(source) - {"embed_tokens.weight", "lm_head.weight", "markov_head.markov_w2.weight"}:
        assert torch.equal(written[name], source[name]), name
    text = (tmp_path / "out" / "config.json").read_text(encoding="utf-8")
    config = json.loads((random_models / "drafter" / "config.json").read_text(encoding="utf-8"))
    assert text == json.dumps(dict(config, draft_vocab_size=vocabulary - limit), indent=2) + "\n"


def _own_embedding(tensors):
    tensors["embed_tokens.weight"] = tensors["embed_tokens.weight"] * 1.5


def _float_head(tensors):
    tensors["lm_head.weight"] = tensors["lm_head.weight"].float()


def _short_markov(tensors):
    tensors["markov_head.markov_w2.weight"] = tensors["markov_head.markov_w2.weight"][:-3]


def _drop(name):
    return lambda tensors: tensors.pop(name)


@pytest.mark.parametrize("change, message", [
    (_drop("embed_tokens.weight"), "Expected a full RIduve drafter with its input embedding"),
    (_own_embedding, "embed_tokens.weight differs from the target's embedding; this drafter cannot be reduced"),
    (_float_head, "lm_head.weight differs from the target's embedding; this drafter cannot be reduced"),
    (_short_markov, r"markov_head.markov_w2.weight has \d+ rows, expected \d+"),
    (_drop("lm_head.weight"), "the drafter has no lm_head.weight"),
    (_drop("markov_head.markov_w2.weight"), "the drafter has no markov_head.markov_w2.weight"),
], ids=["no-embedding", "fine-tuned-embedding", "head-of-another-type", "markov-rows", "no-head", "no-markov"])
def test_drafters_that_cannot_be_reduced(folders, tmp_path, change, message):
    drafter, lm = folders
    _rewrite(drafter, change)
    with pytest.raises(ValueError, match=f"^{message}$"):
        reduction.reduce_drafter(drafter, lm, tmp_path / "out")
    assert not (tmp_path / "out").exists()


def test_a_text_limit_outside_the_table_is_refused(folders, limit, tmp_path):
    drafter, lm = folders
    _rewrite(lm, lambda tensors: tensors.update({reduction.TABLE: tensors[reduction.TABLE][:limit]}))
    with pytest.raises(ValueError, match=f"^text limit {limit} outside the vocabulary of {limit}$"):
        reduction.reduce_drafter(drafter, lm, tmp_path / "out")


@pytest.mark.parametrize("out", ["drafter", "lm", "lm/../drafter/."], ids=["source", "target", "source-by-another-path"])
def test_the_output_must_be_a_folder_of_its_own(folders, tmp_path, out):
    drafter, lm = folders
    before = sorted(path.name for path in drafter.iterdir())
    with pytest.raises(ValueError, match=f"^{reduction.SEPARATE}$"):
        reduction.reduce_drafter(drafter, lm, tmp_path / out)
    assert sorted(path.name for path in drafter.iterdir()) == before


def _prepare(drafter, lm):
    """`prepare` run as the setup command runs it: the module as a program; (exit code, output lines)."""
    done = subprocess.run([sys.executable, "-u", "-m", "tunewick.backend.pytorch.vllm_runtime.lm_reduce_drafter",
                           str(drafter), str(lm)], capture_output=True, text=True, timeout=300, env=process_env())
    return done.returncode, done.stdout.splitlines(), done.stderr


def test_prepare_builds_the_cache_once_and_reuses_it_while_the_inputs_hold(folders):
    drafter, lm = folders
    cache = lm / ".tunewick" / "drafter"
    code, lines, errors = _prepare(drafter, lm)
    assert (code, lines) == (0, ["Preparing vLLM music drafter from local weights…"]), errors
    assert sorted(path.name for path in cache.iterdir()) == ["config.json", "model.safetensors", "prepared-v1.json"]
    # nothing but the cache folder is left beside it
    assert [path.name for path in cache.parent.iterdir()] == ["drafter"]
    marker = json.loads((cache / "prepared-v1.json").read_text())
    assert sorted(marker["inputs"]) == ["drafter/config.json", "drafter/model.safetensors", "target/config.json",
                                        "target/model.safetensors", "target/tokenizer.json",
                                        "target/tokenizer_config.json"]
    assert marker["inputs"]["target/tokenizer.json"] == reduction.file_digest(lm / "tokenizer.json")
    assert marker["outputs"] == {name: reduction.file_digest(cache / name)
                                 for name in ("model.safetensors", "config.json")}
    written = (cache / "model.safetensors").stat().st_mtime_ns
    assert _prepare(drafter, lm)[:2] == (0, [f"Reusing verified music drafter in {cache}"])
    assert (cache / "model.safetensors").stat().st_mtime_ns == written


def _touch_tokenizer_config(drafter, lm, cache):
    config = json.loads((lm / "tokenizer_config.json").read_text())
    (lm / "tokenizer_config.json").write_text(json.dumps(dict(config, model_max_length=77)))


def _change_drafter_config(drafter, lm, cache):
    config = json.loads((drafter / "config.json").read_text())
    (drafter / "config.json").write_text(json.dumps(dict(config, block_size=4)))


def _damage_output(drafter, lm, cache):
    with open(cache / "model.safetensors", "r+b") as handle:
        handle.seek(-4, os.SEEK_END)
        last = handle.read(4)
        handle.seek(-4, os.SEEK_END)
        handle.write(bytes(byte ^ 0xFF for byte in last))


def _unreadable_marker(drafter, lm, cache):
    (cache / "prepared-v1.json").write_text("{\"inputs\": ")


def _no_marker(drafter, lm, cache):
    (cache / "prepared-v1.json").unlink()


@pytest.mark.parametrize("change", [_touch_tokenizer_config, _change_drafter_config, _damage_output,
                                    _unreadable_marker, _no_marker],
                         ids=["target-tokenizer", "drafter-config", "damaged-output", "unreadable-marker",
                              "no-marker"])
def test_the_cache_is_rebuilt_when_it_no_longer_matches(folders, change, capsys):
    drafter, lm = folders
    cache = reduction.prepare(drafter, lm)
    change(drafter, lm, cache)
    capsys.readouterr()
    assert reduction.prepare(drafter, lm) == cache
    assert capsys.readouterr().out == "Preparing vLLM music drafter from local weights…\n"
    marker = json.loads((cache / "prepared-v1.json").read_text())
    assert marker["inputs"] == reduction.input_digests(drafter, lm)
    assert marker["outputs"]["model.safetensors"] == reduction.file_digest(cache / "model.safetensors")
    if change is _change_drafter_config:
        assert json.loads((cache / "config.json").read_text())["block_size"] == 4


def _scale_drafter_head(tensors):
    # a drafter fine-tuned further: its Markov bias moves, its copies of the target's table stay
    tensors[reduction.MARKOV] = tensors[reduction.MARKOV] * 2


def test_a_changed_drafter_in_a_folder_named_like_the_language_models_is_reduced_again(random_models, tmp_path):
    # both folders are called "model", as two downloads unpacked side by side may be
    drafter = copy_checkpoint(random_models / "drafter", tmp_path / "drafts" / "model")
    lm = copy_checkpoint(random_models / "lm", tmp_path / "lms" / "model")
    cache = lm / ".tunewick" / "drafter"
    assert _prepare(drafter, lm)[:2] == (0, ["Preparing vLLM music drafter from local weights…"])
    _rewrite(drafter, _scale_drafter_head)
    code, lines, errors = _prepare(drafter, lm)
    assert (code, lines) == (0, ["Preparing vLLM music drafter from local weights…"]), errors
    limit = reduction.text_limit(lm)
    with safe_open(str(cache / "model.safetensors"), framework="pt") as handle:
        written = handle.get_tensor(reduction.MARKOV)
    assert torch.equal(written, load_file(str(drafter / "model.safetensors"))[reduction.MARKOV][limit:])
    marker = json.loads((cache / "prepared-v1.json").read_text())
    assert marker["inputs"]["drafter/model.safetensors"] == reduction.file_digest(drafter / "model.safetensors")
    assert marker["inputs"]["target/model.safetensors"] == reduction.file_digest(lm / "model.safetensors")


def test_a_run_stopped_while_it_publishes_leaves_no_marker_and_the_next_one_rebuilds(folders, monkeypatch, capsys):
    drafter, lm = folders
    cache = reduction.prepare(drafter, lm)
    # the drafter changes, and the run that follows stops after moving its first file
    _change_drafter_config(drafter, lm, cache)
    moved = []
    real = os.replace

    def replace(source, target):
        if moved:
            raise KeyboardInterrupt
        moved.append(target)
        real(source, target)

    monkeypatch.setattr(reduction.os, "replace", replace)
    with pytest.raises(KeyboardInterrupt):
        reduction.prepare(drafter, lm)
    monkeypatch.setattr(reduction.os, "replace", real)
    assert not (cache / "prepared-v1.json").exists()
    assert [path.name for path in cache.parent.iterdir()] == ["drafter"]
    capsys.readouterr()
    reduction.prepare(drafter, lm)
    assert capsys.readouterr().out == "Preparing vLLM music drafter from local weights…\n"
    assert json.loads((cache / "config.json").read_text())["block_size"] == 4


def test_the_program_with_an_output_folder_prints_the_summary(random_models, tmp_path):
    done = subprocess.run([sys.executable, "-m", "tunewick.backend.pytorch.vllm_runtime.lm_reduce_drafter",
                           str(random_models / "drafter"), str(random_models / "lm"), "--out", str(tmp_path / "out")],
                          capture_output=True, text=True, timeout=300, env=process_env())
    assert done.returncode == 0, done.stderr
    summary = json.loads(done.stdout)
    assert done.stdout.startswith("{\n  \"text_limit\"")
    assert summary["draft_vocab_size"] == summary["vocabulary"] - summary["text_limit"]
    refused = subprocess.run([sys.executable, "-m", "tunewick.backend.pytorch.vllm_runtime.lm_reduce_drafter",
                              str(random_models / "drafter"), str(random_models / "lm"), "--out",
                              str(random_models / "lm")], capture_output=True, text=True, timeout=300,
                             env=process_env())
    assert (refused.returncode, refused.stdout, refused.stderr) == (1, "", f"Error: {reduction.SEPARATE}\n")


# the reduced drafter in the captured-graph runtime


@pytest.fixture(scope="module")
def reduced(random_models, tmp_path_factory):
    out = tmp_path_factory.mktemp("reduced")
    reduction.reduce_drafter(random_models / "drafter", random_models / "lm", out)
    return out


def _music_rows(models):
    from transformers import AutoTokenizer

    from tunewick.lm.contract import stop_token_ids, validate_music_tokenizer

    tokenizer = AutoTokenizer.from_pretrained(str(models / "lm"), extra_special_tokens={})
    first, last = validate_music_tokenizer(tokenizer)
    return sorted(set(range(first, last + 1)) | stop_token_ids(tokenizer))


def _runner(models, rows):
    runner = NanoVLLMRunner(models / "lm", device="cpu", context=128)
    runner.set_vocabulary(rows)
    return runner


def test_the_runtime_drafts_with_the_reduced_drafter_as_with_the_full_one(random_models, reduced, limit):
    runner = NanoVLLMRunner(random_models / "lm", device="cpu", context=128)
    vocabulary = runner.model.embed.weight.shape[0]
    small = RIduveDrafter(reduced, runner.model.embed.weight, runner._head, device="cpu")
    # without a stage vocabulary it scores its own rows: every token from the text limit up
    assert small.rows == list(range(limit, vocabulary)) and small.head.shape[0] == vocabulary - limit
    runner.set_vocabulary(small.rows)
    full = RIduveDrafter(random_models / "drafter", runner.model.embed.weight, runner._head, rows=small.rows,
                         device="cpu")
    taps = small.tap_buffer()
    runner.prefill(PREFIX, taps)
    features = small.tap_features(taps, small.taps)
    small.append(features)
    full.append(features)
    greedy = lambda logits: (int(logits.argmax()), None)
    tokens, rows, _ = small.draft(limit + 40, greedy, count=6)
    assert all(token >= limit for token in tokens)
    assert (tokens, rows) == full.draft(limit + 40, greedy, count=6)[:2]
    # after a text token (the plan and score stages) it still proposes, from its own rows
    assert all(token >= limit for token in small.draft(PREFIX[-1], greedy, count=6)[0])


def test_music_rounds_with_the_reduced_drafter_commit_what_plain_decoding_writes(random_models, reduced):
    rows = _music_rows(random_models)
    runner = _runner(random_models, rows)
    drafter = RIduveDrafter(reduced, runner.model.embed.weight, runner._head, rows=rows, device="cpu")
    taps = drafter.tap_buffer()
    anchor = rows[int(runner.prefill(PREFIX, taps).argmax())]
    drafter.append(drafter.tap_features(taps, drafter.taps))
    plain = _runner(random_models, rows)
    plain.prefill(PREFIX)
    greedy, token = [], anchor
    for _ in range(10):
        token = rows[int(plain.decode(token).argmax())]
        greedy.append(token)
    written = []
    while len(written) < 10:
        committed, accepted, proposed = greedy_round(runner, drafter, anchor, count=3)
        assert proposed == 3 and len(committed) == accepted + 1
        written += committed
        anchor = committed[-1]
    assert written[:10] == greedy


def test_a_stage_vocabulary_outside_the_reduced_drafters_rows_is_refused(random_models, reduced, limit):
    runner = _runner(random_models, [limit - 1, limit])
    with pytest.raises(ValueError, match=f"the reduced drafter proposes only ids {limit} to .*, not {limit - 1}$"):
        RIduveDrafter(reduced, runner.model.embed.weight, runner._head, rows=[limit - 1, limit], device="cpu")
