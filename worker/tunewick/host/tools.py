"""Where the worker looks for outside programs such as FFmpeg."""

import os
import sys

# A program opened from Finder gets a bare PATH without the package managers'
# folders.
MACOS_TOOL_FOLDERS = ("/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin")


def tool_path(path=None):
    if path is None:
        path = os.environ.get("PATH", "")
    if sys.platform != "darwin":
        return path
    entries = [entry for entry in path.split(os.pathsep) if entry]
    for folder in MACOS_TOOL_FOLDERS:
        if folder not in entries and os.path.isdir(folder):
            entries.append(folder)
    return os.pathsep.join(entries)
