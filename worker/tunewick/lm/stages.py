"""The product language model's stages: plan, optional score, music tokens.

`LMStages` drives the stages for every language-model runtime. It builds
each stage's prompt, resumes a stage exactly from a saved token cursor,
enforces the plan values the user gave, restarts a malformed plan, guards
the music stage against a sampler stuck on one token, and reports every
step as an event. A runtime subclasses it, loads the model and implements
`sample` (and `decode_rows` when it decodes a group's jobs in batches).

Beside it: `controls` (the process's hold and the jobs' cancels),
`repeat_guard` (the music stage's stuck-sampler guard) and `row_group`
(where a group's jobs meet to decode in batches). The resident
language-model process that runs a runtime is `lm.process`.

Threading: a job runs on one thread; a group runs one thread per job, and
`rows` and `paused_seconds` are per thread. Controls arrive on the reader
thread of the process and take effect while a job runs.
"""

import copy
import re
import threading
import time
from dataclasses import asdict
from pathlib import Path

from ..host import logging_setup
from ..options import sampling_defaults
from .abc import completed_abc_prefix
from .conditions import Condition
from .controls import Cancel, Controls, Paused
from .contract import (
    MAX_DURATION_SECONDS, THINK_CLOSE, THINK_OPEN, automatic_code_generation_budget, build_chat_prompt,
    code_generation_budget, cot_retry_seed, cot_stop_token_ids, extract_cot, inferred_duration_seconds,
    parse_cot_metadata, plan_language_text, prepare_user_prompt, replace_cot_caption, replace_cot_duration,
    stop_token_ids, validate_music_tokenizer,
)
from .repeat_guard import RepeatGuard, repeat_limit
from .row_group import RowGroup

log = logging_setup.logger

ABC_OPEN = "<abc>"
ABC_CLOSE = "</abc>"
STOPS = {"plan": THINK_CLOSE, "abc": ABC_CLOSE, "music": None}
PLAN_FIELDS = ("bpm", "caption", "duration", "keyscale", "language", "timesignature")
PLAN_TOKEN_LIMIT = 1024
ABC_TOKEN_LIMIT = 8192
REPEAT_RECOVERIES = 3
PLAN_ATTEMPTS = 5
PROGRESS_INTERVAL_SECONDS = 0.5

_PLAN_LINE = re.compile(r"^([A-Za-z_][A-Za-z0-9_]*):(.*)$")
_FIELD_START = re.compile(r"^[a-z][a-z0-9_]*:", re.MULTILINE)


def given_plan_prefix(plan, given):
    """The plan cut at the first given field it lacks or writes differently, with that field as given.

    None when every given field reads as given.
    """
    fields = {}
    # a field written twice reads as its last line (as the YAML reader keeps it)
    last = {}
    offset = 0
    for line in plan.splitlines(keepends=True):
        match = _PLAN_LINE.match(line.rstrip("\r\n"))
        if match:
            fields.setdefault(match.group(1), (offset, match.group(2).strip()))
            last[match.group(1)] = (offset, match.group(2).strip())
        offset += len(line)
    for position, name in enumerate(PLAN_FIELDS):
        if name not in given:
            continue
        value = str(given[name])
        if name in last:
            if last[name][1] == value:
                continue
            cut = last[name][0]
        else:
            later = [fields[other][0] for other in PLAN_FIELDS[position + 1:] if other in fields]
            if later:
                cut = min(later)
            else:
                closing = plan.find(THINK_CLOSE)
                cut = len(plan) if closing < 0 else closing
        return plan[:cut] + f"{name}: {value}\n"
    return None


def completed_metadata(text):
    """The plan fields that are complete so far, for a live preview."""
    if text.startswith(THINK_OPEN):
        text = text[len(THINK_OPEN):]
    starts = [match.start() for match in _FIELD_START.finditer(text)]
    if len(starts) < 2:
        return {}
    try:
        return parse_cot_metadata(text[:starts[-1]])
    except (ValueError, TypeError):
        return {}


def _number_text(value):
    """A plan value as the plan writes it: whole numbers without a fraction."""
    if isinstance(value, float) and value.is_integer():
        return str(int(value))
    return str(value)


