"""The captured-graph language-model runtime's stage sampling: what each stage may emit and the window
penalty against the reference arithmetic (how a stage ends, as every runtime ends it: test_lm_sampling.py);
and the process over its standard streams with the generated, taught checkpoint."""

import json
import subprocess
import sys
import threading

import pytest
import torch

from lm_checkpoints import PACKED_ENV, process_env
from stage_job import Cancel, recorder
from tunewick.backend.pytorch.lm_nanovllm import TunewickBrevixNanoVLLMLM
from tunewick.backend.pytorch.nanovllm import penalty as penalty_kernel
from tunewick.backend.pytorch.nanovllm.support import HAVE_TRITON
from tunewick.backend.pytorch.lm_window_penalty import penalize as reference_penalize
from tunewick.options import sampling_defaults

pytestmark = pytest.mark.long

CONTEXT = 160


@pytest.fixture(scope="module")
def loaded(random_models):
    lm = TunewickBrevixNanoVLLMLM(str(random_models / "lm"), device="cpu", context=CONTEXT)
    yield lm
    lm.close()


@pytest.fixture
def runtime(loaded):
    loaded.sampling = sampling_defaults()
    return loaded


def _state(lm, stage, prefix=None, ids=()):
    return {"stage": stage, "prefix": prefix or lm.encode("<|im_start|>assistant\n"), "ids": list(ids),
            "music_tokens": []}


def test_what_each_stage_may_emit(runtime):
    lm = runtime
    plan, abc = lm.mask("plan"), lm.mask("abc")
    assert plan[lm.first:lm.last + 1].all() and not plan[:lm.first].any()
    assert abc[lm.text_limit:].all() and not abc[:lm.text_limit].any()
    assert lm.mask("music") is None and lm.stage_ids("plan") is None
    rows = lm.stage_ids("music")
    assert len(rows) == 32768 + len(lm.stops) and rows == sorted(rows)
    assert set(rows) == set(range(lm.first, lm.last + 1)) | lm.stops


PENALTY_CASES = [
    (1.2, 50, [5, 5, 7, 5]),
    (1.5, 4, [3, 9, 9, 3, 3, 3, 1, 2]),
    (1.2, 100, list(range(40)) * 3),
    (1.1, 3, [8]),
]


@pytest.mark.parametrize("penalty, window, history", PENALTY_CASES)
def test_the_window_penalty_on_a_narrowed_head_is_the_reference_to_the_bit(runtime, penalty, window, history):
    lm = runtime
    rows = lm.stage_ids("music")
    lm.row_of = {token: row for row, token in enumerate(rows)}
    ids = [lm.first + value for value in history]
    table = torch.randn(lm._vocabulary(), generator=torch.Generator().manual_seed(len(history)))
    expected = reference_penalize(table, ids, penalty, window)[torch.tensor(rows)]
    narrowed = table[torch.tensor(rows)]
    lm._rebuild_window(ids[:1], window)
    # one step at a time, as the token loop extends it
    for end in range(1, len(ids) + 1):
        result = lm.penalize(narrowed, ids[:end], penalty, window)
    assert torch.equal(result, expected)
    assert torch.equal(narrowed, table[torch.tensor(rows)])


@pytest.mark.skipif(not (HAVE_TRITON and torch.cuda.is_available()), reason="the penalty kernel needs Triton on a GPU")
@pytest.mark.parametrize("narrowed", [False, True], ids=["whole-table", "narrowed-head"])
@pytest.mark.parametrize("penalty, window, history", PENALTY_CASES)
def test_the_penalty_kernel_is_the_reference_to_the_bit(runtime, narrowed, penalty, window, history):
    lm = runtime
    rows = torch.tensor(lm.stage_ids("music"))
    lm.row_of = {token: row for row, token in enumerate(rows.tolist())} if narrowed else None
    ids = [lm.first + value for value in history]
    table = torch.randn(lm._vocabulary(), generator=torch.Generator().manual_seed(len(history)))
    expected = reference_penalize(table, ids, penalty, window)
    logits = table
    if narrowed:
        expected, logits = expected[rows], table[rows]
    lm._rebuild_window(ids, window)
    logits = logits.cuda()
    result = penalty_kernel.window_penalty(logits, lm.ring.cuda(), lm._factors(penalty, window).cuda())
    assert torch.equal(result.cpu(), expected)
    assert torch.equal(logits.cpu(), table[rows] if narrowed else table), "the logits are never changed in place"


def test_ids_outside_the_scored_rows_are_dropped_from_the_window(runtime):
    lm = runtime
    rows = lm.stage_ids("music")
    lm.row_of = {token: row for row, token in enumerate(rows)}
    plan_ids = lm.encode("<think>\nbpm: 90\n")
    lm._rebuild_window(plan_ids + [lm.first + 4, lm.first + 4], 50)
    assert sorted(lm.ring[lm.ring >= 0].tolist()) == [lm.row_of[lm.first + 4]] * 2
    logits = torch.ones(len(rows))
    penalised = lm.penalize(logits, plan_ids + [lm.first + 4, lm.first + 4], 2.0, 50)
    assert penalised[lm.row_of[lm.first + 4]] == 0.25 and (penalised != 1).sum() == 1


@pytest.mark.parametrize("penalty, window", [(1.0, 50), (1.3, 0)])
def test_no_penalty_leaves_the_logits_alone(runtime, penalty, window):
    logits = torch.randn(10)
    assert runtime.penalize(logits, [1, 2, 3], penalty, window) is logits
    assert runtime.penalize(logits, [], 1.2, 50) is logits


