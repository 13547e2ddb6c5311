"""The audio process of the native back end: the DiT and the decoder in `tunewick-audio`.

Run as `python -m tunewick.backend.cpp.worker --dit <GGUF> --decoder <GGUF>
--lm <GGUF> [--expected-refiner <digest>] [--device <ggml device>]`. It
speaks the audio-process protocol (`backend.audio_protocol`) unchanged and passes
each request to the resident program; the two condition texts are
tokenized by a second program, `tunewick-lm` with the vocabulary only,
whose ids the DiT's text encoders share. Arrays cross as `.npy` files
under fixed relative names in a private working folder, so that a
temporary path with spaces never stands on the pipe. Only NumPy is needed.

Threading: one request at a time on the main thread, the only user of the
two programs.
"""

import argparse
import json
import shutil
import sys
import tempfile
import time
from pathlib import Path

from ...host import encoding, logging_setup
from ...host.loading import model_load, report_model_loads
from ...lm.conditions import format_condition
from ...solver import evaluations
from ..audio_protocol import audio_handler, reserve_stdout, serve_requests
from .engine import AUDIO_PROGRAM, LM_PROGRAM, Program, ProgramError, Tokenizer

log = logging_setup.get_logger("audio/cpp")

BACKEND = "cpp"
PROMPT_TOKENS = 512
LYRIC_TOKENS = 2048
MIDPOINT = "midpoint"
OLD_REFINER = "The C++ audio binary needs an update for this refiner DiT"
NO_MIDPOINT = "Rebuild tunewick-audio for midpoint support"


def _save(path, array, dtype):
    import numpy as np

    with open(path, "wb") as handle:
        np.save(handle, np.asarray(array, dtype=dtype), allow_pickle=False)


def _load(path):
    import numpy as np

    return np.load(path, allow_pickle=False)


def _results(program, command, count):
    """The result words of a command, which must be exactly `count`."""
    words = program.ask(command)
    if len(words) != count:
        raise ProgramError(f"The C++ program failed on: {command.split(maxsplit=1)[0]}")
    return words


class Audio:
    """The DiT and the decoder of `audio_handler`, both answered by one `tunewick-audio` program."""

    def __init__(self, program, tokenizer, folder):
        self.program = program
        self.tokenizer = tokenizer
        self.folder = Path(folder)

    def _save_condition(self, condition):
        import numpy as np

        prompt_text, lyric_text = format_condition(condition)
        _save(self.folder / "prompt.npy", self.tokenizer.encode(prompt_text)[:PROMPT_TOKENS], np.int32)
        _save(self.folder / "lyric.npy", self.tokenizer.encode(lyric_text)[:LYRIC_TOKENS], np.int32)

    def prepare_condition(self, condition):
        self._save_condition(condition)
        seconds, prompt, lyric = _results(self.program, "condition prompt.npy lyric.npy", 3)
        # the coordinator sets this against its own readings of the same system-wide clock
        finished_at = time.monotonic()
        return {"seconds": float(seconds), "finished_at": finished_at,
                "cache_hits": {"prompt": prompt == "1", "lyric": lyric == "1"}}

    def generate(self, music_tokens, condition, reference, seed=None, redo=0, steps=16, scale=1.0,
                 sampler=MIDPOINT, full_context=False):
        import numpy as np

        if sampler == MIDPOINT and MIDPOINT not in self.program.ready:
            raise ValueError(NO_MIDPOINT)
        self._save_condition(condition)
        _save(self.folder / "music_tokens.npy", music_tokens, np.int32)
        _save(self.folder / "reference.npy", reference, np.float32)
        command = (f"dit music_tokens.npy prompt.npy lyric.npy reference.npy latent.npy {int(seed)} {int(redo)} "
                   f"{int(steps)} {sampler} {1 if full_context else 0}")
        frames, model_frames, condition_seconds, seconds, hit = _results(self.program, command, 5)
        latent = _load(self.folder / "latent.npy")
        return latent, {
            "frames": int(frames), "model_frames": int(model_frames), "steps": int(steps),
            "nfe": evaluations(sampler, int(steps)), "sampler": sampler, "condition_cache_hit": hit == "1",
            "condition_seconds": float(condition_seconds), "seconds": float(seconds), "gdn_backend": "ggml",
            # reported only: the program samples without guidance and is not given the scale
            "guidance": "none", "cfg_scale": float(scale),
        }

    def _decode(self, latent, start_sample, first_piece):
        import numpy as np

        _save(self.folder / "decode.npy", latent, np.float32)
        self.program.ask(f"decode decode.npy pcm.npy {int(start_sample)} {1 if first_piece else 0}")
        return _load(self.folder / "pcm.npy")

    def decode(self, latent, start_sample=0):
        return self._decode(latent, start_sample, False)

    def iter_pcm(self, latent, start_sample=0):
        """The window's first stable piece, the only one the handler asks for."""
        yield self._decode(latent, start_sample, True)


