"""Language-model runtimes for the tests.

`TinyLM` writes its plan and score from templates (or from a script the test
gives) and samples its music tokens with a tiny seeded PyTorch model that
honours the stage's temperature, top-k, top-p and window penalty. Run as a
program it is a resident language-model process: `lm.py '<json config>'`.
"""

import json
import os
import re
import sys
import time
from pathlib import Path

if __name__ == "__main__":
    _TESTS = Path(__file__).resolve().parents[1]
    sys.path[:0] = [str(_TESTS.parent), str(_TESTS)]

from tunewick.lm.contract import MUSIC_TOKEN_VOCAB, stop_token_ids, validate_music_tokenizer  # noqa: E402
from tunewick.lm.process import serve  # noqa: E402
from tunewick.lm.stages import LMStages, Paused  # noqa: E402
from tiny.tokenizer import MUSIC_FIRST, TinyTokenizer  # noqa: E402

PLAN = ("<think>\nbpm: 100\ncaption: a tiny song\nduration: 40\nkeyscale: C major\nlanguage: en\n"
        "timesignature: 4\n</think>")
SCORE = "X:1\nM:4/4\nK:C\nCDEF|GABc|\n</abc>"


def music_ids(codes):
    return [MUSIC_FIRST + code for code in codes]


def _continuation(template, text):
    """What is left of the template after the text written so far."""
    if template.startswith(text):
        return template[len(text):]
    names = re.findall(r"^([a-z_]+):", text, re.MULTILINE)
    lines = template.splitlines(keepends=True)
    if names:
        for index, line in enumerate(lines):
            if line.startswith(names[-1] + ":"):
                return "".join(lines[index + 1:])
    return lines[-1] if lines else ""


# A sleep shorter than this is not taken: it is added to the next token's.
PACE_SLEEP_LEAST = 0.02
# After a stall, the tokens behind their pace come at once for at most this long.
PACE_CATCH_UP = 0.25


def _paced(due, delay):
    """Keeps tokens `delay` apart on average; the time the next one is due.

    A pace, not a pause after every token: on a busy machine each sleep ends
    with a wait for a processor, and a sleep per token added that wait to
    every one of a song's thousands of tokens (a service's warm-up of ten
    seconds took a minute). A sleep is taken only once the pace is well
    ahead, and the time spent waiting for a processor counts toward it.
    """
    now = time.monotonic()
    due = max(due + delay, now - PACE_CATCH_UP)
    if due - now >= PACE_SLEEP_LEAST:
        time.sleep(due - now)
    return due


class _MusicModel:
    """A next-code table: one random embedding per code and a projection back."""

    def __init__(self, seed, width=8):
        import torch

        generator = torch.Generator().manual_seed(seed)
        self.torch = torch
        self.embed = torch.randn(MUSIC_TOKEN_VOCAB, width, generator=generator)
        self.project = torch.randn(width, MUSIC_TOKEN_VOCAB, generator=generator) * 2.0

    def codes(self, history, seed, sampling):
        torch = self.torch
        generator = torch.Generator().manual_seed(seed)
        history = list(history)
        window = int(sampling["window"])
        while True:
            previous = history[-1] if history else 0
            logits = self.embed[previous] @ self.project
            if window > 0 and float(sampling["penalty"]) != 1.0 and history:
                counts = torch.bincount(torch.tensor(history[-window:]), minlength=MUSIC_TOKEN_VOCAB)
                factor = float(sampling["penalty"]) ** counts.to(logits.dtype)
                logits = torch.where(logits < 0, logits * factor, logits / factor)
            logits = logits / float(sampling["temperature"])
            values, indices = torch.topk(logits, int(sampling["top_k"]))
            probabilities = torch.softmax(values, dim=0)
            cumulative = torch.cumsum(probabilities, dim=0)
            keep = int((cumulative < float(sampling["top_p"])).sum()) + 1
            choice = torch.multinomial(probabilities[:keep], 1, generator=generator)
            code = int(indices[choice])
            history.append(code)
            yield code


