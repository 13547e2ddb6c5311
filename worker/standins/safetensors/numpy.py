"""Stand-in for safetensors.numpy."""

import numpy as np

from ._format import DTYPES, SafetensorError, parse_header, serialize

_NAMES = {np.dtype(numpy_name): name for name, (_, numpy_name) in DTYPES.items() if numpy_name}


def _to_array(dtype, shape, data):
    numpy_name = DTYPES[dtype][1]
    if numpy_name is None:
        raise SafetensorError(f"dtype {dtype} has no numpy type")
    # little-endian on disk whatever the machine
    return np.frombuffer(data, dtype=np.dtype(numpy_name).newbyteorder("<")).reshape(shape).copy()


def save(tensor_dict, metadata=None):
    items = {}
    for name, array in tensor_dict.items():
        array = np.asarray(array)
        kind = array.dtype.newbyteorder("=")
        if kind not in _NAMES:
            raise SafetensorError(f"dtype {array.dtype} cannot be stored")
        items[name] = (_NAMES[kind], list(array.shape),
                       np.ascontiguousarray(array, dtype=kind.newbyteorder("<")).tobytes())
    return serialize(items, metadata)


def save_file(tensor_dict, filename, metadata=None):
    data = save(tensor_dict, metadata)
    with open(filename, "wb") as handle:
        handle.write(data)


def load(data):
    start, _, entries = parse_header(data, len(data))
    return {name: _to_array(dtype, shape, data[start + a:start + b])
            for name, (dtype, shape, a, b) in sorted(entries.items())}


def load_file(filename):
    with open(filename, "rb") as handle:
        return load(handle.read())
