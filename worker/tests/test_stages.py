import copy
import itertools
import json
import subprocess
import sys

import pytest

from tiny.lm import PLAN, TinyLM, music_ids
from tunewick.lm.contract import build_chat_prompt, prepare_user_prompt
from tunewick.lm.abc import completed_abc_prefix
from tunewick.lm.repeat_guard import repeat_limit
from tunewick.lm.stages import completed_metadata, given_plan_prefix
from tunewick.options import validate_options


@pytest.mark.parametrize("text, expected", [
    ("X:1\nK:C\nCDEF|GABc|de", "X:1\nK:C\nCDEF|GABc|"),
    ("X:1\nK:C\nCDEF|]", "X:1\nK:C\nCDEF|]"),
    ("K:C\nCDEF:|GA", "K:C\nCDEF:|"),
    ("K:C\nCDEF|:GA", "K:C\nCDEF|:"),
    ("K:C\nCDEF||G", "K:C\nCDEF||"),
    ("K:C\nz4|x", "K:C\nz4|"),
    ("K:C\nCD \"A|m\" EF", ""),
    ("K:C\nCDEF % bar | here\nGA", ""),
    ("K:C\nCDEF\nw: la | la\nV:1 | x", ""),
    ("K:C\n|", ""),
    ("K:C\nx4|", ""),
    ("CDEF|GABc|", ""),
    ("K:C", ""),
    ("T:A|B\nK:C\nCD|", "T:A|B\nK:C\nCD|"),
], ids=["cut-after-last-bar", "final-bar", "repeat-end", "repeat-start", "double-bar", "rest-counts",
        "bar-inside-chord", "bar-inside-comment", "bars-in-field-lines", "bar-without-note",
        "invisible-rest-only", "no-key", "key-only", "header-bars-ignored"])
def test_completed_abc_prefix(text, expected):
    assert completed_abc_prefix(text) == expected


# --- the stage driver -------------------------------------------------------

SEED = 7
STRIDE = 1_000_003


def _run(lm, job_id="job", state=None, **values):
    options = validate_options({"caption": "a song", "seed": SEED, "abc": False, "duration": 4, **values})
    events = []
    job = {"options": options, "state": state, "cancel": "/nonexistent/cancel", "job_id": job_id}
    try:
        result = lm.run(job, lambda kind, **fields: events.append((kind, copy.deepcopy(fields))))
    except Exception as error:
        result = error
    return result, events


def _kinds(events, kind):
    return [fields for name, fields in events if name == kind]


def _last_state(events):
    return _kinds(events, "checkpoint")[-1]["state"]


@pytest.mark.parametrize("plan, given, expected", [
    ("<think>\nbpm: 120\nkeyscale: D minor\n</think>", {"bpm": "120", "keyscale": "D minor"}, None),
    ("<think>\nbpm:  120 \n</think>", {"bpm": "120"}, None),
    ("<think>\nbpm: 120\ncaption: x\nkeyscale: A minor\nlanguage: en\n</think>",
     {"bpm": "120", "keyscale": "D minor"}, "<think>\nbpm: 120\ncaption: x\nkeyscale: D minor\n"),
    ("<think>\ncaption: x\nkeyscale: C major\ntimesignature: 4\n</think>", {"language": "en"},
     "<think>\ncaption: x\nkeyscale: C major\nlanguage: en\n"),
    ("<think>\ncaption: x\nkeyscale: C major\n</think>", {"language": "en"},
     "<think>\ncaption: x\nkeyscale: C major\nlanguage: en\n"),
    ("<think>\nkeyscale: A minor\nbpm: 90\n</think>", {"bpm": "120", "keyscale": "D minor"},
     "<think>\nkeyscale: A minor\nbpm: 120\n"),
    # the plan's reading keeps a repeated field's last line, so that line must hold the given value
    ("<think>\nkeyscale: D minor\nduration: 4\nkeyscale: Db major\nlanguage: de\n</think>",
     {"keyscale": "D minor"}, "<think>\nkeyscale: D minor\nduration: 4\nkeyscale: D minor\n"),
    ("<think>\nkeyscale: A minor\nkeyscale: D minor\n</think>", {"keyscale": "D minor"}, None),
], ids=["all-as-given", "trimmed-value", "different-value-cut-at-line", "missing-before-later-field",
        "missing-before-think-end", "earliest-field-in-plan-order-first", "repeated-field-last-line-differs",
        "repeated-field-last-line-as-given"])
