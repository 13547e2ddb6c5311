"""Files replaced whole: a reader sees the old content or the new one, never a part.

The same way as the service's: a new sibling "<stem>.<32 hex>.tmp", created
exclusively, flushed, renamed over the file, and the folder flushed after.
"""

import contextlib
import os
import secrets


def fsync_folder(path):
    """Makes the renames inside the folder `path` reach the disk."""
    descriptor = os.open(path, os.O_RDONLY)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


@contextlib.contextmanager
def replaced(path):
    """A binary handle on a new sibling of `path` that takes its place, on the
    disk, when the block ends; an error in the block leaves `path` as it was."""
    temporary = path.with_name(f"{path.stem}.{secrets.token_hex(16)}.tmp")
    descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o644)
    try:
        with os.fdopen(descriptor, "wb") as handle:
            yield handle
            handle.flush()
            os.fsync(handle.fileno())
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except FileNotFoundError:
            pass
        raise
    fsync_folder(path.parent)


def write_file(path, data):
    """The whole of `data` in `path` or none of it, even if the process dies half-way."""
    with replaced(path) as handle:
        handle.write(data)
