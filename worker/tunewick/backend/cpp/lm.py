"""The language-model process of the native back end: every stage sampled by `tunewick-lm`.

Run as `python -m tunewick.backend.cpp.lm --model <GGUF> --checkpoint
<folder> [--drafter <GGUF>] [--draft-text N] [--draft-music N]`. It speaks
the worker's language-model stage protocol (`lm.process.serve`) and holds
no weights itself: `TunewickBrevixLoopLM` sends each stage to the resident
program as one `sample` exchange and turns its token lines into the stage
driver's deltas. The checkpoint folder is read only for its loop
configuration, which the program must acknowledge.

The program watches two files: the job's cancel file (it then ends with
"end paused") and the halt file beside it, which this runtime creates to end
a text stage as soon as its closing marker has been written, and to stop a
stage whose cancel object reports a cancel the program cannot see (the
music stage's repeat guard).

Threading: jobs run one at a time on `serve`'s main thread, the only user
of the program pipe; a cancel arrives on the reader thread, which creates
the cancel file.
"""

import argparse
import sys
from pathlib import Path

from .. import DRAFT_MUSIC, DRAFT_TEXT, draft_length
from ...host.logging_setup import get_logger
from ...lm.contract import stop_token_ids, validate_music_tokenizer
from ...lm.loop_config import loop_depth, ortho_epsilon
from ...lm.stages import STOPS, LMStages, Paused
from . import lora
from .engine import LM_PROGRAM, Program, ProgramError, Tokenizer, protocol_path

log = get_logger("lm/cpp")

BACKEND = "cpp"
CONTEXT = 24576
HALT_SUFFIX = ".halt"
LOOP_CHECKED = "loop-checked"
NO_RANGE = (-1, -1)
OLD_PACKAGE = "Update the tunewick-cpp package to load this checkpoint."


def _number(value):
    """A sampling value as a command word: integers without a point, other numbers in their shortest exact form."""
    if isinstance(value, bool):
        raise ValueError(f"Not a sampling number: {value}")
    if isinstance(value, int) or float(value).is_integer():
        return str(int(value))
    return repr(float(value))


def halt_file(cancel_file):
    cancel_file = Path(cancel_file)
    return cancel_file.with_name(cancel_file.name + HALT_SUFFIX)


