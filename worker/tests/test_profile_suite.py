"""The benchmark's reference songs, their digest and the options every benchmark song runs with."""

import hashlib
import json

import pytest

from tunewick.profile import suite


@pytest.fixture(scope="module")
def full():
    return suite.load_suite(suite.FULL_SUITE)


def test_the_shipped_suites_hold_their_songs_prompts(full):
    default = suite.load_suite()
    assert (default["version"], default["name"], default["duration_policy"]) == (3, "Reference songs (4)", "model")
    assert (full["version"], full["name"]) == (2, "Reference songs (10)")
    assert [sample["id"] for sample in full["samples"]] == [f"{index:02d}" for index in range(1, 11)]
    # the default songs are four of the ten, unchanged
    by_id = {sample["id"]: sample for sample in full["samples"]}
    assert default["samples"] == [by_id[key] for key in ("01", "03", "07", "10")]
    for sample in full["samples"]:
        assert sample["seed"] == 20261128 + sample["index"] and sample["caption"]
        assert (sample["kind"] == "instrumental") == (sample["language"] is None)


def test_the_digest_is_of_sorted_compact_json_with_the_text_as_itself():
    samples = [{"id": "01", "caption": "café", "lyrics": "ü"}]
    text = '[{"caption":"café","id":"01","lyrics":"ü"}]'
    assert suite.digest(samples) == hashlib.sha256(text.encode("utf-8")).hexdigest()


# The published digest of the four default songs (suite-v3.json): reports are compared by it.
DEFAULT_SONGS = "a73737d3352c23c1ce9af39714178e4664a5e1ad26e158206a873d778d26374a"


@pytest.mark.parametrize("ids, name, version, kept, sha256", [
    (["01", "03", "07", "10"], "Reference songs (4)", 3, ["01", "03", "07", "10"], DEFAULT_SONGS),
    (["05", "02"], "Reference songs / 02, 05", 2, ["02", "05"],
     "de9852b9412386dd6df3874c75ff1fc1b2b6dd48fe101159e0c504340d374be1"),
    # the same four songs cut from the ten: the same songs, the same digest
    (["03", "01", "07", "10"], "Reference songs / 01, 03, 07, 10", 2, ["01", "03", "07", "10"], DEFAULT_SONGS),
], ids=["default-ids", "two-songs", "default-ids-in-another-order"])
def test_a_selection_chooses_its_suite(full, ids, name, version, kept, sha256):
    chosen = suite.for_selection({"samples": ids}, full=full)
    assert (chosen["name"], chosen["version"]) == (name, version)
    assert [sample["id"] for sample in chosen["samples"]] == kept
    assert chosen["sha256"] == sha256


def test_a_changed_lyric_is_refused(tmp_path):
    catalogue = json.loads(suite.CATALOGUE.read_text(encoding="utf-8"))
    for example in catalogue:
        if example["id"] == "102":
            example["lyrics"] += " "
    changed = tmp_path / "examples.json"
    changed.write_text(json.dumps(catalogue, ensure_ascii=False), encoding="utf-8")
    with pytest.raises(ValueError, match="^The profile prompts have changed since this suite was published$"):
        suite.load_suite(suite.DEFAULT_SUITE, changed)


@pytest.mark.parametrize("mode, concurrency", [("stream", 1), ("whole", 4)])
def test_a_suite_song_runs_the_recipe_with_its_own_fields(full, mode, concurrency):
    sample = full["samples"][2]
    options = suite.song_options(sample, mode, concurrency)
    assert (options["caption"], options["seed"], options["language"]) == (sample["caption"], sample["seed"], "zh")
    assert (options["streaming"], options["concurrency"], options["profile_timing"]) == (
        mode == "stream", concurrency, True)
    assert options["duration"] is None
    assert {key: options[key] for key in ("abc", "fixed_window", "redo", "sampler", "steps", "cfg_scale",
                                          "score_batch", "sampling")} == {
        key: suite.RECIPE[key] for key in ("abc", "fixed_window", "redo", "sampler", "steps", "cfg_scale",
                                           "score_batch", "sampling")}
    instrumental = suite.song_options(full["samples"][9], mode, concurrency)
    assert "language" not in instrumental


def test_the_warmup_song():
    options = suite.warmup_options()
    assert (options["caption"], options["duration"], options["seed"], options["streaming"]) == (
        "Solo piano instrumental", 8, 831001, True)
    assert options["profile_timing"] is True and options["sampler"] == "ab3"
