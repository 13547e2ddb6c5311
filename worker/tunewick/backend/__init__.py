"""Model back ends of the worker: the registry of inference runtimes.

Without importing PyTorch, vLLM or MLX, this package turns the launch
options into the command lines of the two resident model processes of the
product's own model, and holds the conventions they share:

- `add_model_arguments(parser)`: the model and runtime options of the
  worker, the one-song command and the benchmark (`--models`, `--target`,
  `--dit`, `--decoder`, `--backend`, `--lm-backend`, `--bits`, ...).
- `worker_commands(args) -> {"lm": argv, "audio": argv}`: complete argument
  lists, interpreter first. It fills the default model folders into `args`
  in place (callers that need the options as given keep a copy) and raises
  with a user-facing text before any process starts when a model is missing
  or an option does not fit the runtime.
- `audio_command(args) -> argv`: the audio process alone (DiT and decoder),
  for a commands file that names only the language model.
- `custom_commands(path)`: the `{"lm": [...], "audio": [...]}` object of a
  `--commands` file; `launch_commands(args)` the command lines a program
  runs: the commands file's (one that names the language model alone gets
  the registry's audio process), else the registry's.
- The folder conventions of a models folder (`MODEL_DIRECTORIES`,
  `MLX_DIRECTORIES`, the converted files in `<models>/gguf`), how a
  language-model checkpoint's storage scheme is read (`checkpoint_scheme`,
  through the one reader of the format, `checkpoint_format`) and the
  default language-model runtime (`language_model_default`).

A language-model runtime registers by its module name: `worker_commands`
starts `<ar-python> -m tunewick.backend.pytorch.lm_nanovllm --checkpoint
<folder> [--bits N] [--device D]` for the captured-graph runtime, and the
audio process as `<audio-python> -m tunewick.backend.pytorch.worker --dit
<folder> --decoder <folder> [--device D]`; with `--backend mlx` (the default
on Apple silicon) the audio process is `env MLX_CONV_WINOGRAD=0
<audio-python> -m tunewick.backend.mlx.worker --dit <folder> --decoder
<folder>`.
"""

import argparse
import json
import os
import platform
import subprocess
import sys
from pathlib import Path

from ..host.logging_setup import get_logger
from .checkpoint_format import read_config, storage_scheme

log = get_logger("backend")

DRAFT_TEXT = 7
DRAFT_MUSIC = 0
DRAFT_MAX = 8
MODEL_DIRECTORIES = {"target": "lm", "drafter": "drafter", "dit": "dit", "decoder": "decoder"}
BITS_SCHEME = {4: "int4", 8: "int8", 16: "bf16"}
SCHEME_LABEL = {"bf16": "BF16", "int4": "INT4", "int8": "INT8", "fp8": "FP8", "mxfp8": "MXFP8",
                "mlx": "MLX-quantized"}
MLX_DIRECTORIES = {4: "lm-mlx-4bit", 8: "lm-mlx-8bit"}
CONVERTED_LM = {4: "lm-Q4_K_M.gguf", 8: "lm-Q8_0.gguf", 16: "lm.gguf"}
CONVERTED_DRAFTER = {8: "drafter-Q8_0.gguf", 16: "drafter.gguf"}
AUDIO_BACKENDS = ("mlx", "pytorch", "cpp")
LM_BACKENDS = ("mlx", "vllm", "transformers", "cpp", "nanovllm")
IMPORT_CHECK_SECONDS = 120

CPP_SLOW = ("The C++ audio program renders the DiT and the audio decoder, which is much slower than --backend "
            "pytorch on the same GPU; use cpp only where PyTorch cannot run")
NO_DRAFTER = ("The captured-graph runtime decodes without the draft model; --drafter and --draft-* have no effect "
              "with --lm-backend nanovllm")


def draft_length(text):
    """A draft length of 0 to DRAFT_MAX proposals, as the type of an option."""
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
    parser.add_argument("--draft-text", type=draft_length, help="draft proposals per round for text tokens")
    parser.add_argument("--draft-music", type=draft_length, help="draft proposals per round for music tokens")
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


def launch_commands(args):
    """(command lines, whether the audio process is the registry's) for the launch options."""
    if not args.commands:
        return worker_commands(args), True
    commands = custom_commands(args.commands)
    if any(name in commands for name in ("audio", "dit", "decoder")):
        return commands, False
    commands["audio"] = audio_command(args)
    return commands, True


# ---- checkpoints ------------------------------------------------------------


def _has_config(folder):
    return (Path(folder) / "config.json").is_file()


def checkpoint_scheme(folder):
    """The storage scheme of a language-model checkpoint, or None for a mixed one."""
    return storage_scheme(read_config(folder))


def mlx_checkpoint_bits(folder, bits):
    """The width MLX stored a checkpoint at, or None for a BF16 one."""
    block = read_config(folder).get("quantization")
    if not isinstance(block, dict):
        return None
    stored = block.get("bits")
    if bits is not None and bits != stored:
        raise ValueError(f"{folder} is already quantized to {stored} bits by MLX; start with --bits {stored}, or point "
                         "--target at the BF16 language model to choose another width")
    return stored