def test_given_plan_prefix(plan, given, expected):
    assert given_plan_prefix(plan, given) == expected


@pytest.mark.parametrize("text, expected", [
    ("<think>\nbpm: 120\ncaption: a calm", {"bpm": 120}),
    ("<think>\nbpm: 120\ncaption: calm\nduration: 3", {"bpm": 120, "caption": "calm"}),
    ("<think>\nbpm: 120", {}),
    ("<think>\nbpm: [120\ncaption: x", {}),
], ids=["only-completed-fields", "two-completed", "one-field", "not-yaml"])
def test_completed_metadata(text, expected):
    assert completed_metadata(text) == expected


@pytest.mark.parametrize("penalty, window, limit", [
    (1.2, 50, 16), (1.0, 50, 250), (1.2, 0, 250), (1.005, 1, 16),
], ids=["penalised", "no-penalty", "no-window", "small-penalty"])
def test_repeat_limit(penalty, window, limit):
    assert repeat_limit({"penalty": penalty, "window": window}) == limit


def test_prompts_of_each_stage_are_the_trained_texts():
    lm = TinyLM(script={"music": [music_ids([1, 2, 3])]})
    result, events = _run(lm, abc=True, lyrics="la la", duration=None)
    assert result["status"] == "complete"
    prefixes = {state["stage"]: lm.decode(state["prefix"]) for state in (f["state"] for f in _kinds(events, "checkpoint"))}
    user = prepare_user_prompt("a song", "la la") + "\n\n# Reference\nnone\nuse_abc: true"
    chat = build_chat_prompt(user)
    plan = _last_state(events)["plan"]
    assert prefixes["plan"] == chat
    assert prefixes["abc"] == chat + plan + "\n<abc>\n"
    assert prefixes["music"] == chat + plan + "\n<abc>\nX:1\nM:4/4\nK:C\nCDEF|GABc|\n</abc>\n\n"


@pytest.mark.parametrize("abc, music, stages, frames", [
    (True, True, ["plan", "abc", "music"], 3),
    (False, True, ["plan", "music"], 3),
    (True, False, ["plan", "abc"], 0),
    (False, False, ["plan"], 0),
], ids=["score-and-music", "music-only", "score-only", "plan-only"])
def test_stage_order(abc, music, stages, frames):
    lm = TinyLM(script={"music": [music_ids([1, 2, 3])]})
    result, events = _run(lm, abc=abc, music=music)
    assert [call["stage"] for call in lm.calls if call["stage"] != "plan" or call["ids"] == 0][:len(stages)] == stages
    assert result == {"status": "complete", "music_frames": frames}
    assert _last_state(events)["lm_complete"] is True


def test_given_plan_values_are_kept():
    first = "caption: a song\nduration: 4\nkeyscale: A minor\nlanguage: en\ntimesignature: 4\n</think>"
    lm = TinyLM(script={"plan": [first, "language: en\ntimesignature: 4\n</think>"],
                        "music": [music_ids([5, 6])]})
    result, events = _run(lm, bpm=120, keyscale="D minor")
    plans = [call for call in lm.calls if call["stage"] == "plan"]
    # the tempo is written before the model starts; the correction keeps the seed
    assert [call["seed"] for call in plans] == [SEED, SEED]
    assert plans[0]["ids"] == len(lm.encode("<think>\nbpm: 120\n"))
    state = _last_state(events)
    assert state["plan"] == ("<think>\nbpm: 120\ncaption: a song\nduration: 4\nkeyscale: D minor\nlanguage: en\n"
                             "timesignature: 4\n</think>")
    assert state["metadata"]["bpm"] == 120 and state["metadata"]["keyscale"] == "D minor"
    assert _kinds(events, "metadata")[0]["condition"]["keyscale"] == "D minor"
    assert not _kinds(events, "retry") and result["status"] == "complete"


def test_unclosed_plan_restarts_with_the_retry_seed_and_fails_the_fifth_time():
    lm = TinyLM(script={"plan": [lambda state, seed: itertools.repeat(ord("x"))] * 5})
    result, events = _run(lm)
    plans = [call for call in lm.calls if call["stage"] == "plan"]
    assert [call["seed"] for call in plans] == [SEED + STRIDE * attempt for attempt in range(5)]
    assert {call["limit"] for call in plans} == {1024}
    assert [end["tokens"] for end in _kinds(events, "stage_end")] == [1024] * 5
    assert [retry["attempt"] for retry in _kinds(events, "retry")] == [1, 2, 3, 4]
    assert isinstance(result, ValueError) and str(result) == "The language model did not close the plan"


