"""Model back ends of the worker: the runtimes and model families it can load.

This package turns the launch options into the command lines of the two
resident model processes without importing any inference framework. The
options are shared by the worker, the one-song command and the benchmark.
"""

import argparse
import json
import sys
from pathlib import Path

MODEL_DIRECTORIES = {"target": "lm", "drafter": "drafter", "dit": "dit", "decoder": "decoder"}
AUDIO_BACKENDS = ("mlx", "pytorch", "cpp")
LM_BACKENDS = ("mlx", "vllm", "transformers", "cpp", "nanovllm")
DRAFT_MAX = 8


def _draft_length(text):
    try:
        value = int(text)
    except ValueError:
        value = None
    if value is None or not 0 <= value <= DRAFT_MAX:
        raise argparse.ArgumentTypeError(f"expected 0 to 8, got {text}")
    return value


def _default_models():
    from .. import settings

    return str(settings.directory("models"))


def add_model_arguments(parser):
    """The model and runtime options shared by every program that starts model processes."""
    parser.add_argument("--models", default=_default_models(), help="models folder (lm/, drafter/, dit/, decoder/)")
    parser.add_argument("--target", help="language-model folder")
    parser.add_argument("--drafter", help="draft-model folder")
    parser.add_argument("--dit", help="DiT folder")
    parser.add_argument("--decoder", help="audio-decoder folder")
    parser.add_argument("--backend", choices=AUDIO_BACKENDS, help="audio runtime")
    parser.add_argument("--lm-backend", choices=LM_BACKENDS, help="language-model runtime")
    parser.add_argument("--kv-cache-memory-bytes", type=int, help="vLLM KV-cache budget")
    parser.add_argument("--gpu-memory-utilization", type=float, help="vLLM's share of the card")
    parser.add_argument("--staged", action="store_true",
                        help="finish and stop the language model before the audio models start")
    parser.add_argument("--audio-device", help="device of the audio process")
    parser.add_argument("--lm-device", help="device of the Transformers and captured-graph runtimes")
    parser.add_argument("--bits", type=int, choices=(4, 8, 16), help="language-model weight width")
    parser.add_argument("--draft-text", type=_draft_length, help="draft proposals per round for text tokens")
    parser.add_argument("--draft-music", type=_draft_length, help="draft proposals per round for music tokens")
    parser.add_argument("--ar-python", default=sys.executable, help="interpreter of the language model")
    parser.add_argument("--audio-python", default=sys.executable, help="interpreter of the DiT and decoder")
    return parser


def custom_commands(path):
    """The `{"lm": [...], "audio": [...]}` object of a commands file."""
    with open(path, encoding="utf-8") as handle:
        commands = json.load(handle)
    if not isinstance(commands, dict) or not commands or not all(
            isinstance(argv, list) and argv and all(isinstance(part, str) for part in argv)
            for argv in commands.values()):
        raise ValueError(f"{path} must hold an object of model-process command lines")
    return commands


def worker_commands(args):
    """The command lines of the language-model and audio processes for these options.

    Fills the default model folders into `args`. The inference runtimes
    themselves are not part of this package yet, so after checking the
    folders it refuses with a message that says how to run the worker.
    """
    models = Path(args.models)
    for name in ("target", "dit", "decoder"):
        if getattr(args, name, None) is None:
            setattr(args, name, str(models / MODEL_DIRECTORIES[name]))
    missing = [getattr(args, name) for name in ("target", "dit", "decoder")
               if not (Path(getattr(args, name)) / "config.json").is_file()]
    if missing:
        raise FileNotFoundError(f"No model found in {', '.join(missing)}. Put the downloaded models in the models "
                                "folder (see docs/INSTALL.md, Models) or choose it with --models.")
    raise RuntimeError("This worker package has no inference runtime for these models; "
                       "give the model-process command lines with --commands")
