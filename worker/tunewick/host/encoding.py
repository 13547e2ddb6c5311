"""UTF-8 on every stream of the worker and in every child it starts."""

import os
import sys

from .tools import tool_path

UTF8_ENVIRONMENT = {"PYTHONUTF8": "1", "PYTHONIOENCODING": "utf-8"}

# A relative SSLKEYLOGFILE made every TLS context open a file in the worker's
# folder, and a failure to open it killed the language-model worker.
DROPPED_ENVIRONMENT = ("SSLKEYLOGFILE",)


def child_environment(environment=None):
    env = dict(os.environ if environment is None else environment)
    for name in DROPPED_ENVIRONMENT:
        env.pop(name, None)
    env.update(UTF8_ENVIRONMENT)
    path = env.get("PATH")
    if path:
        env["PATH"] = tool_path(path)
    return env


def utf8_streams(*streams):
    """Switch text streams to UTF-8 in place.

    The objects stay the same, so code that already holds them keeps working;
    no code page of the machine decides what a parent reads.
    """
    if not streams:
        streams = (sys.stdin, sys.stdout, sys.stderr)
    for stream in streams:
        reconfigure = getattr(stream, "reconfigure", None)
        if reconfigure is None:
            continue
        try:
            reconfigure(encoding="utf-8", errors="backslashreplace")
        except (ValueError, OSError):
            # detached or closed
            pass