def mlx_language_model(models, bits, required=False):
    models = Path(models)
    name = MLX_DIRECTORIES.get(bits)
    if name and _has_config(models / name):
        return models / name
    lm = models / "lm"
    if required and not _has_config(lm):
        wanted = f"{models / name} or {lm}" if name else str(lm)
        precision = "bf16" if bits == 16 else f"int{bits}"
        raise FileNotFoundError(f"The {bits}-bit language model needs {wanted}; download it with "
                                f"`tunewick download --precision {precision}`")
    return lm


def vllm_checkpoint(models, target, bits):
    """The folder vLLM loads for `--bits`: a width is a choice of folder."""
    wanted = BITS_SCHEME[bits]
    label = SCHEME_LABEL[wanted]
    if target:
        if not _has_config(target):
            raise ValueError(f"--target {target} has no config.json")
        found = checkpoint_scheme(target)
        if found != wanted:
            found_label = SCHEME_LABEL[found] if found else "a mixed-precision checkpoint"
            raise ValueError(f"--bits {bits} asks for a {label} language model, but --target {target} is "
                             f"{found_label}; drop --bits to load it as it is")
        return Path(target)
    models = Path(models)
    default = models / ("lm" if bits == 16 else f"lm-int{bits}")
    if _has_config(default) and checkpoint_scheme(default) == wanted:
        return default
    hint = "" if bits == 16 else (f"; write one with `python src/tools/quantize_lm.py --source {models / 'lm'} "
                                  f"--out {default} --bits {bits}` in the vLLM environment")
    raise ValueError(f"--bits {bits} with the vLLM language model needs a {label} checkpoint in {default}, and none "
                     f"was found{hint}, or pass one with --target. FP8 and MXFP8 checkpoints are chosen with --target "
                     "(or the service's --precision), not --bits")


def _needs_converted(path):
    return FileNotFoundError(f"The C++ backend needs {path}; convert the models into MODELS/gguf (see the C++ section "
                             "of tunewick/backend/README.md)")


def converted_language_model(gguf, bits):
    gguf = Path(gguf)
    if bits is not None:
        path = gguf / CONVERTED_LM[bits]
        if not path.is_file():
            raise _needs_converted(path)
        return path
    smallest = gguf / CONVERTED_LM[4]
    for width in (4, 8, 16):
        path = gguf / CONVERTED_LM[width]
        if path.is_file():
            if width != 4:
                log.info("{} is missing; the C++ language model loads {}, the smallest converted one", smallest, path)
            return path
    raise _needs_converted(smallest)


def converted_drafter(gguf, bits):
    """The draft model file: never below 8 bits; None when none is converted."""
    gguf = Path(gguf)
    for width in (bits, 8, 16):
        name = CONVERTED_DRAFTER.get(width)
        if name and (gguf / name).is_file():
            return gguf / name
    return None


# ---- runtimes ---------------------------------------------------------------

_importable = {}


def can_import(interpreter, module):
    """Whether `interpreter` finds `module`; asked once per process and interpreter."""
    key = (str(interpreter), module)
    if key not in _importable:
        program = f"import importlib.util, sys; sys.exit(0 if importlib.util.find_spec({module!r}) else 1)"
        try:
            done = subprocess.run([str(interpreter), "-c", program], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=IMPORT_CHECK_SECONDS)
            _importable[key] = done.returncode == 0
        except (OSError, subprocess.SubprocessError):
            _importable[key] = False
    return _importable[key]


def apple_silicon():
    return platform.system() == "Darwin" and platform.machine() == "arm64"


def language_model_default(audio, apple, interpreter):
    if audio == "cpp":
        return "cpp"
    if audio == "mlx" or apple:
        return "mlx"
    if can_import(interpreter, "vllm"):
        return "vllm"
    if can_import(interpreter, "torch"):
        return "nanovllm"
    return "cpp"


def _audio_runtime(args):
    audio = args.backend or ("mlx" if apple_silicon() else "pytorch")
    return audio


def _fill_audio_folders(args):
    models = Path(args.models)
    for name in ("dit", "decoder"):
        if getattr(args, name, None) is None:
            setattr(args, name, str(models / MODEL_DIRECTORIES[name]))


def _refuse_missing(entries):
    if entries:
        raise FileNotFoundError(f"No model found in {', '.join(entries)}. Put the downloaded models in the models "
                                "folder (see docs/INSTALL.md, Models) or choose it with --models.")


def _module(python, name):
    return [str(python), "-m", name]


