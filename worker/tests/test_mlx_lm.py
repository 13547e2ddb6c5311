"""The MLX language-model process on the NumPy stand-in of MLX: draft lengths per stage and batch width,
which requests decode together, how a stage ends, the stage stream, the process over its standard
streams (whole songs against the captured-graph runtime: test_mlx_lm_songs.py)."""

import json
import subprocess
import sys

import pytest

from lm_checkpoints import process_env, record_calls
from stage_job import Cancel
from tunewick.backend.mlx import batch_round
from tunewick.backend.mlx.lm import StageStream, TunewickBrevixLoopLM
from tunewick.lm.controls import Paused
from tunewick.options import sampling_defaults

DRAFTS = [
    # name, --draft-text, --draft-music, stage, songs decoding together, proposals
    ("plan-one-song", None, None, "plan", 1, 7),
    ("plan-three-songs", None, None, "plan", 3, 4),
    ("score-four-songs", None, None, "abc", 4, 7),
    ("music-two-songs", None, None, "music", 2, 4),
    ("music-three-songs", None, None, "music", 3, 3),
    ("music-four-songs", None, None, "music", 4, 3),
    ("text-length-given", 5, None, "plan", 4, 5),
    ("music-length-given", None, 2, "music", 1, 2),
    ("music-off", 7, 0, "music", 2, 0),
]


@pytest.mark.parametrize("text, music, stage, rows, expected", [case[1:] for case in DRAFTS],
                         ids=[case[0] for case in DRAFTS])
def test_draft_proposals_per_stage_and_batch_width(text, music, stage, rows, expected):
    runtime = object.__new__(TunewickBrevixLoopLM)
    runtime.requested = {"plan": text, "abc": text, "music": music}
    assert runtime.draft_tokens(stage, rows) == expected


@pytest.fixture(scope="module")
def loaded(random_models):
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("TUNEWICK_WEIGHT_BITS", "16")
        lm = TunewickBrevixLoopLM(str(random_models / "lm"), str(random_models / "drafter"), None, 0)
    yield lm
    lm.close()


@pytest.fixture
def lm(loaded):
    loaded.sampling = sampling_defaults()
    return loaded


def _request(lm, stage, ids=(), limit=6, cancel=None, seed=1):
    state = {"stage": stage, "prefix": lm.encode("<|im_start|>assistant\n"), "ids": list(ids), "music_tokens": []}
    events = []
    return {"stage": stage, "sampling": lm.sampling[stage], "state": state, "seed": seed, "limit": limit,
            "cancel": cancel or Cancel(), "emit": lambda kind, **fields: events.append((kind, fields)),
            "events": events}


def test_without_a_music_draft_the_text_stages_draft_and_the_music_stage_decodes_target_only(lm, monkeypatch):
    import mlx_dspark

    assert lm.runtime.drafter is not None
    drafted = []
    real = mlx_dspark.speculative_generate
    monkeypatch.setattr(mlx_dspark, "speculative_generate",
                        lambda *args, **kwargs: drafted.append(kwargs["max_draft_tokens"]) or real(*args, **kwargs))
    batched = record_calls(monkeypatch, batch_round, "batch_speculate")
    lm.sample(_request(lm, "plan")["state"], 1, 6, Cancel(), lambda *a, **k: None)
    assert drafted == [7] and batched == []
    lm.sample(_request(lm, "music")["state"], 1, 6, Cancel(), lambda *a, **k: None)
    assert drafted == [7] and [call["draft_tokens"] for call in batched] == [0]


def test_both_lengths_zero_load_no_draft_model(random_models, monkeypatch):
    monkeypatch.setenv("TUNEWICK_WEIGHT_BITS", "16")
    runtime = TunewickBrevixLoopLM(str(random_models / "lm"), str(random_models / "drafter"), 0, 0)
    try:
        assert runtime.runtime.drafter is None and runtime.runtime.checkpoint.path is None
    finally:
        runtime.close()


@pytest.mark.parametrize("songs, proposals", [(2, 4), (3, 3)], ids=["two-songs", "three-songs"])
def test_songs_decoding_the_music_stage_together_draft_by_the_batch_width(lm, monkeypatch, songs, proposals):
    lm.requested = {"plan": None, "abc": None, "music": None}
    try:
        batched = record_calls(monkeypatch, batch_round, "batch_speculate")
        requests = [_request(lm, "music", seed=index) for index in range(songs)]
        outcomes = lm.decode_rows(requests)
    finally:
        lm.requested = {"plan": None, "abc": None, "music": 0}
    assert [call["draft_tokens"] for call in batched] == [proposals]
    assert all(outcome[0] in ("length", "stop") and request["state"]["ids"]
               for outcome, request in zip(outcomes, requests))


def test_a_request_resuming_inside_its_stage_decodes_alone_in_a_group(lm, monkeypatch):
    singles = []
    real = lm.runtime.generate_one
    monkeypatch.setattr(lm.runtime, "generate_one",
                        lambda *args, **kwargs: singles.append(kwargs["history"]) or real(*args, **kwargs))
    earlier = lm.encode("<think>\nbpm: 90\n")
    requests = [_request(lm, "plan", ids=earlier, limit=len(earlier) + 3), _request(lm, "plan", limit=3)]
    lm.decode_rows(requests)
    assert singles == [earlier, []]


