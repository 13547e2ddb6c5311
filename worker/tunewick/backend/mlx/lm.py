"""The MLX language-model process: the product's looped model writes plan, score and music tokens on Apple silicon.

Run as `python -m tunewick.backend.mlx.lm --checkpoint <folder> [--models
<models folder>] [--drafter <folder>] [--draft-text N] [--draft-music N]`,
with `TUNEWICK_WEIGHT_BITS` (4, 8 or 16; default 4) the width. It speaks
the language-model stage protocol (`lm.stages`) on its standard streams and
decodes one song, or up to four together, with sampled speculative rounds
(`sampled_round`, `batch_round`) on `LoopLMRuntime`.

Draft proposals per round come from `DRAFT_CAP` by stage and by the number
of songs decoding together (a wider batch verifies more rows per round, so
shorter drafts pay there), unless `--draft-text` (plan and score) or
`--draft-music` names a length; 0 decodes that stage without proposals, and
with both 0 no draft model is loaded.

Memory: MLX's buffer cache is limited (`TUNEWICK_MLX_LM_CACHE_LIMIT_MB`,
else `TUNEWICK_MLX_CACHE_LIMIT_MB`, else 2048 MiB; a negative value counts
as 0): without a limit it keeps every freed buffer and grew by about 1 GB
a song. It is released after loading and after every stage decode.

Threading: a single job decodes on the process's main thread; a group's
jobs run one thread each and hand their rounds to the coordinating thread,
which runs every model call (`decode_rows`). The reader thread only sets
the jobs' cancels.
"""

import argparse
import os
import sys

from ...host.logging_setup import logger as log
from ...lm import loop_config
from ...lm.controls import Paused
from ...lm.stages import ABC_CLOSE, STOPS, LMStages
from .. import draft_length

BACKEND = "mlx"
CONTEXT = 24576
DEFAULT_BITS = 4
DRAFT_CAP = {
    "plan": {1: 7, 2: 7, 3: 4, 4: 4},
    "abc": {1: 7, 2: 7, 3: 7, 4: 7},
    "music": {1: 4, 2: 4, 3: 3, 4: 3},
}
PRECISION = {4: "4-bit", 8: "8-bit", 16: "BF16"}


def weight_bits():
    text = os.environ.get("TUNEWICK_WEIGHT_BITS", str(DEFAULT_BITS))
    if text not in ("4", "8", "16"):
        raise ValueError(f"TUNEWICK_WEIGHT_BITS must be 4, 8 or 16, not {text!r}")
    return int(text)


class StageStream:
    """What a stage's round commits: the new ids go into the job's state and out as `delta` events.

    An mlx-dspark streamer: `put` gets all ids accepted so far, the first token after
    the prefill included. A text stage ends at its marker: a round may
    accept tokens past it and a marker may be split across rounds, so the
    text is cut right after it and trailing ids are dropped while the
    marker stays without them. A cancelled job stops the stream before its
    ids are taken, so that the round finishes its work before the session
    checkpoint is written.
    """

    stopped = False

    def __init__(self, lm, state, stage, cancel, emit):
        self.lm, self.state, self.stage, self.cancel, self.emit = lm, state, stage, cancel, emit
        self.marker = STOPS[stage]
        self.seen = 0
        self.saw_marker = False
        self.stopped = False

    def put(self, tokens):
        if self.stopped:
            return
        if self.cancel.exists():
            self.stopped = True
            return
        new = [int(token) for token in tokens[self.seen:]]
        self.seen = len(tokens)
        if not new:
            return
        state, lm = self.state, self.lm
        if self.stage == "music":
            codes = [token - lm.first for token in new if lm.first <= token <= lm.last]
            state["ids"].extend(new)
            state["music_tokens"].extend(codes)
            self.emit("delta", stage=self.stage, ids=new, music_tokens=codes)
            return
        ids = state["ids"] + new
        text = lm.decode(ids)
        if self.marker in text:
            text = text[:text.index(self.marker) + len(self.marker)]
            while len(ids) > len(state["ids"]) and self.marker in lm.decode(ids[:-1]):
                ids.pop()
            self.saw_marker = self.stopped = True
        new = ids[len(state["ids"]):]
        state["ids"].extend(new)
        if text.endswith(ABC_CLOSE):
            text = text[:-len(ABC_CLOSE)]
        self.emit("delta", stage=self.stage, ids=new, text=text)