def _audio_argv(args, audio):
    models = Path(args.models)
    if audio == "cpp":
        gguf = models / "gguf"
        files = [gguf / "dit.gguf", gguf / "decoder.gguf", gguf / "lm.gguf"]
        for path in files:
            if not path.is_file():
                raise _needs_converted(path)
        argv = _module(args.audio_python, "tunewick.backend.cpp.worker") + [
            "--dit", str(files[0]), "--decoder", str(files[1]), "--lm", str(files[2])]
        weights = Path(args.dit) / "weights.safetensors"
        if weights.is_file():
            from ..dit_refiner import refiner_digest

            argv += ["--expected-refiner", refiner_digest(weights)]
    elif audio == "mlx":
        return ["env", "MLX_CONV_WINOGRAD=0"] + _module(args.audio_python, "tunewick.backend.mlx.worker") + [
            "--dit", args.dit, "--decoder", args.decoder]
    else:
        argv = _module(args.audio_python, "tunewick.backend.pytorch.worker") + [
            "--dit", args.dit, "--decoder", args.decoder]
    if args.audio_device:
        argv += ["--device", args.audio_device]
    return argv


def _lm_argv(args, runtime, by_width):
    models = Path(args.models)
    python = args.ar_python
    if runtime == "cpp":
        text = DRAFT_TEXT if args.draft_text is None else args.draft_text
        music = DRAFT_MUSIC if args.draft_music is None else args.draft_music
        model = converted_language_model(models / "gguf", args.bits)
        draft = converted_drafter(models / "gguf", args.bits)
        argv = _module(python, "tunewick.backend.cpp.lm") + ["--model", str(model), "--checkpoint", args.target]
        if draft is not None and (text or music):
            argv += ["--drafter", str(draft)]
        return argv + ["--draft-text", str(text), "--draft-music", str(music)]
    if runtime == "mlx":
        os.environ["TUNEWICK_WEIGHT_BITS"] = str(args.bits or 4)
        argv = _module(python, "tunewick.backend.mlx.lm") + ["--checkpoint", args.target]
        if by_width:
            argv += ["--models", str(models)]
        if args.drafter and _has_config(args.drafter):
            argv += ["--drafter", args.drafter]
        for option, value in (("--draft-text", args.draft_text), ("--draft-music", args.draft_music)):
            if value is not None:
                argv += [option, str(value)]
        return argv
    if runtime == "transformers":
        if args.bits not in (None, 16):
            raise ValueError("--bits is not supported by the Transformers baseline, which runs BF16; use --lm-backend "
                             "vllm, nanovllm, cpp or mlx for a quantized language model")
        argv = _module(python, "tunewick.backend.pytorch.lm_transformers") + ["--checkpoint", args.target]
        return argv + (["--device", args.lm_device] if args.lm_device else [])
    if runtime == "nanovllm":
        if args.bits not in (None, 4, 8, 16):
            raise ValueError("--bits accepts 4, 8 or 16 for the captured-graph runtime")
        if args.drafter or args.draft_text or args.draft_music:
            log.warning(NO_DRAFTER)
        argv = _module(python, "tunewick.backend.pytorch.lm_nanovllm") + ["--checkpoint", args.target]
        if args.bits is not None:
            argv += ["--bits", str(args.bits)]
        return argv + (["--device", args.lm_device] if args.lm_device else [])
    argv = _module(python, "tunewick.backend.pytorch.vllm_runtime.lm") + ["--checkpoint", args.target]
    for option, value in (("--kv-cache-memory-bytes", args.kv_cache_memory_bytes),
                          ("--gpu-memory-utilization", args.gpu_memory_utilization), ("--drafter", args.drafter)):
        if value is not None:
            argv += [option, str(value)]
    return argv


def worker_commands(args):
    """The command lines of the language-model and audio processes for these options."""
    models = Path(args.models)
    audio = _audio_runtime(args)
    if audio == "cpp":
        log.warning(CPP_SLOW)
    runtime = args.lm_backend or language_model_default(audio, apple_silicon(), args.ar_python)
    if runtime == "vllm" and args.bits:
        args.target = str(vllm_checkpoint(models, args.target, args.bits))
    by_width = runtime == "mlx" and not args.target
    if by_width:
        args.target = str(mlx_language_model(models, args.bits or 4))
    if args.target is None:
        args.target = str(models / MODEL_DIRECTORIES["target"])
    _fill_audio_folders(args)
    if runtime == "mlx" and args.drafter is None:
        args.drafter = str(models / MODEL_DIRECTORIES["drafter"])
    names = ("target",) if audio == "cpp" else ("target", "dit", "decoder")
    missing = []
    for name in names:
        folder = getattr(args, name)
        if not _has_config(folder):
            width = MLX_DIRECTORIES.get(args.bits or 4)
            if name == "target" and by_width and width:
                missing.append(f"{models / width} or {folder}")
            else:
                missing.append(str(folder))
    _refuse_missing(missing)
    return {"lm": _lm_argv(args, runtime, by_width), "audio": _audio_argv(args, audio)}


def audio_command(args):
    """The audio process's command line alone; fills the DiT and decoder folders into `args`."""
    audio = _audio_runtime(args)
    if audio == "cpp":
        log.warning(CPP_SLOW)
    _fill_audio_folders(args)
    if audio != "cpp":
        _refuse_missing([folder for folder in (args.dit, args.decoder) if not _has_config(folder)])
    return _audio_argv(args, audio)