def test_a_malformed_plan_is_written_again_and_its_preview_cleared():
    lm = TinyLM(script={"plan": ["<think>\nbpm: 90\ncaption: x\nduration: [\n</think>"], "music": [music_ids([1])]})
    result, events = _run(lm, duration=None)
    assert result["status"] == "complete"
    assert _kinds(events, "retry") == [{"stage": "plan", "attempt": 1}]
    assert {"metadata": {}} in _kinds(events, "metadata_preview")
    assert [call["seed"] for call in lm.calls if call["stage"] == "plan"] == [SEED, SEED + STRIDE]


@pytest.mark.parametrize("written, values, duration", [
    (800, {"duration": None}, 600),
    (12, {"duration": None}, 30),
    (800, {"duration": None, "max_duration": 120}, 120),
    (12, {"duration": 12}, 12),
], ids=["capped-at-600", "raised-to-30", "capped-at-max-duration", "requested-kept"])
def test_plan_duration_rules(written, values, duration):
    plan = PLAN.replace("duration: 40", f"duration: {written}")
    lm = TinyLM(plan=plan, script={"music": [music_ids([1])]})
    result, events = _run(lm, **values)
    state = _last_state(events)
    assert f"\nduration: {duration}\n" in state["plan"]
    assert state["metadata"]["duration"] == duration
    assert state["condition"]["duration_seconds"] == duration


def _repeats(code, before=(1, 2)):
    return music_ids(list(before) + [code] * 16 + [9, 9])


@pytest.mark.parametrize("sampling, stalls", [
    ({}, 1),
    ({"sampling.music.penalty": 1.0}, 0),
], ids=["penalised-run-of-16-stalls", "unpenalised-run-of-16-passes"])
def test_repeat_guard_limit(sampling, stalls):
    lm = TinyLM(script={"music": [_repeats(3), music_ids([4, 5])]})
    result, events = _run(lm, **sampling)
    assert len(_kinds(events, "warning")) == stalls
    assert result["status"] == "complete"


def test_stalled_music_restarts_from_before_the_run_with_the_next_seed():
    lm = TinyLM(script={"music": [_repeats(3), music_ids([4, 5])]})
    result, events = _run(lm)
    music = [call for call in lm.calls if call["stage"] == "music"]
    assert [call["seed"] for call in music] == [SEED + 1, SEED + 2]
    # the second round starts right after the two ids released before the run
    assert music[1]["ids"] == 2
    warning = _kinds(events, "warning")[0]["message"]
    assert warning == (f"The language model wrote token {music_ids([3])[0]} 16 times in a row after 2 music-stage "
                       "tokens; the music stage goes on from before that run")
    released = [code for delta in _kinds(events, "delta") if delta["stage"] == "music" for code in delta["music_tokens"]]
    assert released == [1, 2, 4, 5]
    state = _last_state(events)
    assert state["music_tokens"] == [1, 2, 4, 5] and state["repeat_recoveries"] == 1


def test_the_fourth_stall_fails_the_song():
    lm = TinyLM(script={"music": [_repeats(3, before=())] * 4})
    result, events = _run(lm)
    assert [call["seed"] for call in lm.calls if call["stage"] == "music"] == [SEED + 1 + r for r in range(4)]
    assert len(_kinds(events, "warning")) == 3
    assert str(result).startswith(f"The language model wrote token {music_ids([3])[0]} 16 times in a row after 0 "
                                  "music-stage tokens, 4 times in this song. Restarting the music stage did not help")


def test_cancel_in_music_pauses_at_the_last_released_id():
    lm = TinyLM()

    def codes(state, seed):
        yield from music_ids([1, 2, 3, 3, 3])
        lm.controls.cancel("job")
        yield from music_ids([3, 3, 4])

    lm.script = {"music": [codes]}
    result, events = _run(lm)
    assert result == {"status": "paused"}
    released = [token for delta in _kinds(events, "delta") if delta["stage"] == "music" for token in delta["ids"]]
    state = _last_state(events)
    assert state["ids"] == released == music_ids([1, 2, 3, 3, 3])
    assert state["music_tokens"] == [1, 2, 3, 3, 3]
    assert events[-2][0] == "lm_progress" and events[-1][0] == "checkpoint"


