"""Stand-in for the gguf package: GGUF version 3 files read for their tensors and written with metadata and tensors.

Only what the worker calls: `GGUFReader(path).tensors` (each with `name`,
`tensor_type`, `shape` innermost dimension first, `n_elements` and `data`),
and `GGUFWriter(path, arch)` with `add_string`, `add_float32`, `add_tensor`
(float32 or float16 NumPy arrays), `write_header_to_file`,
`write_kv_data_to_file`, `write_tensors_to_file` and `close`. The layout is
the published one: the magic "GGUF", version 3, the tensor and metadata
counts, the metadata (length-prefixed UTF-8 keys, typed values), the
tensor descriptions (name, dimensions innermost first, type, offset) and
the tensor data, each piece aligned to `general.alignment` (32 by default).
Little-endian only.
"""

import struct
from dataclasses import dataclass
from enum import IntEnum

import numpy as np

GGUF_MAGIC = 0x46554747  # "GGUF" read as a little-endian word
GGUF_VERSION = 3
GGUF_DEFAULT_ALIGNMENT = 32


class GGUFValueType(IntEnum):
    UINT8 = 0
    INT8 = 1
    UINT16 = 2
    INT16 = 3
    UINT32 = 4
    INT32 = 5
    FLOAT32 = 6
    BOOL = 7
    STRING = 8
    ARRAY = 9
    UINT64 = 10
    INT64 = 11
    FLOAT64 = 12


class GGMLQuantizationType(IntEnum):
    F32 = 0
    F16 = 1
    Q4_0 = 2
    Q4_1 = 3
    Q5_0 = 6
    Q5_1 = 7
    Q8_0 = 8
    Q8_1 = 9
    Q2_K = 10
    Q3_K = 11
    Q4_K = 12
    Q5_K = 13
    Q6_K = 14
    Q8_K = 15
    I8 = 24
    I16 = 25
    I32 = 26
    I64 = 27
    F64 = 28
    BF16 = 30


# type -> (elements per block, bytes per block)
GGML_QUANT_SIZES = {
    GGMLQuantizationType.F32: (1, 4), GGMLQuantizationType.F16: (1, 2), GGMLQuantizationType.BF16: (1, 2),
    GGMLQuantizationType.F64: (1, 8), GGMLQuantizationType.I8: (1, 1), GGMLQuantizationType.I16: (1, 2),
    GGMLQuantizationType.I32: (1, 4), GGMLQuantizationType.I64: (1, 8),
    GGMLQuantizationType.Q4_0: (32, 18), GGMLQuantizationType.Q4_1: (32, 20), GGMLQuantizationType.Q5_0: (32, 22),
    GGMLQuantizationType.Q5_1: (32, 24), GGMLQuantizationType.Q8_0: (32, 34), GGMLQuantizationType.Q8_1: (32, 36),
    GGMLQuantizationType.Q2_K: (256, 84), GGMLQuantizationType.Q3_K: (256, 110),
    GGMLQuantizationType.Q4_K: (256, 144), GGMLQuantizationType.Q5_K: (256, 176),
    GGMLQuantizationType.Q6_K: (256, 210), GGMLQuantizationType.Q8_K: (256, 292),
}

_SCALARS = {
    GGUFValueType.UINT8: "<B", GGUFValueType.INT8: "<b", GGUFValueType.UINT16: "<H", GGUFValueType.INT16: "<h",
    GGUFValueType.UINT32: "<I", GGUFValueType.INT32: "<i", GGUFValueType.FLOAT32: "<f", GGUFValueType.BOOL: "<?",
    GGUFValueType.UINT64: "<Q", GGUFValueType.INT64: "<q", GGUFValueType.FLOAT64: "<d",
}

_ARRAY_TYPES = {np.dtype(np.float32): GGMLQuantizationType.F32, np.dtype(np.float16): GGMLQuantizationType.F16}
_DATA_TYPES = {GGMLQuantizationType.F32: np.float32, GGMLQuantizationType.F16: np.float16,
               GGMLQuantizationType.F64: np.float64, GGMLQuantizationType.I8: np.int8,
               GGMLQuantizationType.I16: np.int16, GGMLQuantizationType.I32: np.int32,
               GGMLQuantizationType.I64: np.int64}


def _padding(offset, alignment):
    return -offset % alignment


@dataclass
class ReaderTensor:
    name: str
    tensor_type: GGMLQuantizationType
    shape: np.ndarray
    n_elements: int
    n_bytes: int
    data_offset: int
    data: np.ndarray