def test_a_resumed_music_stage_penalises_its_own_ids_from_the_first_draw(runtime, monkeypatch):
    lm = runtime
    seen = []
    monkeypatch.setattr(lm, "pick", lambda logits, stage, recipe, history, generator: seen.append(
        sorted(lm.ring[lm.ring >= 0].tolist())) or torch.tensor(lm.row_of[lm.first + 1]))
    lm.sampling["music"].update(top_k=10, top_p=1.0, window=3)
    # whatever an earlier stage left in the window
    lm._rebuild_window(list(range(100, 110)), 3)
    existing = [lm.first + value for value in (7, 8, 9, 10)]
    lm.sample(_state(lm, "music", ids=existing), 1, 5, Cancel(), recorder()[1])
    assert seen[0] == sorted(lm.row_of[token] for token in existing[-3:])


# the process


def _process(checkpoint, *arguments, env=None):
    return subprocess.Popen([sys.executable, "-m", "tunewick.backend.pytorch.lm_nanovllm", "--checkpoint",
                             str(checkpoint), *arguments], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env or process_env())


def _read(process, until, timeout=300):
    """Protocol lines up to the first one `until` accepts (bounded by a timer that ends the process)."""
    timer = threading.Timer(timeout, process.kill)
    timer.start()
    lines = []
    try:
        for line in process.stdout:
            message = json.loads(line)
            lines.append(message)
            if until(message):
                break
    finally:
        timer.cancel()
    return lines


def _job(job_id, **options):
    base = {"caption": "a calm song about rain", "lyrics": "[Verse]\nthe rain keeps falling down", "seed": 3}
    base.update(options)
    return {"options": base, "state": None, "cancel": f"/nonexistent/{job_id}/cancel", "job_id": job_id}


def _song(process, job):
    process.stdin.write(json.dumps(job) + "\n")
    process.stdin.flush()
    return _read(process, lambda message: message.get("event") in ("result", "error"))


def test_the_process_serves_songs_through_every_stage(tiny_models):
    process = _process(tiny_models / "lm")
    try:
        ready = _read(process, lambda message: message.get("event") == "ready")[-1]
        assert ready == {"event": "ready", "worker": "lm", "apc": False, "backend": "nanovllm",
                         "weight_precision": "BF16", "loop_depth": 2, "max_batch": 1}
        # the tiny model's music runs 56 s: a shorter requested song ends at its token limit
        for job, stages, music_end in ((_job("a" * 32, abc=True, bpm=96, keyscale="D minor", duration=4),
                                        ["plan", "abc", "music"], "length"),
                                       (_job("b" * 32, abc=False, seed=8), ["plan", "music"], "stop")):
            events = _song(process, job)
            assert events[-1]["event"] == "result" and events[-1]["status"] == "complete", events[-1]
            ends = [message for message in events if message.get("event") == "stage_end"]
            # a plan corrected to the given values ends more than once
            assert list(dict.fromkeys(end["stage"] for end in ends)) == stages
            # the text stages end by their own markers
            assert [end["reason"] for end in ends] == ["stop"] * (len(ends) - 1) + [music_end]
            metadata = next(message for message in events if message.get("event") == "metadata")["metadata"]
            assert set(metadata) >= {"bpm", "caption", "duration", "keyscale", "language", "timesignature"}
            if job["options"].get("bpm"):
                assert (metadata["bpm"], metadata["keyscale"], metadata["duration"]) == (96, "D minor", 4)
            music = [message for message in events if message.get("event") == "delta" and message["stage"] == "music"]
            frames = sum(len(delta["music_tokens"]) for delta in music)
            assert events[-1]["music_frames"] == frames == (100 if music_end == "length" else frames) > 0
            if music_end == "stop":
                assert music[-1]["music_tokens"] == [] and music[-2]["music_tokens"] == [0]
            assert any(message.get("event") == "cache" for message in events)
    finally:
        process.stdin.close()
        assert process.wait(timeout=60) == 0
    assert "releasing the language model weights" in process.stderr.read()


def test_a_cancel_pauses_the_song(tiny_models):
    process = _process(tiny_models / "lm", "--eager")
    try:
        _read(process, lambda message: message.get("event") == "ready")
        process.stdin.write(json.dumps(_job("c" * 32, abc=True)) + "\n")
        process.stdin.flush()
        _read(process, lambda message: message.get("event") == "delta")
        process.stdin.write(json.dumps({"control": "cancel", "job_id": "c" * 32}) + "\n")
        process.stdin.flush()
        events = _read(process, lambda message: message.get("event") in ("result", "error"))
        assert events[-1] == {"event": "result", "status": "paused"}
        assert any(message.get("event") == "checkpoint" for message in events)
    finally:
        process.stdin.close()
        process.wait(timeout=60)


@pytest.mark.parametrize("arguments, env, message", [
    (("--dtype", "float32"), {}, "bfloat16 or float16, not float32"),
    (("--bits", "8"), PACKED_ENV, "the checkpoint holds INT4 packed weights; --bits 8 does not apply to it"),
], ids=["float32", "bits-on-packed"])
def test_a_failed_load_is_reported_and_ends_the_process(random_models, arguments, env, message):
    process = _process(random_models / "lm-int4", "--context", "64", *arguments, env=process_env(**env))
    lines = _read(process, lambda line: line.get("event") == "error")
    process.stdin.close()
    assert process.wait(timeout=60) == 1
    failed = [line for line in lines if line.get("event") == "model_load" and line.get("status") == "failed"]
    assert failed and message in lines[-1]["message"]
