"""The types and the array of the `mlx.core` stand-in, which every operation module builds on."""

import builtins
import math

import numpy as np


class Dtype:
    def __init__(self, name, size, storage, kind):
        self.name, self.size, self.storage, self.kind = name, size, np.dtype(storage), kind

    def __repr__(self):
        return f"mlx.core.{self.name}"

    def __reduce__(self):
        return (_dtype_by_name, (self.name,))


bool_ = Dtype("bool", 1, np.bool_, "b")
uint8 = Dtype("uint8", 1, np.uint8, "u")
uint16 = Dtype("uint16", 2, np.uint16, "u")
uint32 = Dtype("uint32", 4, np.uint32, "u")
uint64 = Dtype("uint64", 8, np.uint64, "u")
int8 = Dtype("int8", 1, np.int8, "i")
int16 = Dtype("int16", 2, np.int16, "i")
int32 = Dtype("int32", 4, np.int32, "i")
int64 = Dtype("int64", 8, np.int64, "i")
float16 = Dtype("float16", 2, np.float16, "f")
bfloat16 = Dtype("bfloat16", 2, np.float32, "f")
float32 = Dtype("float32", 4, np.float32, "f")
complex64 = Dtype("complex64", 8, np.complex64, "c")

_DTYPES = [bool_, uint8, uint16, uint32, uint64, int8, int16, int32, int64, float16, bfloat16, float32, complex64]
_BY_STORAGE = {np.dtype(np.bool_): bool_, np.dtype(np.uint8): uint8, np.dtype(np.uint16): uint16,
               np.dtype(np.uint32): uint32, np.dtype(np.uint64): uint64, np.dtype(np.int8): int8,
               np.dtype(np.int16): int16, np.dtype(np.int32): int32, np.dtype(np.int64): int64,
               np.dtype(np.float16): float16, np.dtype(np.float32): float32, np.dtype(np.float64): float32,
               np.dtype(np.complex64): complex64, np.dtype(np.complex128): complex64}
_RANK = {"b": 0, "u": 1, "i": 1, "f": 2, "c": 3}


def _dtype_by_name(name):
    return next(d for d in _DTYPES if d.name == name)


class DtypeCategory:
    floating = "f"
    integer = "iu"
    complexfloating = "c"


floating, integer, complexfloating = DtypeCategory.floating, DtypeCategory.integer, DtypeCategory.complexfloating


def issubdtype(dtype, category):
    if isinstance(category, Dtype):
        return dtype is category
    return dtype.kind in category


def _promote(a, b):
    if a is b:
        return a
    if a.kind == b.kind == "f":
        return float32 if {a, b} == {float16, bfloat16} else builtins.max(a, b, key=lambda d: d.size)
    if _RANK[a.kind] != _RANK[b.kind]:
        return a if _RANK[a.kind] > _RANK[b.kind] else b
    if a.kind == "b":
        return a
    return builtins.max(a, b, key=lambda d: d.size)