class TunewickBrevixLoopLM(LMStages):
    max_batch = 4
    context = CONTEXT

    def __init__(self, checkpoint, drafter, draft_text=None, draft_music=None):
        import mlx.core as mx

        from .lm_runtime import LoopLMRuntime
        from .worker import cache_limit_bytes

        mx.set_cache_limit(cache_limit_bytes(("TUNEWICK_MLX_LM_CACHE_LIMIT_MB", "TUNEWICK_MLX_CACHE_LIMIT_MB")))
        self.loop_depth = loop_config.loop_depth()
        self.requested = {"plan": draft_text, "abc": draft_text, "music": draft_music}
        if draft_text == 0 and draft_music == 0:
            drafter = None
        bits = weight_bits()
        self.weight_precision = PRECISION[bits]
        self.runtime = LoopLMRuntime(checkpoint, drafter)
        try:
            self.runtime.load_models(bits)
        except BaseException:
            self.runtime.close()
            raise
        runtime = self.runtime
        self.tokenizer, self.first, self.last = runtime.tokenizer, runtime.first, runtime.last
        self.think_id = self.tokenizer.convert_tokens_to_ids("</think>")
        log.info("language model ready: {} logical layers, {}, drafter {}", len(runtime.model.layers),
                 self.weight_precision, "none" if runtime.drafter is None else runtime.checkpoint.path)

    def draft_tokens(self, stage, rows):
        requested = self.requested[stage]
        return requested if requested is not None else DRAFT_CAP[stage][rows]

    # one stage

    def sample(self, state, seed, limit, cancel, emit):
        outcome = self.decode_rows([{"stage": state["stage"], "sampling": self.sampling[state["stage"]],
                                     "state": state, "seed": seed, "limit": limit, "cancel": cancel,
                                     "emit": emit}])[0]
        if isinstance(outcome, BaseException):
            raise outcome
        return outcome

    def _settled(self, state, stage):
        """The stage's end when a pause landed after its terminal token but before it ended; else None."""
        ids = state["ids"]
        if not ids:
            return None
        if stage == "music":
            return ("stop", ids[-1]) if ids[-1] in self.runtime.stops else None
        if STOPS[stage] in self.decode(ids):
            return ("stop", self.think_id) if stage == "plan" else ("stop", ABC_CLOSE)
        return None

    def _prepare(self, request):
        """(the outcome already known, or None; the decode request)."""
        state, stage = request["state"], request["stage"]
        settled = self._settled(state, stage)
        if settled is not None:
            return settled, None
        ids = list(state["prefix"]) + list(state["ids"])
        remaining = min(request["limit"] - len(state["ids"]), self.context - len(ids))
        if remaining <= 0:
            return ("length", None), None
        recipe = request["sampling"]
        sampling = tuple(recipe[name] for name in ("temperature", "top_k", "top_p", "penalty", "window"))
        return None, {"stage": stage, "ids": ids, "limit": remaining, "seed": request["seed"],
                      "stream": StageStream(self, state, stage, request["cancel"], request["emit"]),
                      "history": list(state["ids"]), "sampling": sampling, "cancel": request["cancel"]}

    def decode_rows(self, requests):
        """One outcome per stage request of the stage driver, in order: (finish reason, stop) or the pause."""
        outcomes, pending = [], []
        for request in requests:
            known, prepared = self._prepare(request)
            outcomes.append(known)
            if prepared is not None:
                pending.append((len(outcomes) - 1, prepared))
        if pending:
            results = self._decode([prepared for _, prepared in pending])
            for (place, prepared), result in zip(pending, results):
                outcomes[place] = self._outcome(prepared, result)
        return outcomes

    def _outcome(self, request, result):
        if request["cancel"].exists():
            return Paused()
        stream = request["stream"]
        if stream.saw_marker:
            return "stop", self.think_id if request["stage"] == "plan" else stream.marker
        return result.finish_reason, None

    def _decode(self, requests):
        import mlx.core as mx

        from .batch_round import batch_speculate

        runtime = self.runtime
        stage = requests[0]["stage"]
        sampling = requests[0]["sampling"]
        try:
            runtime.select_head(stage)
            if len(requests) == 1 or any(request["history"] for request in requests):
                draft = self.draft_tokens(stage, 1)
                return [runtime.generate_one(stage, request["ids"], request["limit"], request["seed"],
                                             request["sampling"], draft, streamer=request["stream"],
                                             history=request["history"]) for request in requests]
            temperature, top_k, top_p, penalty, window = sampling
            collected = [[] for _ in requests]

            def on_commit(row, tokens):
                collected[row].extend(tokens)
                stream = requests[row]["stream"]
                stream.put(list(collected[row]))
                return stream.stopped

            results, _ = batch_speculate(
                runtime.target, runtime.tokenizer, runtime.drafter, [request["ids"] for request in requests],
                limits=[request["limit"] for request in requests], stops=[STOPS[stage]] if STOPS[stage] else [],
                seed=requests[0]["seed"], temperature=temperature, top_k=top_k, top_p=top_p,
                rule=(float(penalty), int(window)) if int(window) > 0 else None,
                draft_tokens=self.draft_tokens(stage, len(requests)),
                stage=runtime.vocabulary if stage == "music" else None, on_commit=on_commit)
            return results
        finally:
            mx.clear_cache()

    def close(self):
        if self.runtime is not None:
            self.runtime.close()
            self.runtime = None


def _arguments(argv):
    parser = argparse.ArgumentParser(prog="python -m tunewick.backend.mlx.lm", description=__doc__.splitlines()[0])
    parser.add_argument("--checkpoint", required=True, help="the language-model folder")
    parser.add_argument("--models", help="choose the language model in this models folder by TUNEWICK_WEIGHT_BITS "
                                         "instead of --checkpoint")
    parser.add_argument("--drafter", help="RIduve draft model")
    parser.add_argument("--draft-text", type=draft_length, help="draft proposals per round for text tokens")
    parser.add_argument("--draft-music", type=draft_length, help="draft proposals per round for music tokens")
    return parser.parse_args(argv)


def main(argv=None):
    args = _arguments(sys.argv[1:] if argv is None else argv)
    from .. import mlx_language_model, threads
    from ...lm.process import serve

    # the NumPy arrays of a machine without Metal multiply through the BLAS library
    threads.claim("lm", framework=False)

    def load():
        checkpoint = args.checkpoint
        if args.models:
            checkpoint = str(mlx_language_model(args.models, weight_bits(), required=True))
        return TunewickBrevixLoopLM(checkpoint, args.drafter, args.draft_text, args.draft_music)

    return serve(load, args.checkpoint, BACKEND)


if __name__ == "__main__":
    sys.exit(main())
