"""Add-on folders for the transcription tests: the stand-in transcriber and a `.venv` interpreter."""

import os
import shutil
from pathlib import Path

STANDINS = Path(__file__).resolve().parents[1] / "standins"
PYTHON = "/usr/bin/python3"


def fake_python(folder, script):
    """`<folder>/.venv/bin/python` as a shell script of these lines."""
    python = Path(folder) / ".venv" / "bin" / "python"
    python.parent.mkdir(parents=True, exist_ok=True)
    python.write_text("#!/bin/sh\n" + script + "\n", encoding="utf-8")
    python.chmod(0o755)
    return python


def make_addon(folder, encoder=False, ready=False):
    """A working add-on folder: the stand-in transcriber run by Debian's Python."""
    folder = Path(folder)
    shutil.copytree(STANDINS / "sheetsage2" / "SheetSage2", folder / "SheetSage2", dirs_exist_ok=True)
    (folder / "SheetSage2" / "model.safetensors").write_bytes(b"\0" * 16)
    if encoder:
        (folder / "MERT-v2-FullSong").mkdir(exist_ok=True)
        (folder / "MERT-v2-FullSong" / "model.safetensors").write_bytes(b"\0" * 16)
    if ready:
        (folder / "ready").touch()
    fake_python(folder, f'PYTHONPATH="{STANDINS}" exec {PYTHON} "$@"')
    os.chmod(folder, 0o755)
    return folder
