"""Stand-in for the safetensors library (see ../README.md)."""

import mmap
import os

from ._format import SafetensorError, parse_header

__all__ = ["SafetensorError", "safe_open"]


class safe_open:
    """Lazy reader: only the header is parsed until a tensor is asked for."""

    def __init__(self, filename, framework, device="cpu"):
        if framework not in ("pt", "torch", "np", "numpy"):
            raise SafetensorError(f"framework {framework} is not supported")
        self._framework = framework
        self._device = device
        self._file = open(filename, "rb")
        try:
            size = os.fstat(self._file.fileno()).st_size
            self._map = mmap.mmap(self._file.fileno(), 0, access=mmap.ACCESS_READ) if size else b""
            self._start, self._metadata, self._entries = parse_header(self._map, size)
        except BaseException:
            self._file.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if isinstance(self._map, mmap.mmap):
            self._map.close()
        self._file.close()

    def keys(self):
        return sorted(self._entries)

    def metadata(self):
        return self._metadata

    def _raw(self, name):
        dtype, shape, start, end = self._entries[name]
        return dtype, shape, bytes(self._map[self._start + start:self._start + end])

    def get_tensor(self, name):
        if name not in self._entries:
            raise SafetensorError(f"File does not contain tensor {name}")
        dtype, shape, data = self._raw(name)
        if self._framework in ("pt", "torch"):
            from .torch import _to_tensor

            return _to_tensor(dtype, shape, data, self._device)
        from .numpy import _to_array

        return _to_array(dtype, shape, data)