def test_a_stage_already_ended_or_at_its_limit_does_not_decode(lm, monkeypatch):
    monkeypatch.setattr(lm.runtime, "generate_one", lambda *args, **kwargs: pytest.fail("the model ran"))
    monkeypatch.setattr(batch_round, "batch_speculate", lambda *args, **kwargs: pytest.fail("the model ran"))
    plan = lm.encode("<think>\nbpm: 90\n</think>")
    assert lm.decode_rows([_request(lm, "plan", ids=plan)]) == [("stop", lm.think_id)]
    score = lm.encode("X:1\nK:C\nCD|</abc>")
    assert lm.decode_rows([_request(lm, "abc", ids=score)]) == [("stop", "</abc>")]
    end = min(lm.runtime.stops)
    assert lm.decode_rows([_request(lm, "music", ids=[lm.first + 1, end])]) == [("stop", end)]
    assert lm.decode_rows([_request(lm, "music", ids=[lm.first] * 4, limit=4)]) == [("length", None)]


def test_a_cancelled_job_pauses_before_its_round_is_taken(lm):
    request = _request(lm, "music", cancel=Cancel(after=0))
    (outcome,) = lm.decode_rows([request])
    assert isinstance(outcome, Paused) and request["state"]["ids"] == [] and request["events"] == []


class _TextLM:
    """The stream's view of a runtime: a tokenizer of one character a token."""

    first, last = 100, 199

    def decode(self, ids):
        return "".join(chr(token) for token in ids)


STREAMS = [
    # name, stage, rounds (all ids accepted so far, per put), ids kept, text of the last delta
    ("marker-in-one-round", "abc", ["K:C|</abc>xy"], "K:C|</abc>", "K:C|"),
    ("marker-split-across-rounds", "abc", ["K:C|</a", "K:C|</abc>\nmore"], "K:C|</abc>", "K:C|"),
    ("plan-keeps-its-marker", "plan", ["bpm: 90\n</think>\n"], "bpm: 90\n</think>", "bpm: 90\n</think>"),
    ("no-marker-yet", "abc", ["K:", "K:C|"], "K:C|", "K:C|"),
]


@pytest.mark.parametrize("stage, rounds, kept, text", [case[1:] for case in STREAMS], ids=[case[0] for case in STREAMS])
def test_a_text_stream_ends_right_after_its_marker(stage, rounds, kept, text):
    state, events = {"ids": []}, []
    stream = StageStream(_TextLM(), state, stage, Cancel(), lambda kind, **fields: events.append(fields))
    for accepted in rounds:
        stream.put([ord(character) for character in accepted])
    assert "".join(map(chr, state["ids"])) == kept and events[-1]["text"] == text
    assert sum(len(event["ids"]) for event in events) == len(kept)
    assert stream.stopped == stream.saw_marker == (kept != rounds[-1])


def test_a_music_stream_reports_codes_and_stops_when_cancelled():
    state, events, cancel = {"ids": [], "music_tokens": []}, [], Cancel()
    stream = StageStream(_TextLM(), state, "music", cancel, lambda kind, **fields: events.append(fields))
    stream.put([100, 105])
    stream.put([100, 105, 7])
    cancel.after = 0
    stream.put([100, 105, 7, 150])
    assert state == {"ids": [100, 105, 7], "music_tokens": [0, 5]} and stream.stopped
    assert [event["music_tokens"] for event in events] == [[0, 5], []]


# the process


def _process(args, bits="4", timeout=300):
    env = process_env(TUNEWICK_WEIGHT_BITS=bits, OMP_NUM_THREADS="1")
    return subprocess.run([sys.executable, "-m", "tunewick.backend.mlx.lm", *args], input="", capture_output=True,
                          text=True, timeout=timeout, env=env)


def _events(done):
    return [json.loads(line) for line in done.stdout.splitlines() if line.strip()]


def test_the_process_loads_both_models_at_the_width_and_says_ready(random_models):
    done = _process(["--checkpoint", str(random_models / "lm"), "--drafter", str(random_models / "drafter")])
    assert done.returncode == 0, done.stderr
    events = _events(done)
    loads = [(event["name"], event["status"]) for event in events if event["event"] == "model_load"]
    assert loads == [("Language model", "loading"), ("Language model", "loaded"), ("RIduve drafter", "loading"),
                     ("RIduve drafter", "loaded")]
    ready = events[-1]
    assert (ready["event"], ready["backend"], ready["weight_precision"], ready["loop_depth"], ready["max_batch"]) == \
        ("ready", "mlx", "4-bit", 2, 4)


@pytest.mark.parametrize("bits, folder, message", [
    ("8", None, r"The 8-bit language model needs .*lm-mlx-8bit or .*lm; download it with "
                r"`tunewick download --precision int8`"),
    ("4", "lm-mlx-8bit", r"is already quantized to 8 bits by MLX; start with --bits 8, or point --target at the "
                         r"BF16 language model to choose another width"),
], ids=["no-folder-for-the-width", "quantized-at-another-width"])
def test_the_process_ends_before_ready_without_a_model_for_its_width(tmp_path, bits, folder, message):
    import re

    args = ["--checkpoint", str(tmp_path / "lm")]
    if folder is None:
        args += ["--models", str(tmp_path)]
    else:
        target = tmp_path / folder
        target.mkdir()
        (target / "config.json").write_text(json.dumps({"quantization": {"bits": 8, "group_size": 64}}))
        args = ["--checkpoint", str(target)]
    done = _process(args, bits)
    events = _events(done)
    assert done.returncode == 1 and [event["event"] for event in events if event["event"] != "model_load"] == ["error"]
    assert re.search(message, events[-1]["message"]), events[-1]


# whole songs
