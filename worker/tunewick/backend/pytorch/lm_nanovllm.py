"""The language-model process of the product's looped model on the captured-graph runtime.

Run as `python -m tunewick.backend.pytorch.lm_nanovllm --checkpoint <folder>
[--bits N] [--device D]`. It speaks the worker's language-model stage
protocol on its standard streams and decodes one song at a time: each stage
is one prefill and then one decode step (a graph replay on a GPU) per token.
`TunewickBrevixNanoVLLMLM` restricts what each stage may emit and samples
every token with the released recipe: stage mask, window repetition
penalty, temperature, top-k, top-p.

Threading: jobs run on `serve`'s main thread; its reader thread applies
control lines as they arrive. A cancel sets the job's flag, which the token
loop reads once per token; pause and resume set a hold flag this runtime
does not read (it keeps decoding).
"""

import argparse
import math
import os
import sys
import time

from ...host.logging_setup import logger as log
from ...lm.controls import Paused
from ...lm.stages import ABC_CLOSE, LMStages

BACKEND = "nanovllm"


class TunewickBrevixNanoVLLMLM(LMStages):
    max_batch = 1

    def __init__(self, checkpoint, device=None, dtype="bfloat16", context=None, eager=False):
        from transformers import AutoTokenizer

        from .nanovllm import NanoVLLMRunner
        from .nanovllm.model import DEFAULT_CONTEXT, PHYSICAL_LAYERS

        self.take_tokenizer(AutoTokenizer.from_pretrained(checkpoint, extra_special_tokens={}))
        context = context or DEFAULT_CONTEXT
        log.info("building the Brevix loop from {}", checkpoint)
        self.runner = NanoVLLMRunner(checkpoint, device=device, dtype=dtype, context=context,
                                     eager=True if eager else None)
        self.config = self.runner.config
        visits = len(self.runner.model.layout)
        self.loop_depth = self.runner.depth
        self.weight_precision = self.runner.weight_precision
        log.info("language model ready: {} logical visits over {} physical layers, {}, {:.2f} GiB of weights on {}, "
                 "context {}", visits, PHYSICAL_LAYERS, self.weight_precision, self._bytes() / 2 ** 30,
                 self.runner.device, context)
        self.masks = {}
        self.ids = {}
        self.row_of = None
        self.ring = None
        self.ring_len = 0
        self.ring_at = 0
        self.factor_table = None
        self.factor_key = None

    def _bytes(self):
        model, runner = self.runner.model, self.runner
        tensors = [*model.parameters(), *model.buffers(), runner.kv.k, runner.kv.v, runner.gdn.conv, runner.gdn.rec]
        return sum(tensor.numel() * tensor.element_size() for tensor in tensors)

    # what each stage may emit

    def _vocabulary(self):
        return self.runner.model.embed.weight.shape[0]

    def mask(self, stage):
        """The forbidden-id row of a stage (None: nothing forbidden), built once per stage."""
        import torch

        if stage not in ("plan", "abc"):
            return None
        if stage not in self.masks:
            row = torch.zeros(self._vocabulary(), dtype=torch.bool, device=self.runner.device)
            if stage == "plan":
                # the plan ends with </think>, a control token; no music id belongs in it
                row[self.first:self.last + 1] = True
            else:
                row[self.text_limit:] = True
            self.masks[stage] = row
        return self.masks[stage]

    def stage_ids(self, stage):
        """The sorted ids the head scores (None: the whole table); only the music stage narrows it."""
        if stage != "music":
            return None
        if stage not in self.ids:
            self.ids[stage] = sorted(set(range(self.first, self.last + 1)) | set(self.stops))
        return self.ids[stage]

    # the window repetition penalty

    def _row(self, token):
        if self.row_of is None:
            return token
        return self.row_of.get(token, -1)

    def _factors(self, penalty, window):
        import torch

        if self.factor_key != (penalty, window):
            # each power in double precision, rounded once to float32, as the reference rounds it
            powers = [float(penalty) ** count for count in range(window + 1)]
            self.factor_table = torch.tensor(powers, dtype=torch.float64).to(torch.float32).to(self.runner.device)
            self.factor_key = (penalty, window)
        return self.factor_table

    def _rebuild_window(self, history, window):
        import torch

        self.ring_len = len(history)
        if not window:
            self.ring = None
            self.ring_at = 0
            return
        recent = [self._row(token) for token in history[-window:]]
        ring = torch.full((window,), -1, dtype=torch.int64, device=self.runner.device)
        if recent:
            ring[:len(recent)] = torch.tensor(recent, dtype=torch.int64, device=self.runner.device)
        self.ring = ring
        self.ring_at = len(recent) % window

    def _extend_window(self, history, window):
        import torch

        if self.ring is None or self.ring.numel() != window:
            self._rebuild_window(history, window)
            return
        new = history[self.ring_len:]
        self.ring_len = len(history)
        if not new:
            return
        if len(new) >= window:
            self._rebuild_window(history, window)
            return
        if len(new) == 1:
            self.ring[self.ring_at] = self._row(new[0])
            self.ring_at = (self.ring_at + 1) % window
            return
        slots = torch.tensor([(self.ring_at + i) % window for i in range(len(new))], device=self.runner.device)
        rows = torch.tensor([self._row(token) for token in new], dtype=torch.int64, device=self.runner.device)
        self.ring.index_copy_(0, slots, rows)
        self.ring_at = (self.ring_at + len(new)) % window

    def penalize(self, logits, history, penalty, window):
        """The window repetition penalty over the scored rows, on a float32 copy."""
        import torch

        from .lm_window_penalty import penalize as reference
        from .nanovllm import penalty as kernel

        window = int(window)
        if window == 0 or penalty == 1 or not history:
            return logits
        fused = kernel.usable_for(logits)
        if self.row_of is None and not fused:
            return reference(logits, history, penalty, window)
        self._extend_window(history, window)
        factors = self._factors(penalty, window)
        if fused:
            return kernel.window_penalty(logits, self.ring, factors)
        ring = self.ring
        valid = ring >= 0
        same = ring[:, None] == ring[None, :]
        counts = (same & valid[None, :]).sum(dim=1)
        earlier = (same & torch.ones_like(same).tril(-1)).any(dim=1)
        first = valid & ~earlier
        # every occurrence of a row carries the same value, so the scatter is order-free;
        # empty slots and later occurrences write into a spare element past the row
        result = torch.cat((logits.to(torch.float32), logits.new_zeros(1, dtype=torch.float32)))
        index = torch.where(first, ring, torch.full_like(ring, logits.shape[-1]))
        values = result[index]
        factor = factors[counts]
        result[index] = torch.where(values < 0, values * factor, values / factor)
        return result[:-1]

    # one draw

    def pick(self, logits, stage, recipe, history, generator):
        """One draw over the scored rows: a device scalar holding the chosen row."""
        import torch

        from .lm_transformers import truncate

        mask = self.mask(stage)
        if mask is not None:
            logits = logits.masked_fill(mask, -math.inf)
        logits = self.penalize(logits, history, float(recipe["penalty"]), int(recipe["window"]))
        probabilities = torch.softmax(logits / max(float(recipe["temperature"]), 0.00001), dim=-1)
        probabilities = truncate(probabilities, float(recipe["top_p"]), int(recipe["top_k"]))
        return torch.multinomial(probabilities, 1, generator=generator)[0]

    # one stage

    def sample(self, state, seed, limit, cancel, emit):
        import torch

        from .nanovllm.runner import RESERVED_POSITIONS

        stage = state["stage"]
        prefix = list(state["prefix"]) + list(state["ids"])
        remaining = min(limit - len(state["ids"]), self.runner.context - RESERVED_POSITIONS - len(prefix))
        if remaining <= 0:
            return "length", None
        recipe = self.sampling[stage]
        history = list(state["ids"])
        generator = torch.Generator(device=self.runner.device)
        generator.manual_seed(int(seed))
        rows = self.stage_ids(stage)
        vocabulary = self.runner.set_vocabulary(rows)
        self.row_of = None if rows is None else {token: row for row, token in enumerate(rows)}
        self._rebuild_window(history, int(recipe["window"]))
        started = time.monotonic()
        logits = self.runner.prefill(prefix)
        seconds = time.monotonic() - started
        log.info("stage {}: prefilled {} tokens in {:.2f} s ({:.1f} tok/s), {} tokens to generate", stage,
                 len(prefix), seconds, len(prefix) / max(seconds, 1e-9), remaining)
        emit("cache", stage=stage, candidate=len(prefix), hit=None, enabled=False)
        self.runner.capture()
        for step in range(remaining):
            if cancel.exists():
                raise Paused()
            row = self.pick(logits.float(), stage, recipe, history, generator)
            # the step's one read-back
            token = int(row) if vocabulary is None else int(vocabulary[row])
            history.append(token)
            state["ids"].append(token)
            outcome = self._report(state, stage, token, emit)
            if outcome is not None:
                return outcome
            if step + 1 < remaining:
                logits = self.runner.decode(token)
        return "length", None

    def _report(self, state, stage, token, emit):
        """Emit the token's delta; the stage's (reason, stop) when it ends here."""
        if stage == "music":
            codes = [token - self.first] if self.first <= token <= self.last else []
            state["music_tokens"].extend(codes)
            emit("delta", stage=stage, ids=[token], music_tokens=codes)
            return ("stop", token) if token in self.stops else None
        text = self.decode(state["ids"])
        emit("delta", stage=stage, ids=[token], text=text)
        if stage == "abc" and ABC_CLOSE in text:
            return "stop", ABC_CLOSE
        return ("stop", token) if token in self.cot_stops else None

    def close(self):
        log.info("releasing the language model weights")
        self.ring = None
        self.factor_table = None
        self.factor_key = None
        if self.runner is not None:
            self.runner.release()
            self.runner = None
        self.config = None