class LMStages:
    """Stage driver shared by every language-model runtime."""

    max_batch = 1
    concurrent_rows = False
    cancel_file_watched = False
    tokenizer = None
    first = None
    last = None
    think_id = None
    weight_precision = None
    loop_depth = None

    def take_tokenizer(self, tokenizer):
        """Keeps the checkpoint's tokenizer and the ids the stages read from it; refuses a tokenizer
        without the music-token range or a one-token </think>."""
        self.tokenizer = tokenizer
        self.first, self.last = validate_music_tokenizer(tokenizer)
        self.think_id = tokenizer.convert_tokens_to_ids(THINK_CLOSE)
        self.text_limit = tokenizer.convert_tokens_to_ids("<|endoftext|>")
        self.stops = stop_token_ids(tokenizer)
        self.cot_stops = cot_stop_token_ids(tokenizer)

    # per-thread and lazily made values, so that a runtime need not call this __init__

    def _thread_state(self):
        local = self.__dict__.get("_thread_local")
        if local is None:
            local = self.__dict__.setdefault("_thread_local", threading.local())
        return local

    @property
    def rows(self):
        return getattr(self._thread_state(), "rows", None)

    @rows.setter
    def rows(self, value):
        self._thread_state().rows = value

    @property
    def paused_seconds(self):
        return getattr(self._thread_state(), "paused_seconds", 0.0)

    @paused_seconds.setter
    def paused_seconds(self, value):
        self._thread_state().paused_seconds = value

    @property
    def sampling(self):
        value = self.__dict__.get("_sampling")
        if value is None:
            value = self.__dict__.setdefault("_sampling", sampling_defaults())
        return value

    @sampling.setter
    def sampling(self, value):
        self.__dict__["_sampling"] = value

    @property
    def controls(self):
        value = self.__dict__.get("_controls")
        if value is None:
            value = self.__dict__.setdefault("_controls", Controls())
        return value

    # what a runtime implements

    def sample(self, state, seed, limit, cancel, emit):
        raise NotImplementedError

    def decode_rows(self, requests):
        raise NotImplementedError

    def close(self):
        pass

    # what the driver offers runtimes

    def encode(self, text):
        return list(self.tokenizer.encode(text, add_special_tokens=False))

    def decode(self, ids):
        return self.tokenizer.decode(list(ids), skip_special_tokens=False)

    def hold_point(self, cancel):
        """Wait while the process holds decoding; the time counts as paused."""
        self.paused_seconds += self.controls.wait_released(cancel)

    def _sample(self, state, seed, limit, cancel, emit):
        rows = self.rows
        if rows is None:
            return self.sample(state, seed, limit, cancel, emit)
        stage = state["stage"]
        return rows.decode({"stage": stage, "sampling": self.sampling[stage], "state": state, "seed": seed,
                            "limit": limit, "cancel": cancel, "emit": emit})

    # jobs

    def run(self, job, emit):
        path = job.get("cancel")
        key = job.get("job_id") or path
        if self.cancel_file_watched and path:
            # a cancel left by an earlier job must not stop this one
            Path(path).unlink(missing_ok=True)
        cancel = Cancel(path, self.cancel_file_watched)
        self.controls.register(key, cancel)
        try:
            return self.run_stages(job, cancel, emit)
        finally:
            self.controls.release(key, cancel)

    def run_stages(self, job, cancel, emit):
        return _StageRun(self, job, cancel, emit).run()

    def run_group(self, jobs, emit):
        samplings = [(job.get("options") or {}).get("sampling") or sampling_defaults() for job in jobs]
        if any(sampling != samplings[0] for sampling in samplings):
            raise ValueError("Jobs decoded together need the same sampling")
        self.sampling = samplings[0]
        lock = threading.Lock()
        rows = None if self.concurrent_rows else RowGroup(len(jobs))

        def run_one(index, job):
            def job_emit(kind, **fields):
                with lock:
                    emit(kind, job=index, **fields)

            self.rows = rows
            try:
                job_emit("result", **self.run(job, job_emit))
            except Exception as error:
                job_emit("error", message=str(error))
            finally:
                self.rows = None
                if rows is not None:
                    rows.finish()

        threads = [threading.Thread(target=run_one, args=(index, job), name=f"lm-job-{index}", daemon=True)
                   for index, job in enumerate(jobs)]
        for thread in threads:
            thread.start()
        if rows is not None:
            while True:
                batch = rows.next_batch()
                if batch is None:
                    break
                try:
                    results = list(self.decode_rows([slot.request for slot in batch]))
                    if len(results) != len(batch):
                        raise RuntimeError(f"Batch decoder returned {len(results)} results for {len(batch)} requests")
                except Exception as error:
                    rows.deliver(batch, [error] * len(batch))
                    continue
                rows.deliver(batch, [RuntimeError("Missing batch decode result") if result is None else result
                                     for result in results])
        for thread in threads:
            thread.join()