class GGUFReader:
    """The metadata and tensors of a GGUF file, read at once."""

    def __init__(self, path, mode="r"):
        with open(path, "rb") as handle:
            self._data = handle.read()
        self._offset = 0
        magic, version = self._unpack("<II")
        if magic != GGUF_MAGIC:
            raise ValueError("GGUF magic invalid")
        if version != GGUF_VERSION:
            raise ValueError(f"Sorry, file appears to be version {version} which we cannot handle")
        tensor_count, kv_count = self._unpack("<QQ")
        fields = {}
        for _ in range(kv_count):
            key = self._string()
            (kind,) = self._unpack("<I")
            fields[key] = self._value(GGUFValueType(kind))
        alignment = int(fields.get("general.alignment", GGUF_DEFAULT_ALIGNMENT))
        infos = []
        for _ in range(tensor_count):
            name = self._string()
            (dimensions,) = self._unpack("<I")
            shape = self._unpack("<" + "Q" * dimensions)
            kind, offset = self._unpack("<IQ")
            infos.append((name, shape, GGMLQuantizationType(kind), offset))
        start = self._offset + _padding(self._offset, alignment)
        self.tensors = [self._tensor(start, *info) for info in infos]

    def _unpack(self, layout):
        values = struct.unpack_from(layout, self._data, self._offset)
        self._offset += struct.calcsize(layout)
        return values

    def _string(self):
        (length,) = self._unpack("<Q")
        text = self._data[self._offset:self._offset + length].decode("utf-8")
        self._offset += length
        return text

    def _value(self, kind):
        if kind == GGUFValueType.STRING:
            return self._string()
        if kind == GGUFValueType.ARRAY:
            inner, count = self._unpack("<IQ")
            return [self._value(GGUFValueType(inner)) for _ in range(count)]
        return self._unpack(_SCALARS[kind])[0]

    def _tensor(self, start, name, shape, kind, offset):
        elements = int(np.prod(shape, dtype=np.int64)) if shape else 1
        block, size = GGML_QUANT_SIZES[kind]
        count = elements // block * size
        begin = start + offset
        raw = np.frombuffer(self._data, dtype=np.uint8, count=count, offset=begin)
        dtype = _DATA_TYPES.get(kind)
        data = raw.view(dtype).reshape(tuple(reversed(shape))) if dtype is not None else raw
        return ReaderTensor(name, kind, np.array(shape, dtype=np.uint64), elements, count, begin, data)


class GGUFWriter:
    """A GGUF file written in three steps after its metadata and tensors are added."""

    def __init__(self, path, arch):
        self._path = path
        self._kv = []
        self._tensors = []
        self._handle = None
        self.add_string("general.architecture", arch)

    def _add(self, key, kind, payload):
        self._kv.append(self._text(key) + struct.pack("<I", kind) + payload)

    @staticmethod
    def _text(text):
        raw = text.encode("utf-8")
        return struct.pack("<Q", len(raw)) + raw

    def add_string(self, key, value):
        self._add(key, GGUFValueType.STRING, self._text(value))

    def add_float32(self, key, value):
        self._add(key, GGUFValueType.FLOAT32, struct.pack("<f", value))

    def add_tensor(self, name, tensor):
        array = np.ascontiguousarray(tensor)
        if array.dtype not in _ARRAY_TYPES:
            raise ValueError(f"Only float32 and float16 tensors are supported by this writer, not {array.dtype}")
        self._tensors.append((name, array))

    def _open(self):
        if self._handle is None:
            self._handle = open(self._path, "wb")
        return self._handle

    def write_header_to_file(self):
        self._open().write(struct.pack("<IIQQ", GGUF_MAGIC, GGUF_VERSION, len(self._tensors), len(self._kv)))

    def write_kv_data_to_file(self):
        handle = self._open()
        for entry in self._kv:
            handle.write(entry)

    def write_tensors_to_file(self):
        handle = self._open()
        offset = 0
        for name, array in self._tensors:
            handle.write(self._text(name) + struct.pack("<I", array.ndim)
                         + struct.pack("<" + "Q" * array.ndim, *reversed(array.shape))
                         + struct.pack("<IQ", _ARRAY_TYPES[array.dtype], offset))
            offset += array.nbytes + _padding(array.nbytes, GGUF_DEFAULT_ALIGNMENT)
        handle.write(b"\0" * _padding(handle.tell(), GGUF_DEFAULT_ALIGNMENT))
        for _, array in self._tensors:
            handle.write(array.tobytes())
            handle.write(b"\0" * _padding(array.nbytes, GGUF_DEFAULT_ALIGNMENT))

    def close(self):
        if self._handle is not None:
            self._handle.close()
            self._handle = None