def _arguments(argv):
    from .lm_transformers import SAMPLES

    parser = argparse.ArgumentParser(prog="lm_nanovllm", description=__doc__.splitlines()[0])
    parser.add_argument("--checkpoint", required=True,
                        help="the language-model folder: tokenizer, config.json, *.safetensors and loop/")
    parser.add_argument("--device", help="Torch device; defaults to cuda, then cpu")
    parser.add_argument("--dtype", default="bfloat16", choices=sorted(SAMPLES))
    parser.add_argument("--context", type=int, help="KV cache length and loop state table; defaults to 24576")
    parser.add_argument("--eager", action="store_true", help="decode without a captured graph, for A/B comparisons")
    parser.add_argument("--bits", type=int, choices=(4, 8, 16), help="packing width of a 16-bit checkpoint")
    return parser.parse_args(argv)


def main(argv=None):
    from ...host import accelerator

    # before PyTorch loads, so that a Moore Threads GPU follows the CUDA path
    accelerator.enable_gpu_compatibility()
    # PyTorch's fused flash attention for the prefill on architectures outside its default list
    os.environ.setdefault("TORCH_ROCM_AOTRITON_ENABLE_EXPERIMENTAL", "1")
    args = _arguments(argv)
    if args.bits is not None:
        os.environ["TUNEWICK_NANOVLLM_BITS"] = str(args.bits)
    from .. import heap, threads

    threads.claim("lm")
    heap.keep_freed_blocks()
    from ...lm.process import serve

    return serve(lambda: TunewickBrevixNanoVLLMLM(args.checkpoint, args.device, args.dtype, args.context, args.eager),
                 args.checkpoint, BACKEND)


if __name__ == "__main__":
    sys.exit(main())
