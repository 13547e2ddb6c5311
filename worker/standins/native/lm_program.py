"""Stand-in `tunewick-lm`: the line protocol of the native language-model program, on the tiny model.

`--model` names a metadata-only GGUF file (`gguf_file`) whose folder key
points at the generated language-model folder. The tokenizer is that
folder's; sampling runs the project's captured-graph runner on the CPU
(eagerly) with the worker's own penalty and truncation rules, so every
token line is a real output of the model. `--vocab-only` loads only the
tokenizer. The draft model is accepted and not used; a LoRA adapter is not
applied (the ready line then lacks "lora-loaded", as an older program's
does).

Commands: `tokenize`, `detokenize` and `sample` (with its `ids` line). The
program watches the cancel file (then "end paused") and the halt file
(then "end halt") before each token, and ends when its input ends.
"""

import argparse
import functools
import sys
from pathlib import Path

from . import gguf_file, protocol

RESERVED = 8


def log(text):
    print(f"tunewick-lm (stand-in): {text}", file=sys.stderr, flush=True)


@functools.lru_cache(maxsize=None)
def _byte_of_symbol():
    from transformers.tokenization import byte_alphabet

    return {symbol: byte for byte, symbol in byte_alphabet().items()}


def token_bytes(tokenizer, token):
    """The bytes a token stands for: an added token's own text, else its byte-level symbols read back."""
    text = tokenizer.tokens.get(token, "")
    if text in tokenizer.added:
        return text.encode("utf-8")
    return bytes(_byte_of_symbol()[symbol] for symbol in text)


class Sampler:
    """One `sample` command over the model; its answer lines go to `out`."""

    def __init__(self, runner, tokenizer, out):
        self.runner = runner
        self.tokenizer = tokenizer
        self.out = out

    def _line(self, text):
        self.out.write(text.encode("utf-8") + b"\n")
        self.out.flush()

    def _mask(self, size, allowed, blocked, stops):
        """Forbidden ids: outside the allowed range (its stop ids apart), inside the blocked one."""
        import torch

        mask = torch.zeros(size, dtype=torch.bool)
        if allowed[0] >= 0:
            mask[:] = True
            mask[allowed[0]:allowed[1] + 1] = False
            for token in stops:
                if token < size:
                    mask[token] = False
        if blocked[0] >= 0:
            mask[blocked[0]:blocked[1] + 1] = True
        return mask

    def run(self, command, ids):
        import torch

        from tunewick.backend.pytorch.lm_transformers import truncate
        from tunewick.backend.pytorch.lm_window_penalty import penalize

        seed, remaining = int(command[1]), int(command[2])
        temperature, top_k, top_p, penalty, window = (float(command[3]), int(command[4]), float(command[5]),
                                                      float(command[6]), int(command[7]))
        history = ids[len(ids) - int(command[8]):]
        allowed = (int(command[9]), int(command[10]))
        blocked = (int(command[11]), int(command[12]))
        cancel, halt = Path(command[13]), Path(command[14])
        stops = [int(word) for word in command[17:17 + int(command[16])]]
        remaining = min(remaining, self.runner.context - RESERVED - len(ids))
        if remaining <= 0:
            self._line("end length")
            return
        generator = torch.Generator().manual_seed(seed)
        logits = self.runner.prefill(ids)
        mask = self._mask(logits.shape[-1], allowed, blocked, stops)
        for step in range(remaining):
            if cancel.exists():
                self._line("end paused")
                return
            if halt.exists():
                self._line("end halt")
                return
            scores = penalize(logits.float().masked_fill(mask, -float("inf")), history, penalty, window)
            probabilities = truncate(torch.softmax(scores / max(temperature, 0.00001), dim=-1), top_p, top_k)
            token = int(torch.multinomial(probabilities, 1, generator=generator)[0])
            history.append(token)
            self._line(f"tok {token} {token_bytes(self.tokenizer, token).hex()}")
            if token in stops:
                self._line(f"end stop {token}")
                return
            if step + 1 < remaining:
                logits = self.runner.decode(token)
        self._line("end length")


def _arguments(argv):
    parser = argparse.ArgumentParser(prog="tunewick-lm")
    parser.add_argument("--model", required=True)
    parser.add_argument("--context", type=int, default=24576)
    parser.add_argument("--drafter")
    parser.add_argument("--expect-ortho-eps", type=float)
    parser.add_argument("--lora")
    parser.add_argument("--vocab-only", action="store_true")
    return parser.parse_args(argv)


def _ready(args, folder):
    """(ready words, the runner or None); None words when the loop configuration does not match."""
    if args.vocab_only:
        return ["ready", "vocabulary"], None
    from tunewick.backend.pytorch.nanovllm import NanoVLLMRunner
    from tunewick.lm.loop_config import ortho_epsilon

    runner = NanoVLLMRunner(str(folder), device="cpu", context=args.context, eager=True)
    ready = ["ready", "standin", *runner.weight_precision.split()]
    if args.lora:
        log(f"LoRA adapters are not applied; {args.lora} is ignored")
    if args.expect_ortho_eps is not None:
        own = ortho_epsilon(folder / "loop") or 0.0
        if own != args.expect_ortho_eps:
            log(f"the model's loop has epsilon {own}, not {args.expect_ortho_eps}")
            return None, None
        ready.append("loop-checked")
    return ready, runner


def serve(tokenizer, runner, source, out):
    sampler = Sampler(runner, tokenizer, out) if runner is not None else None
    while True:
        line = source.readline()
        if not line:
            return 0
        command = protocol.split(line.decode("utf-8", errors="replace"))
        if not command:
            continue
        if command[0] == "tokenize":
            text = source.read(int(command[1]) + 1)[:-1].decode("utf-8", errors="replace")
            ids = tokenizer.encode(text, add_special_tokens=False)
            out.write(f"ok {len(ids)} {' '.join(map(str, ids))}".rstrip().encode() + b"\n")
        elif command[0] == "detokenize":
            data = tokenizer.decode([int(word) for word in command[2:]]).encode("utf-8")
            out.write(b"ok %d\n" % len(data) + data + b"\n")
        elif command[0] == "sample" and sampler is not None:
            ids_line = protocol.split(source.readline().decode("utf-8"))
            sampler.run(command, [int(word) for word in ids_line[2:]])
        else:
            out.write(b"error unknown command\n")
        out.flush()


def main(argv=None):
    from transformers import AutoTokenizer

    from tunewick.backend import threads

    args = _arguments(sys.argv[1:] if argv is None else argv)
    # the native program sizes its own thread pool; this one runs PyTorch
    threads.claim("lm")
    folder = gguf_file.folder(args.model)
    tokenizer = AutoTokenizer.from_pretrained(str(folder))
    out = protocol.output()
    ready, runner = _ready(args, folder)
    if ready is None:
        return 1
    out.write(" ".join(ready).encode() + b"\n")
    out.flush()
    return serve(tokenizer, runner, sys.stdin.buffer, out)