def test_a_cancel_that_arrives_before_the_job_pauses_it_at_once():
    lm = TinyLM()
    lm.controls.cancel("early")
    result, events = _run(lm, job_id="early")
    assert result == {"status": "paused"} and lm.calls == []


@pytest.mark.parametrize("score, music, outcome, warning", [
    ("X:1\nK:C\nCDEF|GA", True, "bars", "The score was not closed; complete bars were kept"),
    ("X:1\nK:C\nCDEF", True, "no-score-music", "The score has no complete bar"),
    ("X:1\nK:C\nCDEF", False, "fails", "The score has no complete bar"),
], ids=["unclosed-keeps-bars", "no-bar-music-without-score", "no-bar-no-music-fails"])
def test_unclosed_score(score, music, outcome, warning):
    lm = TinyLM(script={"abc": [score], "music": [music_ids([1])]})
    result, events = _run(lm, abc=True, music=music)
    assert _kinds(events, "warning") == [{"message": warning}]
    if outcome == "fails":
        assert str(result) == "The score has no playable bar"
        return
    state = _last_state(events)
    prompt = lm.decode(state["prefix"])
    if outcome == "bars":
        assert _kinds(events, "abc_final") == [{"text": "X:1\nK:C\nCDEF|"}]
        assert state["abc"] == "X:1\nK:C\nCDEF|\n"
        assert prompt.endswith("\n<abc>\nX:1\nK:C\nCDEF|\n</abc>\n\n")
    else:
        assert "use_abc: false" in prompt and "<abc>" not in prompt and "abc" not in state


def test_the_score_text_ends_before_its_closing_marker():
    lm = TinyLM(script={"abc": ["X:1\nK:C\nCDEF|\n</abc>"], "music": [music_ids([1])]})
    result, events = _run(lm, abc=True)
    texts = [fields["text"] for fields in _kinds(events, "delta") if fields.get("stage") == "abc"]
    assert result["status"] == "complete" and texts
    assert texts[-1] == "X:1\nK:C\nCDEF|\n" and not any("</abc>" in text for text in texts)
    assert _last_state(events)["abc"] == "X:1\nK:C\nCDEF|\n"


def test_a_cover_score_is_never_sampled():
    lm = TinyLM(script={"music": [music_ids([1])]})
    result, events = _run(lm, score="X:1\nK:G\nGABc|d2|")
    assert "abc" not in [call["stage"] for call in lm.calls]
    kinds = [kind for kind, _ in events if kind not in ("delta", "lm_progress")]
    at = kinds.index("metadata")
    assert kinds[at + 1:at + 3] == ["abc_prefix", "stage_end"]
    assert [end for end in _kinds(events, "stage_end") if end["stage"] == "abc"] == [{"stage": "abc", "reason": "given", "seconds": 0.0, "tokens": 0,
                                               "paused_seconds": 0.0}]
    assert lm.decode(_last_state(events)["prefix"]).endswith("\n<abc>\nX:1\nK:G\nGABc|d2|\n\n</abc>\n\n")


def test_a_score_retake_resumes_from_exactly_the_kept_bars():
    lm = TinyLM(script={"abc": ["GA|\n</abc>"], "music": [music_ids([1])]})
    # "|C" is one token: the kept text ends inside it
    ids = lm.encode("X:1\nK:C\nCD|CD|")
    state = {"stage": "abc", "prefix": lm.encode("prompt"), "ids": ids, "music_tokens": [], "abc_cut": "X:1\nK:C\nCD|",
             "plan": PLAN, "condition": {}}
    result, events = _run(lm, state=state, abc=True)
    assert _kinds(events, "abc_prefix") == [{"text": "X:1\nK:C\nCD|"}]
    assert lm.calls[0]["stage"] == "abc" and lm.calls[0]["ids"] == len(lm.encode("X:1\nK:C\nCD")) + 1
    assert _last_state(events)["abc"] == "X:1\nK:C\nCD|GA|\n"
    assert "abc_cut" not in _last_state(events)


class _Miscounting(TinyLM):
    def decode_rows(self, requests):
        return super().decode_rows(requests)[:1]


