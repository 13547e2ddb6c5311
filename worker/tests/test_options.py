import math

import pytest

from tunewick.options import (SAMPLING_DEFAULTS, resolve_seed, score_metas, validate_options,
                              validate_sampling)

def short(value):
    text = repr(value)
    return text if len(text) <= 40 else text[:37] + "..."


SCORE = "X:1\nM:4/4\nL:1/8\nQ:1/4=96\nK:Eb\nEFGA Bcde|fedc BAGF|"


def test_caption_only_gives_every_default():
    options = validate_options({"caption": "  a calm song \n"})
    seed = options.pop("seed")
    assert 0 <= seed <= 0xFFFFFFFF
    assert options == {
        "caption": "a calm song", "lyrics": "", "abc": True, "music": True,
        "duration": None, "max_duration": None, "bpm": None, "keyscale": None, "timesignature": None,
        "redo": 16, "sampler": "midpoint", "steps": 16, "streaming": True, "cfg_scale": 1.0,
        "sampling": SAMPLING_DEFAULTS, "concurrency": 1, "score_batch": 4,
    }


def test_keys_in_stored_order_with_every_optional_key():
    options = validate_options({
        "caption": "c", "language": "en", "plan_caption": "a warm ballad", "plan_caption_prompt": True,
        "brevix_precision": "8-bit", "fixed_window": True, "score": SCORE, "seed": 5,
        "batch": 3, "reference_id": "x", "upload": "song.flac",
    })
    assert list(options) == [
        "caption", "lyrics", "abc", "music", "duration", "max_duration", "bpm", "keyscale",
        "timesignature", "language", "plan_caption", "plan_caption_prompt", "seed", "redo",
        "sampler", "steps", "brevix_precision", "fixed_window", "streaming", "cfg_scale",
        "sampling", "score", "concurrency", "score_batch",
    ]


@pytest.mark.parametrize("values, key, expected", [
    ({"duration": 900}, "duration", 600),
    ({"duration": 300, "max_duration": 120}, "duration", 120),
    ({"duration": "", "max_duration": None}, "duration", None),
    ({"duration": "12.5"}, "duration", 12.5),
    ({"max_duration": 1000}, "max_duration", 600),
    ({"bpm": "120"}, "bpm", 120),
    ({"bpm": 0.08}, "bpm", 0.08),
    ({"keyscale": "C major\n"}, "keyscale", "C major"),
    ({"keyscale": "   "}, "keyscale", None),
    ({"timesignature": 3}, "timesignature", "3"),
    ({"language": " KO "}, "language", "ko"),
    ({"sampler": "ab3"}, "steps", 15),
    ({"sampler": "euler50"}, "steps", 50),
    ({"sampler": "euler16", "steps": 0}, "steps", 16),
    ({"sampler": "ab3", "steps": None}, "steps", 15),
    ({"steps": "40"}, "steps", 40),
    ({"steps": 32.0}, "steps", 32),
    ({"streaming": "off"}, "streaming", False),
    ({"streaming": 0}, "streaming", False),
    ({"streaming": "0"}, "streaming", False),
    ({"streaming": "false"}, "streaming", False),
    ({"streaming": False}, "streaming", False),
    ({"streaming": "no"}, "streaming", True),
    ({"streaming": None}, "streaming", True),
    ({"cfg_scale": ""}, "cfg_scale", 1.0),
    ({"cfg_scale": 3}, "cfg_scale", 3.0),
    ({"redo": "32"}, "redo", 32),
    ({"concurrency": 0}, "concurrency", 1),
    ({"concurrency": "4"}, "concurrency", 4),
    ({"score_batch": 8}, "score_batch", 8),
    ({"abc": 0}, "abc", False),
    ({"music": "false"}, "music", True),
    ({"plan_caption": "  a   slow\n\tballad "}, "plan_caption", "a slow ballad"),
    ({"plan_caption_prompt": None}, "plan_caption_prompt", "absent"),
    ({"brevix_precision": "int4"}, "brevix_precision", "absent"),
    ({"brevix_precision": "MXFP8"}, "brevix_precision", "MXFP8"),
    ({"fixed_window": "true"}, "fixed_window", "absent"),
    ({"language": ""}, "language", "absent"),
    ({"seed": 12.9}, "seed", 12),
    ({"seed": "42"}, "seed", 42),
    ({"seed": 0}, "seed", 0),
    ({"seed": 2 ** 63 - 1}, "seed", 2 ** 63 - 1),
], ids=short)
def test_normalised_values(values, key, expected):
    options = validate_options({"caption": "c", **values})
    assert options.get(key, "absent") == expected