def parse_args(argv):
    parser = argparse.ArgumentParser(prog="python -m tunewick.backend.cpp.worker",
                                     description="The DiT and the audio decoder in the native audio program.")
    parser.add_argument("--dit", required=True, help="the DiT, converted to GGUF")
    parser.add_argument("--decoder", required=True, help="the audio decoder, converted to GGUF")
    parser.add_argument("--lm", required=True, help="the language model, converted to GGUF (for its tokenizer)")
    parser.add_argument("--expected-refiner", help="refiner digest of the released DiT the program must acknowledge")
    parser.add_argument("--device", help="ggml device, for example CUDA0, Vulkan0, MTL0 or CPU")
    return parser.parse_args(argv)


def _start(args, folder, programs):
    """Start both programs (each appended to `programs` as soon as it runs); the Audio over them."""
    dit, decoder = Path(args.dit).absolute(), Path(args.decoder).absolute()
    with model_load("DiT + audio decoder (combined)", f"{dit}; {decoder}"):
        command = [AUDIO_PROGRAM, "--dit", dit, "--decoder", decoder]
        if args.expected_refiner:
            command += ["--expected-refiner", args.expected_refiner]
        if args.device:
            command += ["--device", args.device]
        program = Program(command, cwd=folder)
        programs.append(program)
        # an older program ignores the option and answers without the digest
        if args.expected_refiner and program.ready[-1] != args.expected_refiner:
            raise RuntimeError(OLD_REFINER)
    with model_load("Audio text tokenizer", args.lm):
        vocabulary = Program([LM_PROGRAM, "--model", args.lm, "--vocab-only"])
        programs.append(vocabulary)
        tokenizer = Tokenizer(vocabulary)
    return Audio(program, tokenizer, folder)


def serve(args):
    output = reserve_stdout()
    encoding.utf8_streams(output, sys.stderr)
    logging_setup.configure("audio/cpp")
    log.info("C++ audio worker on {}", args.device or "the default ggml device")
    folder = Path(tempfile.mkdtemp(prefix="tunewick-audio-"))
    programs = []
    try:
        try:
            with report_model_loads(output, BACKEND):
                audio = _start(args, folder, programs)
        except Exception as error:
            log.error("the C++ audio programs did not start: {}", error)
            output.write(json.dumps({"error": str(error) or type(error).__name__}) + "\n")
            output.flush()
            return 1
        ready = audio.program.ready
        handle = audio_handler(audio, audio, backend=BACKEND, to_array=_same, to_numpy=_same)
        serve_requests(output, {"ready": "audio", "backend": BACKEND, "device": ready[1] if len(ready) > 1 else None},
                       handle)
        return 0
    finally:
        # the tokenizer first, then the audio program
        for program in reversed(programs):
            program.close()
        shutil.rmtree(folder, ignore_errors=True)


def _same(array):
    return array


def main(argv=None):
    return serve(parse_args(sys.argv[1:] if argv is None else argv))


if __name__ == "__main__":
    sys.exit(main())
