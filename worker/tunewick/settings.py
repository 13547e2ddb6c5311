"""The settings file as the worker reads it, and its own small writer.

The service and the desktop program own `settings.json`; the worker reads
its folders from it and remembers the score-transcription add-on's folder in
it. Every writer of the file takes the advisory lock `settings.lock` beside
it for the whole read-change-write and replaces the file through a new
sibling and a rename, so that the three writers serialise and a reader never
sees half a file.
"""

import fcntl
import json
import os
from pathlib import Path

from . import files

PACKAGE = Path(__file__).resolve().parent
SETTINGS_FILE = "settings.json"
LOCK_FILE = "settings.lock"
FOLDERS = ("models", "audio")
DEFAULT_FOLDERS = {"models": "models", "audio": "outputs"}


def _home():
    return Path(os.environ.get("HOME") or os.environ.get("USERPROFILE") or Path.home())


def config_dir():
    base = os.environ.get("XDG_CONFIG_HOME")
    return (Path(base) if base else _home() / ".config") / "tunewick"


def data_dir():
    base = os.environ.get("XDG_DATA_HOME")
    return (Path(base) if base else _home() / ".local" / "share") / "tunewick"


def root():
    """The source checkout holding the package, else the data folder."""
    checkout = PACKAGE.parent
    if (checkout / "pyproject.toml").is_file():
        return checkout
    return data_dir()


def path():
    return config_dir() / SETTINGS_FILE


def saved():
    """The whole file as an object; {} when it is absent."""
    try:
        with open(path(), encoding="utf-8") as handle:
            value = json.load(handle)
    except FileNotFoundError:
        return {}
    except ValueError:
        # a damaged file must not keep the worker from starting; the
        # programs keep it aside when they next write
        return {}
    return value if isinstance(value, dict) else {}


def directory(name):
    """The saved folder `models` or `audio` when it is not empty, else its default."""
    value = saved().get(name)
    if isinstance(value, str) and value:
        return Path(value).expanduser()
    return root() / DEFAULT_FOLDERS[name]


def update(**values):
    """Merge `values` at the top level (None removes a key) and rewrite the file."""
    file = path()
    file.parent.mkdir(parents=True, exist_ok=True)
    lock = os.open(file.parent / LOCK_FILE, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
    try:
        # flock, as the programs take it: their changes and ours never interleave
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            with open(file, encoding="utf-8") as handle:
                current = json.load(handle)
        except FileNotFoundError:
            current = {}
        if not isinstance(current, dict):
            raise ValueError(f"The settings file {file} does not hold an object")
        for key, value in values.items():
            if value is None:
                current.pop(key, None)
            else:
                current[key] = value
        files.write_file(file, (json.dumps(current, indent=2, ensure_ascii=False) + "\n").encode("utf-8"))
        return current
    finally:
        os.close(lock)


def save(models, audio):
    return update(models=str(models), audio=str(audio))