@pytest.mark.parametrize("values, message", [
    ({"caption": "  "}, "caption is required and combined text must fit 4096 characters"),
    ({"caption": None}, "caption is required and combined text must fit 4096 characters"),
    ({"caption": "x" * 4000, "lyrics": "y" * 97},
     "caption is required and combined text must fit 4096 characters"),
    ({"duration": 0.05}, "duration must be finite and at least 0.08"),
    ({"duration": "nan"}, "duration must be finite and at least 0.08"),
    ({"duration": math.inf}, "duration must be finite and at least 0.08"),
    ({"max_duration": 0}, "max_duration must be finite and at least 0.08"),
    ({"bpm": 301}, "bpm must be finite and between 0.08 and 300"),
    ({"bpm": 0.07}, "bpm must be finite and between 0.08 and 300"),
    ({"keyscale": "C\nmajor"}, "keyscale must be a single value without model markers"),
    ({"keyscale": "C major</think>"}, "keyscale must be a single value without model markers"),
    ({"timesignature": "<|im_end|>"}, "timesignature must be a single value without model markers"),
    ({"timesignature": "3\r"+"4"}, "timesignature must be a single value without model markers"),
    ({"language": "english"}, "language must be a code such as en or ko"),
    ({"language": "e1"}, "language must be a code such as en or ko"),
    ({"plan_caption_prompt": "false"}, "plan_caption_prompt must be true or false"),
    ({"plan_caption_prompt": 1}, "plan_caption_prompt must be true or false"),
    ({"plan_caption_prompt": True}, "plan_caption_prompt needs plan_caption"),
    ({"plan_caption": "p" * 2049}, "plan_caption must fit 2048 characters"),
    ({"plan_caption": " N/A "}, "plan_caption must be a description, not a placeholder such as N/A"),
    ({"plan_caption": "NULL"}, "plan_caption must be a description, not a placeholder such as N/A"),
    ({"plan_caption": "nice </think> bpm: 90"}, "plan_caption cannot contain model markers such as </think>"),
    ({"plan_caption": "a <|endoftext|> b"}, "plan_caption cannot contain model markers such as </think>"),
    ({"plan_caption": "d" * 2000, "lyrics": "l" * 2080, "plan_caption_prompt": True},
     "The description and lyrics must fit 4096 characters with their headings"),
    ({"redo": 8}, "redo must be 12, 16 or 32"),
    # a number that is not finite has no integer: the rule refuses it, never the conversion
    ({"redo": math.inf}, "redo must be 12, 16 or 32"),
    ({"redo": -math.inf}, "redo must be 12, 16 or 32"),
    ({"redo": math.nan}, "redo must be 12, 16 or 32"),
    ({"sampler": "heun"}, "unknown sampler"),
    ({"steps": 101}, "DiT steps must be an integer from 1 to 100"),
    ({"steps": 2.5}, "DiT steps must be an integer from 1 to 100"),
    ({"steps": -3}, "DiT steps must be an integer from 1 to 100"),
    ({"cfg_scale": 0.5}, "DiT guidance scale must be between 1 and 20"),
    ({"cfg_scale": 21}, "DiT guidance scale must be between 1 and 20"),
    ({"concurrency": 5}, "Concurrency must be 1 to 4"),
    ({"concurrency": -1}, "Concurrency must be 1 to 4"),
    ({"concurrency": math.inf}, "Concurrency must be 1 to 4"),
    ({"concurrency": -math.inf}, "Concurrency must be 1 to 4"),
    ({"concurrency": math.nan}, "Concurrency must be 1 to 4"),
    ({"score_batch": 6}, "ABC render batch must be 4 or 8 bars"),
    ({"score_batch": math.inf}, "ABC render batch must be 4 or 8 bars"),
    ({"score_batch": math.nan}, "ABC render batch must be 4 or 8 bars"),
    ({"score": "CDEF|GABc|"}, "The musical score needs a K: header and at least one complete bar"),
    ({"score": "K:C\nCDEF"}, "The musical score needs a K: header and at least one complete bar"),
    ({"score": SCORE, "score_semitones": 13}, "score_semitones must be a whole number from -12 to 12"),
    ({"score": SCORE, "score_semitones": 2.5}, "score_semitones must be a whole number from -12 to 12"),
    ({"score": SCORE, "score_octaves": -3}, "score_octaves must be a whole number from -2 to 2"),
    ({"sampling": {"music": {"top_k": 0}}}, "sampling top_k must be between 1 and 1000"),
    ({"seed": 2 ** 63}, "Seed must be less than 2^63"),
    ({"seed": "18446744073709551616"}, "Seed must be less than 2^63"),
    ({"seed": 1e300}, "Seed must be less than 2^63"),
    ({"seed": math.inf}, "Seed must be less than 2^63"),
], ids=short)
def test_refusals(values, message):
    with pytest.raises(ValueError) as caught:
        validate_options({"caption": "c", **values})
    assert str(caught.value) == message


def test_combined_text_limit_is_inclusive():
    options = validate_options({"caption": "x" * 4000, "lyrics": "y" * 96})
    assert len(options["lyrics"]) == 96


def test_text_where_a_number_is_needed_fails_with_the_conversion_message():
    with pytest.raises(ValueError, match="could not convert string to float"):
        validate_options({"caption": "c", "bpm": "fast"})