class array:
    """An MLX array: a NumPy value and its MLX type."""

    __array_ufunc__ = None  # NumPy operands on the left give way to these operators

    def __init__(self, value, dtype=None):
        if isinstance(value, array):
            data, found = value._a, value._dtype
        else:
            data = np.asarray(value)
            if data.dtype == object:
                data = np.asarray([_np(item) for item in value])
            if isinstance(value, bool) or data.dtype == np.bool_:
                found = bool_
            elif isinstance(value, int) and not isinstance(value, bool):
                found = int32
            elif isinstance(value, float):
                found = float32
            elif data.dtype.kind in "iu" and not isinstance(value, np.ndarray):
                found = int32  # Python integer lists
            elif data.dtype.kind == "f" and not isinstance(value, np.ndarray):
                found = float32
            else:
                found = _BY_STORAGE[data.dtype]
        dtype = dtype or found
        self._dtype = dtype
        self._a = np.asarray(data, dtype=dtype.storage)

    # ---- properties

    @property
    def dtype(self):
        return self._dtype

    @property
    def shape(self):
        return tuple(self._a.shape)

    @property
    def ndim(self):
        return self._a.ndim

    @property
    def size(self):
        return int(self._a.size)

    @property
    def itemsize(self):
        return self._dtype.size

    @property
    def nbytes(self):
        return self.size * self._dtype.size

    def __len__(self):
        return len(self._a)

    def __iter__(self):
        return (self[i] for i in range(len(self)))

    def __array__(self, dtype=None):
        return self._a if dtype is None else self._a.astype(dtype)

    def __repr__(self):
        return f"array({self._a.tolist()!r}, dtype={self._dtype.name})"

    def item(self):
        return self._a.item()

    def tolist(self):
        return self._a.tolist()

    def __float__(self):
        return float(self._a)

    def __int__(self):
        return int(self._a)

    def __bool__(self):
        return bool(self._a)

    def __index__(self):
        return int(self._a)

    # ---- indexing

    def __getitem__(self, index):
        return array(self._a[_index(index)], self._dtype)

    def __setitem__(self, index, value):
        self._a[_index(index)] = _np(value)

    def __neg__(self):
        return array(-self._a, self._dtype)

    def __invert__(self):
        return array(~self._a, self._dtype)

    def __and__(self, other):
        return _binary(np.logical_and if self._dtype is bool_ else np.bitwise_and, self, other)

    def __or__(self, other):
        return _binary(np.logical_or if self._dtype is bool_ else np.bitwise_or, self, other)

    def __lt__(self, other):
        return _compare(np.less, self, other)

    def __le__(self, other):
        return _compare(np.less_equal, self, other)

    def __gt__(self, other):
        return _compare(np.greater, self, other)

    def __ge__(self, other):
        return _compare(np.greater_equal, self, other)

    def __eq__(self, other):
        return _compare(np.equal, self, other)

    def __ne__(self, other):
        return _compare(np.not_equal, self, other)

    __hash__ = object.__hash__


def _np(value):
    return value._a if isinstance(value, array) else value


def _index(index):
    if isinstance(index, tuple):
        return tuple(_np(part) for part in index)
    return _np(index)


def _dtype_of(value):
    if isinstance(value, array):
        return value._dtype
    return None


def _result_type(a, b):
    da, db = _dtype_of(a), _dtype_of(b)
    if da and db:
        return _promote(da, db)
    known = da or db
    other = b if da else a
    if known is None:
        return array(other).dtype
    # a Python number takes the array's type, unless it is a float meeting an integer array
    if isinstance(other, float) and known.kind in "biu":
        return float32
    if isinstance(other, complex):
        return complex64
    if isinstance(other, np.ndarray):
        return _promote(known, _BY_STORAGE[other.dtype])
    return known


def _compute(dtype):
    """The NumPy type operations of an MLX type compute in."""
    return np.float32 if dtype is float16 or dtype is bfloat16 else dtype.storage


def _binary(function, a, b, dtype=None):
    out = dtype or _result_type(a, b)
    kind = _compute(out)
    return array(function(np.asarray(_np(a), dtype=kind), np.asarray(_np(b), dtype=kind)), out)


def _compare(function, a, b):
    out = _result_type(a, b)
    kind = _compute(out)
    return array(function(np.asarray(_np(a), dtype=kind), np.asarray(_np(b), dtype=kind)), bool_)


def _unary(function, x, dtype=None):
    x = x if isinstance(x, array) else array(x)
    out = dtype or (x._dtype if x._dtype.kind in "fc" else float32)
    with np.errstate(all="ignore"):
        return array(function(x._a.astype(_compute(out))), out)


def _float(x):
    return x if isinstance(x, array) else array(x)


inf = math.inf
nan = math.nan
pi = math.pi

# the operations, then the submodules that MLX makes attributes of mlx.core