class TinyLM(LMStages):
    """Scripted text stages and a seeded PyTorch music sampler.

    `script` maps a stage to a list of outputs, one per `sample` call: a
    text, a list of ids, or a callable (state, seed) -> iterable of ids.
    Without a script entry the text stages follow their template and the
    music stage samples from the model.
    """

    def __init__(self, script=None, plan=PLAN, score=SCORE, delay=None, fail=None, torch_seed=0,
                 concurrent_rows=False, fail_bits=None, max_batch=1):
        # the width a reload asks for, as the reloadable runtimes read it
        bits = os.environ.get("TUNEWICK_WEIGHT_BITS")
        if fail_bits is not None and bits == str(fail_bits):
            raise RuntimeError(f"tiny language model cannot load {bits}-bit weights")
        self.tokenizer = TinyTokenizer()
        self.first, self.last = validate_music_tokenizer(self.tokenizer)
        self.think_id = self.tokenizer.convert_tokens_to_ids("</think>")
        self.end_ids = stop_token_ids(self.tokenizer)
        self.weight_precision = "BF16" if bits in (None, "16") else f"{bits}-bit"
        self.script = {stage: list(outputs) for stage, outputs in (script or {}).items()}
        self.templates = {"plan": plan, "abc": score}
        self.delay = delay or {}
        self.fail = fail
        self.torch_seed = torch_seed
        self.concurrent_rows = concurrent_rows
        # songs a group may decode together, as the ready line announces it
        self.max_batch = max_batch
        self.calls = []
        self._model = None

    def _source(self, state, seed):
        stage = state["stage"]
        outputs = self.script.get(stage)
        if outputs:
            output = outputs.pop(0)
            if callable(output):
                return iter(output(state, seed))
            return iter(self.encode(output) if isinstance(output, str) else list(output))
        if stage == "music":
            if self._model is None:
                self._model = _MusicModel(self.torch_seed)
            return (self.first + code for code in self._model.codes(state["music_tokens"], seed,
                                                                    self.sampling["music"]))
        return iter(self.encode(_continuation(self.templates[stage], self.decode(state["ids"]))))

    def sample(self, state, seed, limit, cancel, emit):
        stage = state["stage"]
        self.calls.append({"stage": stage, "seed": seed, "limit": limit, "ids": len(state["ids"])})
        if self.fail and self.fail in self.decode(state["prefix"]):
            raise RuntimeError(f"tiny language model failed on {self.fail}")
        delay = float(self.delay.get(stage, 0))
        due = time.monotonic()
        for token in self._source(state, seed):
            if len(state["ids"]) >= limit:
                return "length", None
            self.hold_point(cancel)
            if cancel.exists():
                raise Paused()
            if stage == "music":
                if token in self.end_ids:
                    return "stop", token
                state["ids"].append(token)
                codes = [token - self.first] if self.first <= token <= self.last else []
                state["music_tokens"].extend(codes)
                emit("delta", stage=stage, ids=[token], music_tokens=codes)
            else:
                state["ids"].append(token)
                text = self.decode(state["ids"])
                emit("delta", stage=stage, ids=[token], text=text)
                if stage == "plan" and token == self.think_id:
                    return "stop", self.think_id
                if stage == "abc" and text.endswith("</abc>"):
                    return "stop", "</abc>"
            if delay:
                due = _paced(due, delay)
        return "stop", self.tokenizer.eos_token_id

    def decode_rows(self, requests):
        results = []
        for request in requests:
            try:
                results.append(self.sample(request["state"], request["seed"], request["limit"], request["cancel"],
                                           request["emit"]))
            except Exception as error:
                results.append(error)
        return results


if __name__ == "__main__":
    _config = json.loads(sys.argv[1]) if len(sys.argv) > 1 else {}
    sys.exit(serve(lambda: TinyLM(**_config), "tiny-lm", "tiny"))