class TunewickBrevixLoopLM(LMStages):
    """The stage runtime whose every stage is one `sample` exchange with the resident `tunewick-lm`."""

    max_batch = 1
    cancel_file_watched = True

    def __init__(self, model, drafter=None, draft_text=DRAFT_TEXT, draft_music=DRAFT_MUSIC, checkpoint=None):
        self.loop_depth = loop_depth()
        self.draft = {"plan": draft_text, "abc": draft_text, "music": draft_music}
        command = [LM_PROGRAM, "--model", model, "--context", CONTEXT]
        if drafter and any(self.draft.values()):
            command += ["--drafter", drafter]
        epsilon = None
        if checkpoint is not None:
            epsilon = ortho_epsilon(Path(checkpoint) / "loop")
            command += ["--expect-ortho-eps", repr(float(epsilon)) if epsilon is not None else "0.0"]
        self.program = lora.start(Program, command, model)
        self.cancel_file = None
        try:
            self._take_ready(epsilon)
            self.tokenizer = Tokenizer(self.program)
            self.first, self.last = validate_music_tokenizer(self.tokenizer)
            self.think_id = self.tokenizer.convert_tokens_to_ids(STOPS["plan"])
            self.stops = sorted(stop_token_ids(self.tokenizer))
            self.text_limit = self.tokenizer.eos_token_id
        except BaseException:
            self.program.close()
            raise
        log.info("language model ready on {}: {}, loop depth {}", LM_PROGRAM, self.weight_precision, self.loop_depth)

    def _take_ready(self, epsilon):
        ready = self.program.ready
        checked = len(ready) > 1 and ready[-1] == LOOP_CHECKED
        if epsilon is not None and not checked:
            # an older program ignores the option and could not run the orthogonal projection
            raise RuntimeError(OLD_PACKAGE)
        self.weight_precision = " ".join(ready[2:-1] if checked else ready[2:])

    # one stage

    def run_stages(self, job, cancel, emit):
        self.cancel_file = cancel.path
        return super().run_stages(job, cancel, emit)

    def _ranges(self, stage):
        """(allowed ids, blocked ids, stop ids) of a stage."""
        if stage == "music":
            return (self.first, self.last), NO_RANGE, list(self.stops)
        if stage == "plan":
            # no music token belongs in the plan
            return NO_RANGE, (self.first, self.last), sorted(set(self.stops) | {self.think_id})
        # no end-of-text, special or music token in the score
        return NO_RANGE, (self.text_limit, self.last), list(self.stops)

    def _command(self, stage, seed, remaining, previous, ids, halt):
        allowed, blocked, stops = self._ranges(stage)
        recipe = self.sampling[stage]
        words = ["sample", str(int(seed)), str(remaining)]
        words += [_number(recipe[key]) for key in ("temperature", "top_k", "top_p", "penalty", "window")]
        words += [str(len(previous)), *map(str, allowed), *map(str, blocked)]
        words += [protocol_path(self.cancel_file), protocol_path(halt), str(int(self.draft[stage])), str(len(stops))]
        words += map(str, stops)
        return " ".join(words) + "\n" + " ".join(["ids", str(len(ids)), *map(str, ids)]) + "\n"

    def sample(self, state, seed, limit, cancel, emit):
        stage = state["stage"]
        previous = state["ids"]
        marker = STOPS[stage]
        written = b""
        if previous:
            # a stage that resumes, possibly after a pause just after its last token
            if stage == "music":
                if previous[-1] in self.stops:
                    return "stop", previous[-1]
            else:
                # tokenizing and sampling share the pipe: the text is read before the sample command goes out
                text = self.decode(previous)
                if marker in text:
                    return "stop", self._marker_stop(stage)
                written = text.encode("utf-8")
        ids = list(state["prefix"]) + list(previous)
        remaining = min(limit - len(previous), CONTEXT - len(ids))
        if remaining <= 0:
            return "length", None
        if self.cancel_file is None:
            raise ValueError("The C++ language model needs the job's cancel file")
        halt = halt_file(self.cancel_file)
        halt.unlink(missing_ok=True)
        self.program.send(self._command(stage, seed, remaining, previous, ids, halt))
        try:
            end, finished = self._read_tokens(state, stage, marker, written, halt, cancel, emit)
        finally:
            halt.unlink(missing_ok=True)
        if end[1:2] == ["paused"] or (not finished and cancel.exists()):
            raise Paused()
        if finished or (stage == "plan" and end[1:2] == ["stop"] and end[2:3] == [str(self.think_id)]):
            return "stop", self._marker_stop(stage)
        if end[1:2] == ["stop"] and len(end) > 2:
            return "stop", int(end[2])
        return "length", None

    def _marker_stop(self, stage):
        return self.think_id if stage == "plan" else STOPS[stage]

    def _read_tokens(self, state, stage, marker, written, halt, cancel, emit):
        """Token lines up to the end line; (end words, whether the stage's marker finished it)."""
        finished = False
        halted = False
        while True:
            words = self.program.line().split()
            if not words:
                raise ProgramError("The C++ program failed on: sample")
            if words[0] == "end":
                return words, finished
            if finished:
                # sampled before the program noticed the halt file
                continue
            if len(words) < 2 or not words[1].isdigit():
                raise ProgramError("The C++ program failed on: sample")
            token = int(words[1])
            state["ids"].append(token)
            if stage == "music":
                codes = [token - self.first] if self.first <= token <= self.last else []
                state["music_tokens"].extend(codes)
                emit("delta", stage=stage, ids=[token], music_tokens=codes)
            else:
                if len(words) > 2:
                    written += bytes.fromhex(words[2])
                text = written.decode("utf-8", errors="replace")
                if marker in text:
                    text = text[:text.index(marker) + len(marker)]
                    finished = True
                shown = text[:-len(STOPS["abc"])] if stage == "abc" and finished else text
                emit("delta", stage=stage, ids=[token], text=shown)
            if (finished or cancel.exists()) and not halted:
                # The program stops at its next token. The music stage's repeat guard
                # cancels without a file the program would see; either cancel pauses the
                # stage whatever end line the program writes.
                halt.touch()
                halted = True

    def close(self):
        self.program.close()


def _arguments(argv):
    parser = argparse.ArgumentParser(prog="python -m tunewick.backend.cpp.lm", description=__doc__.splitlines()[0])
    parser.add_argument("--model", required=True, help="the looped language model, converted to GGUF")
    parser.add_argument("--checkpoint", required=True, help="the released language-model folder (its loop/)")
    parser.add_argument("--drafter", help="the draft model, converted to GGUF")
    parser.add_argument("--draft-text", type=draft_length, default=DRAFT_TEXT,
                        help="draft proposals per round in the plan and the score")
    parser.add_argument("--draft-music", type=draft_length, default=DRAFT_MUSIC,
                        help="draft proposals per round in the music tokens")
    return parser.parse_args(argv)


def main(argv=None):
    args = _arguments(argv)
    from ...lm.process import serve

    return serve(lambda: TunewickBrevixLoopLM(args.model, args.drafter, args.draft_text, args.draft_music,
                                              args.checkpoint), args.checkpoint, BACKEND)


if __name__ == "__main__":
    sys.exit(main())
