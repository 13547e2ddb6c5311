"""Stand-in `tunewick-audio`: the native DiT-and-decoder program's line protocol, on the tiny models.

`--dit` and `--decoder` name metadata-only GGUF files (`gguf_file`) whose
folder keys point at the generated DiT and decoder folders; the project's
PyTorch networks load them on the CPU, so every latent and every PCM piece
is a real output of the models. The condition arrays hold ids of the
language model's tokenizer (the DiT file names that folder): the tiny DiT
has a vocabulary of its own, so the ids are read back to text and the
DiT's encoders take it from there.

Ready line: "ready CPU midpoint", then, when `--expected-refiner` was
given, the refiner digest of the loaded DiT (which the worker compares).
Commands `condition`, `dit` and `decode` read and write `.npy` files in the
working folder and answer "ok …", or "error …" on a failure.
"""

import argparse
import sys
import time
import traceback

from . import gguf_file, protocol

DEVICE = "CPU"


def log(text):
    print(f"tunewick-audio (stand-in): {text}", file=sys.stderr, flush=True)


def _arguments(argv):
    parser = argparse.ArgumentParser(prog="tunewick-audio")
    parser.add_argument("--dit", required=True)
    parser.add_argument("--decoder", required=True)
    parser.add_argument("--expected-refiner")
    parser.add_argument("--device")
    return parser.parse_args(argv)


def _dit_class():
    from tunewick.backend.pytorch.dit_runner import TunewickBrevixDiT

    class TextDiT(TunewickBrevixDiT):
        """The DiT given its two condition texts rather than a condition."""

        def condition_texts(self, condition):
            return condition

    return TextDiT


class Models:
    """The loaded DiT and decoder and the tokenizer that gave the condition ids."""

    def __init__(self, args):
        from transformers import AutoTokenizer

        from tunewick.backend.pytorch.decoder import TunewickBrevixAudioDecoder

        folder = gguf_file.folder(args.dit)
        self.dit_folder = folder
        self.vocabulary = AutoTokenizer.from_pretrained(str(gguf_file.folder(args.dit, gguf_file.VOCABULARY)))
        self.dit = _dit_class()(folder, "cpu")
        self.decoder = TunewickBrevixAudioDecoder(gguf_file.folder(args.decoder), "cpu")

    def texts(self, prompt, lyric):
        import numpy as np

        return tuple(self.vocabulary.decode(np.load(path, allow_pickle=False).tolist())
                     for path in (prompt, lyric))

    def condition(self, words):
        started = time.monotonic()
        _, _, hits = self.dit._conditions(self.texts(words[1], words[2]))
        return [f"{time.monotonic() - started:.6f}", "1" if hits["prompt"] else "0", "1" if hits["lyric"] else "0"]

    def denoise(self, words):
        import numpy as np
        import torch

        tokens = np.load(words[1], allow_pickle=False).tolist()
        reference = torch.from_numpy(np.load(words[4], allow_pickle=False))
        seed, redo, steps, sampler, full = int(words[6]), int(words[7]), int(words[8]), words[9], words[10] == "1"
        with torch.no_grad():
            latent, metrics = self.dit.generate(tokens, self.texts(words[2], words[3]), reference, seed, redo, steps,
                                                1.0, sampler, full)
        np.save(words[5], latent.float().numpy(), allow_pickle=False)
        return [str(metrics["frames"]), str(metrics["model_frames"]), f"{metrics['condition_seconds']:.6f}",
                f"{metrics['seconds']:.6f}", "1" if metrics["condition_cache_hit"] else "0"]

    def decode(self, words):
        import numpy as np
        import torch

        latent = torch.from_numpy(np.load(words[1], allow_pickle=False))
        start = int(words[3])
        with torch.no_grad():
            if words[4] == "1":
                pcm = next(iter(self.decoder.iter_pcm(latent, start)))
            else:
                pcm = self.decoder.decode(latent, start)
        np.save(words[2], pcm.float().numpy(), allow_pickle=False)
        return [str(len(pcm))]


def _ready(args, models):
    from tunewick.dit_refiner import refiner_digest

    ready = ["ready", DEVICE, "midpoint"]
    if args.expected_refiner:
        # the digest of what this program loaded; the worker compares it with the one it expects
        ready.append(refiner_digest(models.dit_folder / "weights.safetensors"))
    return ready


def main(argv=None):
    from tunewick.backend import threads

    args = _arguments(sys.argv[1:] if argv is None else argv)
    # the native program sizes its own thread pool; this one runs PyTorch
    threads.claim("audio")
    out = protocol.output()
    if args.device and args.device != DEVICE:
        log(f"only the {DEVICE} device is offered, not {args.device}")
        return 1
    models = Models(args)
    out.write(" ".join(_ready(args, models)).encode() + b"\n")
    out.flush()
    handlers = {"condition": (models.condition, 3), "dit": (models.denoise, 11), "decode": (models.decode, 5)}
    for line in sys.stdin.buffer:
        words = protocol.split(line.decode("utf-8", errors="replace"))
        if not words:
            continue
        handler, count = handlers.get(words[0], (None, 0))
        try:
            if handler is None or len(words) != count:
                raise ValueError(f"unknown command {words[0]} with {len(words) - 1} arguments")
            answer = "ok " + " ".join(handler(words))
        except Exception as error:
            traceback.print_exc(file=sys.stderr)
            answer = "error " + " ".join(str(error).split())
        out.write(answer.encode("utf-8") + b"\n")
        out.flush()
    return 0