@pytest.mark.parametrize("seed", [None, "", -1, -0.5, "-7", -math.inf], ids=repr)
def test_missing_or_negative_seed_is_drawn(seed):
    drawn = {resolve_seed(seed) for _ in range(8)}
    assert all(0 <= value <= 0xFFFFFFFF for value in drawn)
    assert len(drawn) > 1


def test_seed_text_must_be_an_integer_literal():
    with pytest.raises(ValueError):
        resolve_seed("12.5")


@pytest.mark.parametrize("values, stage, name, expected", [
    ({"sampling.music.top_k": "50"}, "music", "top_k", 50),
    ({"sampling": {"abc": {"temperature": 1}}}, "abc", "temperature", 1.0),
    ({"sampling": {"plan": {"window": 100.0}}}, "plan", "window", 100),
    ({"sampling": {"plan": {"penalty": None}}, "sampling.plan.penalty": 1.5}, "plan", "penalty", 1.0),
    ({"sampling": {"plan": {}}, "sampling.plan.penalty": "1.5"}, "plan", "penalty", 1.5),
    ({"sampling.abc.top_p": ""}, "abc", "top_p", 0.9),
], ids=["flat-form-text", "nested-int-to-float", "whole-float-to-int", "nested-null-wins",
        "flat-when-nested-lacks", "empty-is-default"])
def test_sampling_values(values, stage, name, expected):
    sampling = validate_sampling(values)
    assert sampling[stage][name] == expected
    assert type(sampling[stage][name]) is type(expected)


@pytest.mark.parametrize("key, value, message", [
    ("sampling.music.top_k", "50.5", "sampling top_k must be a whole number"),
    ("sampling.plan.window", 2.5, "sampling window must be a whole number"),
    ("sampling.abc.top_p", 0, "sampling top_p must be between 0.01 and 1.0"),
    ("sampling.abc.temperature", 2.5, "sampling temperature must be between 0.05 and 2.0"),
    ("sampling.music.penalty", 0.9, "sampling penalty must be between 1.0 and 2.0"),
    ("sampling.music.window", 101, "sampling window must be between 0 and 100"),
    ("sampling.plan.top_k", 1001, "sampling top_k must be between 1 and 1000"),
    ("sampling.plan.temperature", "nan", "sampling temperature must be between 0.05 and 2.0"),
], ids=short)
def test_sampling_refusals(key, value, message):
    with pytest.raises(ValueError) as caught:
        validate_sampling({key: value})
    assert str(caught.value) == message


def test_sampling_defaults_are_not_shared():
    first = validate_sampling({})
    first["music"]["top_k"] = 1
    assert validate_sampling({})["music"]["top_k"] == 100


def test_score_fills_plan_fields_and_forces_a_score():
    options = validate_options({"caption": "c", "abc": False, "score": SCORE + "ab", "bpm": 120})
    assert options["abc"] is True
    assert options["keyscale"] == "E♭ major"
    assert options["timesignature"] == "4"
    assert options["bpm"] == 120  # the request wins over the score
    # cut after the last complete bar and ended with a line feed
    assert options["score"] == SCORE + "\n"


def test_score_is_stored_moved_so_a_retake_does_not_move_it_again():
    first = validate_options({"caption": "c", "score": "K:C\nCDEF|", "score_semitones": "2"})
    assert first["score"] == "K:D\nDEFG|\n"
    assert first["keyscale"] == "D major"
    retake = validate_options({**first, "seed": 9})
    assert retake["score"] == first["score"]


def test_score_octaves_move_the_vocal_voice():
    score = 'V:1 name="Piano"\nV:2 name="Vocals"\nK:C\nV:1\nC,D|\nV:2\nC,D|'
    options = validate_options({"caption": "c", "score": score, "score_octaves": 1})
    assert options["score"] == 'V:1 name="Piano"\nV:2 name="Vocals"\nK:C\nV:1\nC,D|\nV:2\nCd|\n'


@pytest.mark.parametrize("abc, expected", [
    ("K:Bb\n", {"keyscale": "B♭ major"}),
    ("K:F#m\n", {"keyscale": "F# minor"}),
    ("K: A minor \n", {"keyscale": "A minor"}),
    ("K:Dmaj\n", {"keyscale": "D major"}),
    ("K:Hp\nK:G\n", {"keyscale": "G major"}),
    ("K:C clef=bass\n", {}),
    ("M:6/8\n", {"timesignature": "6"}),
    ("M:C\n", {}),
    ("Q:1/8=120\n", {"bpm": 60}),
    ("Q:3/8=40\n", {"bpm": 60}),
    ("Q:1/4=96.5\n", {"bpm": 96.5}),
    ("Q:1/3=100\n", {"bpm": 133.3}),
    ("Q:120\n", {}),
], ids=short)
def test_score_metas(abc, expected):
    assert score_metas(abc) == expected
