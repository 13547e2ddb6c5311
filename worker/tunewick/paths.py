"""Ids and file names from requests, checked before they become paths.

The service checks them too; the worker checks again so that no request
can reach outside a version folder whatever sent it.
"""

import re
from pathlib import Path

_ID = re.compile(r"[0-9a-f]{32}")


def valid_id(value):
    """Exactly 32 lowercase hexadecimal characters (a version-4 UUID without hyphens)."""
    return isinstance(value, str) and _ID.fullmatch(value) is not None


def checked_id(value, what="song"):
    if not valid_id(value):
        raise ValueError(f"Invalid {what} ID")
    return value


def bare_name(value):
    """A file name without any folder part."""
    return (
        isinstance(value, str)
        and value not in ("", ".", "..")
        and "/" not in value
        and "\\" not in value
        and ".." not in value
        and "\0" not in value
    )


def checked_name(value, what="file name"):
    if not bare_name(value):
        raise ValueError(f"Invalid {what}")
    return value


def version_folder(versions, song_id):
    return Path(versions) / checked_id(song_id)


def version_file(versions, song_id, name):
    return version_folder(versions, song_id) / checked_name(name)