@pytest.mark.parametrize("runtime, expected", [
    (TinyLM(fail="doomed"), ["complete", "tiny language model failed on doomed"]),
    (_Miscounting(), ["Batch decoder returned 1 results for 2 requests"] * 2),
], ids=["one-job-fails", "short-batch"])
def test_run_group(runtime, expected):
    options = [validate_options({"caption": caption, "seed": SEED, "abc": False, "duration": 2})
               for caption in ("fine", "doomed")]
    events = []
    runtime.run_group([{"options": option, "state": None, "cancel": "/x", "job_id": f"j{i}"}
                       for i, option in enumerate(options)], lambda kind, **fields: events.append((kind, fields)))
    ends = {fields["job"]: fields.get("status") or fields.get("message")
            for kind, fields in events if kind in ("result", "error")}
    assert [ends[0], ends[1]] == expected
    assert all("job" in fields for _, fields in events)


def test_a_group_needs_one_sampling():
    jobs = [{"options": validate_options({"caption": "x", "seed": 1, **values})}
            for values in ({}, {"sampling.music.top_k": 5})]
    with pytest.raises(ValueError, match="^Jobs decoded together need the same sampling$"):
        TinyLM().run_group(jobs, lambda kind, **fields: None)


# --- the language-model process ---------------------------------------------


def _read(process):
    line = process.stdout.readline()
    assert line, "the language-model process ended early"
    return json.loads(line)


def _read_until(process, kind):
    messages = []
    while True:
        message = _read(process)
        messages.append(message)
        if message.get("event") in (kind, "error") and (kind != "result" or message.get("event") != "error"):
            return messages


def test_language_model_process(worker_root):
    command = [sys.executable, str(worker_root / "tests" / "tiny" / "lm.py"), json.dumps({})]
    process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               text=True, encoding="utf-8")
    try:
        start = _read_until(process, "ready")
        assert [m.get("status") for m in start[:-1]] == ["loading", "loaded"]
        assert start[0]["name"] == "Language model (including optional drafter)"
        ready = start[-1]
        assert {key: ready[key] for key in ("worker", "backend", "weight_precision", "loop_depth", "max_batch")} == {
            "worker": "lm", "backend": "tiny", "weight_precision": "BF16", "loop_depth": 2, "max_batch": 1}

        options = validate_options({"caption": "a song", "seed": 3, "abc": False, "duration": 1})

        def send(message):
            process.stdin.write(json.dumps(message) + "\n")
            process.stdin.flush()

        send({"control": "cancel", "job_id": "first"})
        send({"options": options, "state": None, "cancel": "/x/cancel", "job_id": "first"})
        first = _read_until(process, "result")
        assert first[-1] == {"event": "result", "status": "paused"}

        send({"control": "bogus"})
        assert _read(process) == {"event": "error", "message": "Unknown control message: bogus"}

        send({"options": options, "state": None, "cancel": "/x/cancel", "job_id": "second", "_warmup": True})
        second = _read_until(process, "result")
        assert second[0] == {"event": "model_warmup", "component": "lm", "status": "warming", "seconds": 0.0}
        assert second[-2]["event"] == "model_warmup" and second[-2]["status"] == "warmed"
        assert second[-1] == {"event": "result", "status": "complete", "music_frames": 25}
        plan_deltas = [m for m in second if m.get("event") == "delta" and m["stage"] == "plan"]
        assert plan_deltas and all("text" not in m for m in plan_deltas)
        assert any(m.get("metadata", {}).get("bpm") == 100 for m in plan_deltas)
        process.stdin.close()
        assert process.wait(timeout=30) == 0
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


class _FileWatched(TinyLM):
    cancel_file_watched = True


def test_a_file_watched_cancel_writes_the_cancel_file_and_a_stale_one_is_removed(tmp_path):
    cancel = tmp_path / "cancel"
    cancel.touch()
    lm = _FileWatched()

    def codes(state, seed):
        assert not cancel.exists()
        yield from music_ids([1, 2])
        lm.controls.cancel("job")
        yield from music_ids([3])

    lm.script = {"music": [codes]}
    options = validate_options({"caption": "a song", "seed": SEED, "abc": False, "duration": 4})
    result = lm.run({"options": options, "state": None, "cancel": str(cancel), "job_id": "job"},
                    lambda kind, **fields: None)
    assert result == {"status": "paused"} and cancel.exists()
