"""Runs the SheetSage2 transcriber inside its own Python environment.

    <python> sheetsage2_runner.py --root FOLDER [--result FILE] --check
    <python> sheetsage2_runner.py --root FOLDER [--result FILE] --audio SONG --out FOLDER [--melody-only]

This script is started with the add-on's interpreter, never the worker's:
it imports nothing of the worker package, and the worker imports nothing of
it. It writes one JSON object (non-ASCII kept) to `--result`, else to
standard output. The model code comes from `<root>/SheetSage2` alone; the
worker starts it with the hub libraries offline, so nothing is fetched.
"""

import argparse
import importlib.util
import json
import os
import platform
import shutil
import subprocess
import sys
import time
from pathlib import Path

MODEL = "SheetSage2"
ENCODER = "MERT-v2-FullSong"
REQUIRED = ("config.json", "model.safetensors", "infer.py")


def parse(argv):
    parser = argparse.ArgumentParser(description="SheetSage2 check and transcription")
    parser.add_argument("--root", required=True)
    parser.add_argument("--result")
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--audio")
    parser.add_argument("--out")
    parser.add_argument("--melody-only", action="store_true")
    args = parser.parse_args(argv)
    if not args.check and not (args.audio and args.out):
        parser.error("give --check, or --audio and --out")
    return args


def prepare_musa():
    """Moore Threads cards answer as CUDA once their bridge is loaded, before PyTorch is."""
    try:
        if importlib.util.find_spec("torch_musa") is None:
            return
        import torch_musa  # noqa: F401

        os.environ.setdefault("TORCHADA_FORCE_CUDA_AVAILABLE", "1")
        import torchada  # noqa: F401
    except Exception:
        pass


def pick_device(torch):
    if torch.cuda.is_available():
        return "cuda"
    mps = getattr(torch.backends, "mps", None)
    if mps is not None and mps.is_available():
        return "mps"
    return "cpu"


def check(root, device, torch):
    model = root / MODEL
    missing = [f"{MODEL}/{name}" for name in REQUIRED if not (model / name).exists()]
    try:
        import transformers

        transformers_version = transformers.__version__
    except Exception:
        transformers_version = None
    return {
        "ok": not missing,
        "missing": missing,
        "encoder": ENCODER if (root / ENCODER / "model.safetensors").exists() else "huggingface cache",
        "device": device,
        "torch": torch.__version__,
        "transformers": transformers_version,
        "python": platform.python_version(),
    }


def load_model(root, device):
    from transformers import AutoModel

    options = {"trust_remote_code": True, "local_files_only": True}
    encoder = root / ENCODER
    if (encoder / "model.safetensors").exists():
        options["base_model_path"] = str(encoder)
    model = AutoModel.from_pretrained(str(root / MODEL), **options)
    return model.to(device).eval()


def metal_relief(torch):
    """On Metal the decoder grows its key and value tensors each step; the cache is emptied as it goes."""

    def progress(stage, *_):
        if "decod" in str(stage).lower():
            torch.mps.synchronize()
            torch.mps.empty_cache()

    return progress


def probed_seconds(song):
    """The song's length from the audio library's FFmpeg reader, else from ffprobe."""
    try:
        import torchaudio

        info = torchaudio.info(song)
        return info.num_frames / info.sample_rate
    except Exception:
        pass
    completed = subprocess.run(
        ["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1", song],
        stdin=subprocess.DEVNULL, capture_output=True, text=True, check=True)
    return float(completed.stdout.strip())


def transcribe(args, root, device, torch):
    started = time.monotonic()
    model = load_model(root, device)
    load_seconds = time.monotonic() - started
    options = {"out_dir": args.out, "melody_only": bool(args.melody_only)}
    if device == "mps":
        options["progress"] = metal_relief(torch)
    seconds = None
    source = args.audio
    # A prepared environment without FFmpeg gets the samples: the worker sends FLAC, which libsndfile reads.
    if (shutil.which("ffmpeg") is None or shutil.which("ffprobe") is None) and (root / "ready").exists():
        import soundfile

        samples, rate = soundfile.read(args.audio, dtype="float32", always_2d=True)
        source = (samples.T.copy(), rate)
        seconds = len(samples) / rate
    started = time.monotonic()
    result = model.transcribe(source, **options)
    transcribe_seconds = time.monotonic() - started
    if seconds is None:
        seconds = probed_seconds(args.audio)
    return {
        "abc": result.get("abc") or "",
        "abc_error": result.get("abc_error"),
        "warnings": list(result.get("warnings") or []),
        "device": device,
        "seconds": seconds,
        "load_seconds": round(load_seconds, 1),
        "transcribe_seconds": round(transcribe_seconds, 1),
    }


def main(argv=None):
    args = parse(sys.argv[1:] if argv is None else argv)
    root = Path(args.root)
    prepare_musa()
    import torch

    device = pick_device(torch)
    result = check(root, device, torch) if args.check else transcribe(args, root, device, torch)
    text = json.dumps(result, ensure_ascii=False)
    if args.result:
        Path(args.result).write_text(text, encoding="utf-8")
    else:
        print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