def _reference(use_abc):
    return "\n\n# Reference\nnone\nuse_abc: " + ("true" if use_abc else "false")


class _StageRun:
    """One job's pass through its stages."""

    def __init__(self, lm, job, cancel, emit):
        self.lm = lm
        self.cancel = cancel
        self.out = emit
        options = job["options"]
        self.options = options
        self.sampling = options.get("sampling") or sampling_defaults()
        lm.sampling = self.sampling
        self.seed = int(options["seed"])
        self.abc = bool(options.get("abc", True))
        self.music = bool(options.get("music", True))
        self.profile = bool(options.get("profile_timing"))
        caption = options["caption"]
        self.lyrics = options.get("lyrics") or ""
        self.plan_chat = build_chat_prompt(prepare_user_prompt(caption, self.lyrics) + _reference(self.abc))
        self.plan_caption = options.get("plan_caption")
        later = self.plan_caption if options.get("plan_caption_prompt") else caption
        self.later_user = prepare_user_prompt(later, self.lyrics)
        self.later_chat = build_chat_prompt(self.later_user + _reference(self.abc))
        state = copy.deepcopy(job.get("state"))
        if not state:
            state = {"stage": "plan", "prefix": lm.encode(self.plan_chat), "ids": [], "music_tokens": []}
        self.state = state
        self.maximum = options.get("max_duration") or MAX_DURATION_SECONDS
        self.duration = options.get("duration")
        state["music_limit"] = code_generation_budget(self.duration if self.duration else self.maximum)
        state["music_id_range"] = [lm.first, lm.last]
        self.given = self._given_values()
        self.corrections = 0
        self.preview = {}
        self.sampling_stage = None

    def _given_values(self):
        options = self.options
        given = {}
        if options.get("bpm") is not None:
            given["bpm"] = _number_text(options["bpm"])
        for name in ("keyscale", "timesignature"):
            if options.get(name) is not None:
                given[name] = str(options[name])
        if options.get("language"):
            given["language"] = plan_language_text(options["language"])
        if self.duration is not None:
            given["duration"] = f"{min(self.duration, self.maximum):.15g}"
        return given

    # events

    def checkpoint(self):
        self.out("checkpoint", state=copy.deepcopy(self.state))

    def _progress(self, stage):
        self.out("lm_progress", stage=stage, tokens=self.tokens, seconds=round(time.monotonic() - self.started, 3))
        self.progress_at = time.monotonic()

    def _stage_emit(self, stage, guard):
        def emit(kind, **fields):
            if kind != "delta":
                self.out(kind, **fields)
                return
            self.tokens += len(fields.get("ids") or [])
            if self.first_output_at is None:
                self.first_output_at = time.monotonic()
                self.first_output_tokens = self.tokens
            if stage == "plan":
                text = fields.pop("text", None)
                if text is not None and text.count("\n") != self.plan_lines:
                    self.plan_lines = text.count("\n")
                    preview = completed_metadata(text)
                    if preview != self.preview:
                        self.preview = preview
                        fields["metadata"] = preview
            if stage == "abc" and ABC_CLOSE in (fields.get("text") or ""):
                # The marker ends the stage; the score shown and exported is the ABC before it.
                fields["text"] = fields["text"][:fields["text"].index(ABC_CLOSE)]
            if guard is not None:
                guard.delta(fields)
            else:
                self.out("delta", **fields)
            if time.monotonic() - self.progress_at >= PROGRESS_INTERVAL_SECONDS:
                self._progress(stage)

        return emit

    def _stage_end(self, stage, reason):
        ended = time.monotonic()
        fields = {"stage": stage, "reason": reason, "seconds": round(ended - self.started, 3),
                  "tokens": self.tokens, "paused_seconds": round(self.lm.paused_seconds, 3)}
        if self.profile:
            fields.update(started_at=self.started, ended_at=ended, first_output_at=self.first_output_at,
                          first_output_tokens=self.first_output_tokens)
        self.out("stage_end", **fields)

    # stages

    def run(self):
        self._resume_score_cut()
        self.checkpoint()
        try:
            while True:
                if self.cancel.exists():
                    raise Paused()
                stage = self.state["stage"]
                if stage == "plan" and not self.state["ids"] and "bpm" in self.given:
                    # the tempo is the plan's first field
                    self.state["ids"] = self.lm.encode(f"{THINK_OPEN}\nbpm: {self.given['bpm']}\n")
                    self.checkpoint()
                outcome = self._sample_stage(stage)
                if outcome is None:
                    continue
                reason, stop = outcome
                self._stage_end(stage, reason)
                done = {"plan": self._plan_done, "abc": self._abc_done, "music": self._music_done}[stage](stop)
                if done:
                    break
        except Paused:
            if self.sampling_stage is not None:
                self._progress(self.sampling_stage)
            self.checkpoint()
            return {"status": "paused"}
        self.state["lm_complete"] = True
        self.checkpoint()
        return {"status": "complete", "music_frames": len(self.state["music_tokens"])}

    def _sample_stage(self, stage):
        """(finish reason, stop) of one sampling round, or None after a stalled music run."""
        state = self.state
        self.tokens = 0
        self.started = time.monotonic()
        self.first_output_at = None
        self.first_output_tokens = None
        self.plan_lines = -1
        self.lm.paused_seconds = 0.0
        self._progress(stage)
        limit = {"plan": PLAN_TOKEN_LIMIT, "abc": ABC_TOKEN_LIMIT}.get(stage, state["music_limit"])
        guard = None
        cancel = self.cancel
        if stage == "music":
            guard = RepeatGuard(repeat_limit(self.sampling["music"]), len(state["ids"]), self.out, self.cancel,
                                self.lm.first, self.lm.last)
            cancel = guard
        if stage == "plan":
            seed = cot_retry_seed(self.seed, state.get("attempt", 0))
        elif stage == "abc":
            seed = self.seed
        else:
            seed = self.seed + 1 + state.get("repeat_recoveries", 0)
        self.sampling_stage = stage
        try:
            result = self.lm._sample(state, seed, limit, cancel, self._stage_emit(stage, guard))
        except Paused:
            if guard is None:
                raise
            if not guard.tripped:
                guard.flush()
                raise
            run = guard.rewind(state)
            if self.cancel.exists():
                raise
            result = None
        else:
            run = guard.rewind(state) if guard is not None and guard.tripped else None
        self.sampling_stage = None
        if guard is not None and guard.tripped:
            self._stall(run)
            return None
        if guard is not None:
            # a run the stage ended on is music like any other
            guard.flush()
        return result

    def _stall(self, run):
        token, length = run
        message = (f"The language model wrote token {token} {length} times in a row "
                   f"after {len(self.state['ids'])} music-stage tokens")
        log.warning(message)
        recoveries = self.state.get("repeat_recoveries", 0)
        if recoveries >= REPEAT_RECOVERIES:
            raise RuntimeError(
                f"{message}, {recoveries + 1} times in this song. Restarting the music stage did not help; "
                "try the staged mode (tunewick service start --staged) or another language model precision")
        self.state["repeat_recoveries"] = recoveries + 1
        self.out("warning", message=message + "; the music stage goes on from before that run")
        self.checkpoint()

    def _resume_score_cut(self):
        """A score retake resumes from exactly the kept text."""
        state = self.state
        cut = state.pop("abc_cut", None)
        if cut is None:
            return
        ids = list(state.get("ids") or [])
        low, high = 0, len(ids)
        while low < high:
            middle = (low + high + 1) // 2
            if cut.startswith(self.lm.decode(ids[:middle])):
                low = middle
            else:
                high = middle - 1
        kept = ids[:low]
        text = self.lm.decode(kept)
        if text != cut:
            # a token can span a bar line and the next note
            kept = kept + self.lm.encode(cut[len(text):])
        if self.lm.decode(kept) != cut:
            kept = self.lm.encode(cut)
        if self.lm.decode(kept) != cut:
            raise ValueError("The selected bars cannot be tokenized without loss")
        state["ids"] = kept
        self.out("abc_prefix", text=self.lm.decode(kept))

    def _restart_plan(self, error):
        state = self.state
        attempt = state.get("attempt", 0) + 1
        state["attempt"] = attempt
        if attempt >= PLAN_ATTEMPTS:
            raise error
        log.warning("the plan is malformed ({}); writing it again", error)
        self.corrections = 0
        state["ids"] = []
        if self.preview:
            self.preview = {}
            self.out("metadata_preview", metadata={})
        self.checkpoint()
        self.out("retry", stage="plan", attempt=attempt)

    def _plan_done(self, stop):
        lm, state = self.lm, self.state
        ids = state["ids"]
        if stop == lm.think_id and (not ids or ids[-1] != lm.think_id):
            ids.append(lm.think_id)
        try:
            plan, closed = extract_cot(lm.decode(ids))
            if not closed:
                raise ValueError("The language model did not close the plan")
            corrected = given_plan_prefix(plan, self.given)
            if corrected is not None:
                self.corrections += 1
                if self.corrections > len(self.given):
                    raise ValueError("The model did not retain the requested plan fields")
                state["ids"] = lm.encode(corrected)
                self.checkpoint()
                return False
            if self.plan_caption:
                plan = replace_cot_caption(plan, self.plan_caption)
            fields = parse_cot_metadata(plan)
            if self.duration is not None:
                duration = inferred_duration_seconds(fields, 1)
            else:
                _, duration = automatic_code_generation_budget(fields)
            duration = min(duration, self.maximum)
            if duration != inferred_duration_seconds(fields, 1):
                plan = replace_cot_duration(plan, duration, 1)
                fields = parse_cot_metadata(plan)
        except (ValueError, TypeError) as error:
            self._restart_plan(error)
            return False
        if self.plan_caption:
            source = "given"
        elif "caption" in fields:
            source = "cot"
        else:
            source = "user_input"
        condition = asdict(Condition(
            caption=fields.get("caption") or self.options["caption"], lyrics=self.lyrics, duration_seconds=duration,
            bpm=fields.get("bpm"), timesignature=fields.get("timesignature"), keyscale=fields.get("keyscale"),
            vocal_language=fields.get("language"), caption_source=source))
        state["plan"] = plan
        state["metadata"] = fields
        state["condition"] = condition
        self.out("metadata", metadata=fields, condition=condition)
        if not self.abc and not self.music:
            return True
        score_prompt = self.later_chat + plan + f"\n{ABC_OPEN}\n"
        score = self.options.get("score")
        if score:
            # a cover: the given score stands where the model would write its own
            state["abc"] = score + "\n"
            state["abc_prompt_ids"] = lm.encode(score_prompt)
            state["abc_tokens"] = lm.encode(score + f"\n{ABC_CLOSE}")
            self.out("abc_prefix", text=score)
            self.out("stage_end", stage="abc", reason="given", seconds=0.0, tokens=0, paused_seconds=0.0)
            if not self.music:
                return True
            self._next_stage("music", score_prompt + score + f"\n{ABC_CLOSE}" + "\n\n")
        elif self.abc:
            self._next_stage("abc", score_prompt)
        else:
            self._next_stage("music", self.later_chat + plan + "\n\n")
        return False

    def _next_stage(self, stage, prompt):
        self.state.update(stage=stage, prefix=self.lm.encode(prompt), ids=[])
        self.checkpoint()

    def _abc_done(self, stop):
        lm, state = self.lm, self.state
        text = lm.decode(state["ids"])
        if stop == ABC_CLOSE:
            if ABC_CLOSE not in text:
                state["ids"] = state["ids"] + lm.encode(ABC_CLOSE)
                text = lm.decode(state["ids"])
            end = text.index(ABC_CLOSE) + len(ABC_CLOSE)
            if end < len(text):
                text = text[:end]
                state["ids"] = lm.encode(text)
        if not text.endswith(ABC_CLOSE):
            bars = completed_abc_prefix(text)
            self.out("warning", message="The score was not closed; complete bars were kept" if bars
                     else "The score has no complete bar")
            if not bars:
                if not self.music:
                    raise RuntimeError("The score has no playable bar")
                chat = build_chat_prompt(self.later_user + _reference(False))
                self._next_stage("music", chat + state["plan"] + "\n\n")
                return False
            text = bars + f"\n{ABC_CLOSE}"
            state["ids"] = lm.encode(text)
            self.out("abc_final", text=bars)
        state["abc"] = text[:-len(ABC_CLOSE)]
        state["abc_prompt_ids"] = list(state["prefix"])
        state["abc_tokens"] = list(state["ids"])
        if not self.music:
            return True
        self._next_stage("music", self.later_chat + state["plan"] + f"\n{ABC_OPEN}\n" + text + "\n\n")
        return False

    def _music_done(self, stop):
        if not self.state["music_tokens"]:
            raise RuntimeError("The language model emitted no music tokens")
        return True
