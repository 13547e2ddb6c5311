"""Stand-in for `mlx.core`: eager arrays on NumPy with MLX's names and conventions.

Only what the worker's MLX back end calls exists. Arrays compute at once
(`eval` has nothing left to do); `compile` returns the function itself.
Channels come last in convolutions (NLC, NHWC), weights are [out, taps..., in]
as MLX lays them out. Types follow MLX's promotion: a Python number never
widens an array, float16 with bfloat16 gives float32.

NumPy has no bfloat16: a bfloat16 array keeps float32 values. It reports
the type, two bytes an element and MLX's promotion, but not its rounding, so
the back end is compared with the PyTorch one at float32 precision. float16
arrays are real float16 (products and convolutions accumulate in float32 and
round once, as the GPU does).
"""

import builtins
import json
import math
import struct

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

    @property
    def T(self):
        return transpose(self)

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

    # ---- operators

    def __add__(self, other):
        return add(self, other)

    def __radd__(self, other):
        return add(other, self)

    def __sub__(self, other):
        return subtract(self, other)

    def __rsub__(self, other):
        return subtract(other, self)

    def __mul__(self, other):
        return multiply(self, other)

    def __rmul__(self, other):
        return multiply(other, self)

    def __truediv__(self, other):
        return divide(self, other)

    def __rtruediv__(self, other):
        return divide(other, self)

    def __floordiv__(self, other):
        return floor_divide(self, other)

    def __mod__(self, other):
        return remainder(self, other)

    def __pow__(self, other):
        return power(self, other)

    def __rpow__(self, other):
        return power(other, self)

    def __matmul__(self, other):
        return matmul(self, other)

    def __rmatmul__(self, other):
        return matmul(other, self)

    def __neg__(self):
        return array(-self._a, self._dtype)

    def __abs__(self):
        return abs(self)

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

    # ---- methods

    def astype(self, dtype, stream=None):
        return astype(self, dtype)

    def reshape(self, *shape, stream=None):
        return reshape(self, shape[0] if len(shape) == 1 and isinstance(shape[0], (tuple, list)) else shape)

    def transpose(self, *axes):
        return transpose(self, axes[0] if len(axes) == 1 and isinstance(axes[0], (tuple, list)) else axes or None)

    def swapaxes(self, a, b):
        return swapaxes(self, a, b)

    def flatten(self, start_axis=0, end_axis=-1):
        return flatten(self, start_axis, end_axis)

    def squeeze(self, axis=None):
        return squeeze(self, axis)

    def sum(self, axis=None, keepdims=False):
        return sum(self, axis, keepdims)

    def mean(self, axis=None, keepdims=False):
        return mean(self, axis, keepdims)

    def max(self, axis=None, keepdims=False):
        return max(self, axis, keepdims)

    def min(self, axis=None, keepdims=False):
        return min(self, axis, keepdims)

    def argmax(self, axis=None, keepdims=False):
        return argmax(self, axis, keepdims)

    def all(self, axis=None, keepdims=False):
        return all(self, axis, keepdims)

    def any(self, axis=None, keepdims=False):
        return any(self, axis, keepdims)

    def square(self):
        return square(self)

    def sqrt(self):
        return sqrt(self)

    def exp(self):
        return exp(self)

    def log(self):
        return log(self)

    def abs(self):
        return abs(self)

    def moveaxis(self, source, destination):
        return moveaxis(self, source, destination)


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


# ---- elementwise


def add(a, b, stream=None):
    return _binary(np.add, a, b)


def subtract(a, b, stream=None):
    return _binary(np.subtract, a, b)


def multiply(a, b, stream=None):
    return _binary(np.multiply, a, b)


def divide(a, b, stream=None):
    out = _result_type(a, b)
    if out.kind in "biu":
        out = float32
    with np.errstate(divide="ignore", invalid="ignore"):
        return _binary(np.divide, a, b, out)


def floor_divide(a, b, stream=None):
    return _binary(np.floor_divide, a, b)


def remainder(a, b, stream=None):
    return _binary(np.remainder, a, b)


def power(a, b, stream=None):
    with np.errstate(all="ignore"):
        return _binary(np.power, a, b)


def maximum(a, b, stream=None):
    return _binary(np.maximum, a, b)


def minimum(a, b, stream=None):
    return _binary(np.minimum, a, b)


def equal(a, b, stream=None):
    return _compare(np.equal, a, b)


def not_equal(a, b, stream=None):
    return _compare(np.not_equal, a, b)


def greater(a, b, stream=None):
    return _compare(np.greater, a, b)


def greater_equal(a, b, stream=None):
    return _compare(np.greater_equal, a, b)


def less(a, b, stream=None):
    return _compare(np.less, a, b)


def less_equal(a, b, stream=None):
    return _compare(np.less_equal, a, b)


def logical_and(a, b, stream=None):
    return array(np.logical_and(_np(a), _np(b)), bool_)


def logical_or(a, b, stream=None):
    return array(np.logical_or(_np(a), _np(b)), bool_)


def logical_not(a, stream=None):
    return array(np.logical_not(_np(a)), bool_)


def exp(x, stream=None):
    return _unary(np.exp, x)


def log(x, stream=None):
    return _unary(np.log, x)


def log1p(x, stream=None):
    return _unary(np.log1p, x)


def sin(x, stream=None):
    return _unary(np.sin, x)


def cos(x, stream=None):
    return _unary(np.cos, x)


def tanh(x, stream=None):
    return _unary(np.tanh, x)


def sqrt(x, stream=None):
    return _unary(np.sqrt, x)


def rsqrt(x, stream=None):
    return _unary(lambda v: 1.0 / np.sqrt(v), x)


def sigmoid(x, stream=None):
    return _unary(lambda v: 1.0 / (1.0 + np.exp(-v)), x)


def erf(x, stream=None):
    from scipy import special

    return _unary(special.erf, x)


def erfinv(x, stream=None):
    from scipy import special

    return _unary(special.erfinv, x)


def square(x, stream=None):
    x = _float(x)
    return array(np.square(x._a.astype(_compute(x._dtype))), x._dtype)


def abs(x, stream=None):
    x = _float(x)
    return array(np.abs(x._a), x._dtype)


def sign(x, stream=None):
    x = _float(x)
    return array(np.sign(x._a), x._dtype)


def floor(x, stream=None):
    return _unary(np.floor, x)


def ceil(x, stream=None):
    return _unary(np.ceil, x)


def round(x, decimals=0, stream=None):
    return _unary(lambda v: np.round(v, decimals), x)


def clip(x, a_min, a_max, stream=None):
    x = _float(x)
    return array(np.clip(x._a, _np(a_min), _np(a_max)), x._dtype)


def where(condition, x, y, stream=None):
    out = _result_type(x, y)
    kind = _compute(out)
    return array(np.where(_np(condition), np.asarray(_np(x), dtype=kind), np.asarray(_np(y), dtype=kind)), out)


def isfinite(x, stream=None):
    return array(np.isfinite(_np(x)), bool_)


def isnan(x, stream=None):
    return array(np.isnan(_np(x)), bool_)


def isinf(x, stream=None):
    return array(np.isinf(_np(x)), bool_)


def stop_gradient(x, stream=None):
    return x


def astype(x, dtype, stream=None):
    x = _float(x)
    return array(x._a.astype(dtype.storage), dtype)


# ---- reductions


def _reduce(function, x, axis, keepdims, dtype=None):
    x = _float(x)
    axis = tuple(axis) if isinstance(axis, list) else axis
    value = function(x._a.astype(_compute(x._dtype)), axis=axis, keepdims=keepdims)
    return array(value, dtype or x._dtype)


def sum(x, axis=None, keepdims=False, stream=None):
    x = _float(x)
    # booleans are counted
    return _reduce(np.sum, x.astype(int32) if x.dtype is bool_ else x, axis, keepdims)


def mean(x, axis=None, keepdims=False, stream=None):
    x = _float(x)
    return _reduce(np.mean, x, axis, keepdims, x._dtype if x._dtype.kind in "fc" else float32)


def var(x, axis=None, keepdims=False, ddof=0, stream=None):
    x = _float(x)
    return _reduce(lambda v, axis, keepdims: np.var(v, axis=axis, keepdims=keepdims, ddof=ddof), x, axis, keepdims)


def prod(x, axis=None, keepdims=False, stream=None):
    return _reduce(np.prod, x, axis, keepdims)


def max(x, axis=None, keepdims=False, stream=None):
    return _reduce(np.max, x, axis, keepdims)


def min(x, axis=None, keepdims=False, stream=None):
    return _reduce(np.min, x, axis, keepdims)


def all(x, axis=None, keepdims=False, stream=None):
    return _reduce(np.all, x, axis, keepdims, bool_)


def any(x, axis=None, keepdims=False, stream=None):
    return _reduce(np.any, x, axis, keepdims, bool_)


def argmax(x, axis=None, keepdims=False, stream=None):
    value = np.argmax(_np(x), axis=axis)
    if keepdims and axis is not None:
        value = np.expand_dims(value, axis)
    return array(value, uint32)


def argmin(x, axis=None, keepdims=False, stream=None):
    value = np.argmin(_np(x), axis=axis)
    if keepdims and axis is not None:
        value = np.expand_dims(value, axis)
    return array(value, uint32)


def logsumexp(x, axis=None, keepdims=False, stream=None):
    x = _float(x)
    values = x._a.astype(np.float32)
    top = np.max(values, axis=axis, keepdims=True)
    top = np.where(np.isfinite(top), top, 0)
    out = np.log(np.sum(np.exp(values - top), axis=axis, keepdims=True)) + top
    return array(out if keepdims else np.squeeze(out, axis=axis), x._dtype)


def softmax(x, axis=-1, precise=False, stream=None):
    x = _float(x)
    values = x._a.astype(np.float32)
    shifted = np.exp(values - np.max(values, axis=axis, keepdims=True))
    return array(shifted / np.sum(shifted, axis=axis, keepdims=True), x._dtype)


def cumsum(x, axis=None, reverse=False, inclusive=True, stream=None):
    x = _float(x)
    values = x._a.astype(_compute(x._dtype))
    if axis is None:
        values, axis = values.reshape(-1), 0
    if reverse:
        values = np.flip(values, axis)
    out = np.cumsum(values, axis=axis)
    if not inclusive:
        out = out - values
    if reverse:
        out = np.flip(out, axis)
    return array(out, x._dtype)


def sort(x, axis=-1, stream=None):
    x = _float(x)
    return array(np.sort(x._a, axis=axis, kind="stable"), x._dtype)


def argsort(x, axis=-1, stream=None):
    return array(np.argsort(_np(x), axis=axis, kind="stable"), uint32)


def topk(x, k, axis=-1, stream=None):
    x = _float(x)
    return array(np.take(np.sort(x._a, axis=axis), np.arange(-k, 0), axis=axis), x._dtype)


# ---- shapes


def reshape(x, shape, stream=None):
    x = _float(x)
    return array(x._a.reshape(tuple(shape)), x._dtype)


def transpose(x, axes=None, stream=None):
    x = _float(x)
    return array(np.transpose(x._a, axes), x._dtype)


def swapaxes(x, a, b, stream=None):
    x = _float(x)
    return array(np.swapaxes(x._a, a, b), x._dtype)


def moveaxis(x, source, destination, stream=None):
    x = _float(x)
    return array(np.moveaxis(x._a, source, destination), x._dtype)


def flatten(x, start_axis=0, end_axis=-1, stream=None):
    x = _float(x)
    shape = list(x.shape)
    end = end_axis % len(shape) if shape else 0
    new = shape[:start_axis] + [int(np.prod(shape[start_axis:end + 1]))] + shape[end + 1:]
    return array(x._a.reshape(new), x._dtype)


def squeeze(x, axis=None, stream=None):
    x = _float(x)
    return array(np.squeeze(x._a, axis=axis), x._dtype)


def expand_dims(x, axis, stream=None):
    x = _float(x)
    return array(np.expand_dims(x._a, axis), x._dtype)


def broadcast_to(x, shape, stream=None):
    x = _float(x)
    return array(np.broadcast_to(x._a, tuple(shape)).copy(), x._dtype)


def concatenate(arrays, axis=0, stream=None):
    arrays = [_float(a) for a in arrays]
    out = arrays[0]._dtype
    for other in arrays[1:]:
        out = _promote(out, other._dtype)
    return array(np.concatenate([a._a.astype(out.storage) for a in arrays], axis=axis), out)


def stack(arrays, axis=0, stream=None):
    arrays = [_float(a) for a in arrays]
    out = arrays[0]._dtype
    for other in arrays[1:]:
        out = _promote(out, other._dtype)
    return array(np.stack([a._a.astype(out.storage) for a in arrays], axis=axis), out)


def split(x, indices_or_sections, axis=0, stream=None):
    x = _float(x)
    return [array(part, x._dtype) for part in np.split(x._a, indices_or_sections, axis=axis)]


def repeat(x, repeats, axis=None, stream=None):
    x = _float(x)
    return array(np.repeat(x._a, repeats, axis=axis), x._dtype)


def tile(x, reps, stream=None):
    x = _float(x)
    return array(np.tile(x._a, reps), x._dtype)


def pad(x, pad_width, mode="constant", constant_values=0, stream=None):
    x = _float(x)
    return array(np.pad(x._a, pad_width, mode="constant", constant_values=_np(constant_values)), x._dtype)


def take(x, indices, axis=None, stream=None):
    x = _float(x)
    return array(np.take(x._a, np.asarray(_np(indices)).astype(np.int64), axis=axis), x._dtype)


def take_along_axis(x, indices, axis, stream=None):
    x = _float(x)
    return array(np.take_along_axis(x._a, np.asarray(_np(indices)).astype(np.int64), axis=axis), x._dtype)


def tril(x, k=0, stream=None):
    x = _float(x)
    return array(np.tril(x._a, k), x._dtype)


def triu(x, k=0, stream=None):
    x = _float(x)
    return array(np.triu(x._a, k), x._dtype)


def flip(x, axis=None):
    x = _float(x)
    return array(np.flip(x._a, axis), x._dtype)


def contiguous(x, allow_col_major=False, stream=None):
    return x


# ---- creation


def zeros(shape, dtype=float32, stream=None):
    return array(np.zeros(shape, dtype=dtype.storage), dtype)


def ones(shape, dtype=float32, stream=None):
    return array(np.ones(shape, dtype=dtype.storage), dtype)


def full(shape, vals, dtype=None, stream=None):
    dtype = dtype or _dtype_of(vals) or array(vals).dtype
    return array(np.full(shape, _np(vals), dtype=dtype.storage), dtype)


def zeros_like(x, stream=None):
    return zeros(x.shape, x.dtype)


def ones_like(x, stream=None):
    return ones(x.shape, x.dtype)


def arange(start, stop=None, step=None, dtype=None, stream=None):
    if stop is None:
        start, stop = 0, start
    step = 1 if step is None else step
    floats = builtins.any(isinstance(v, float) for v in (start, stop, step))
    dtype = dtype or (float32 if floats else int32)
    return array(np.arange(start, stop, step, dtype=np.float64 if floats else np.int64).astype(dtype.storage), dtype)


def linspace(start, stop, num=50, dtype=float32, stream=None):
    return array(np.linspace(start, stop, num, dtype=np.float32).astype(dtype.storage), dtype)


def eye(n, m=None, k=0, dtype=float32, stream=None):
    return array(np.eye(n, m, k, dtype=dtype.storage), dtype)


# ---- linear algebra


def matmul(a, b, stream=None):
    out = _result_type(a, b)
    kind = _compute(out)
    return array(np.matmul(np.asarray(_np(a), dtype=kind), np.asarray(_np(b), dtype=kind)), out)


def addmm(c, a, b, alpha=1.0, beta=1.0, stream=None):
    return add(multiply(matmul(a, b), alpha), multiply(c, beta))


def einsum(subscripts, *operands, stream=None):
    out = operands[0].dtype
    for other in operands[1:]:
        out = _promote(out, other.dtype)
    kind = _compute(out)
    return array(np.einsum(subscripts, *[np.asarray(_np(o), dtype=kind) for o in operands], optimize=True), out)


def outer(a, b, stream=None):
    return _binary(np.outer, a, b)


# ---- convolutions


def _pairs(value, dims):
    if isinstance(value, (tuple, list)):
        return [int(v) for v in value]
    return [int(value)] * dims


def conv_general(input, weight, stride=1, padding=0, kernel_dilation=1, input_dilation=1, groups=1, flip=False,
                 stream=None):
    """Channels-last N-d convolution: input [N, *spatial, C], weight [O, *kernel, C / groups]."""
    out = _promote(input.dtype, weight.dtype)
    x = input._a.astype(np.float32)
    w = weight._a.astype(np.float32)
    dims = x.ndim - 2
    stride, kdil, idil = _pairs(stride, dims), _pairs(kernel_dilation, dims), _pairs(input_dilation, dims)
    if isinstance(padding, (tuple, list)) and len(padding) == 2 and isinstance(padding[0], (tuple, list)):
        low, high = _pairs(padding[0], dims), _pairs(padding[1], dims)
    else:
        low = high = _pairs(padding, dims)
    if flip:
        w = np.flip(w, axis=tuple(range(1, 1 + dims)))
    if builtins.any(d > 1 for d in idil):
        shape = [x.shape[0]] + [(size - 1) * d + 1 for size, d in zip(x.shape[1:-1], idil)] + [x.shape[-1]]
        dilated = np.zeros(shape, np.float32)
        dilated[(slice(None),) + tuple(slice(None, None, d) for d in idil)] = x
        x = dilated
    pads = [(0, 0)] + [(max(lo, 0), max(hi, 0)) for lo, hi in zip(low, high)] + [(0, 0)]
    x = np.pad(x, pads)
    # negative padding crops
    crop = tuple(slice(-lo if lo < 0 else 0, x.shape[1 + i] + hi if hi < 0 else None)
                 for i, (lo, hi) in enumerate(zip(low, high)))
    x = x[(slice(None),) + crop]
    kernel = w.shape[1:-1]
    spans = [(k - 1) * d + 1 for k, d in zip(kernel, kdil)]
    windows = np.lib.stride_tricks.sliding_window_view(x, spans, axis=tuple(range(1, 1 + dims)))
    # windows: [N, *positions, C, *spans]; keep the dilated taps and the strides
    windows = windows[(slice(None),) + tuple(slice(None, None, s) for s in stride) + (slice(None),)
                      + tuple(slice(None, None, d) for d in kdil)]
    channels = x.shape[-1]
    per = channels // groups
    outputs = w.shape[0] // groups
    positions = windows.shape[1:1 + dims]
    taps = int(np.prod(kernel))
    # [N, positions, G, per, taps] against [G, outputs, taps, per]
    gathered = windows.reshape((x.shape[0],) + positions + (groups, per, taps))
    weights = w.reshape(groups, outputs, taps, per)
    if groups == 1:
        result = np.tensordot(gathered[..., 0, :, :], weights[0], axes=([-2, -1], [2, 1]))
    else:
        result = np.einsum("...gct,gotc->...go", gathered, weights, optimize=True)
        result = result.reshape(result.shape[:-2] + (groups * outputs,))
    return array(result.astype(out.storage), out)


def conv1d(input, weight, stride=1, padding=0, dilation=1, groups=1, stream=None):
    return conv_general(input, weight, stride, padding, dilation, 1, groups)


def conv2d(input, weight, stride=1, padding=0, dilation=1, groups=1, stream=None):
    return conv_general(input, weight, stride, padding, dilation, 1, groups)


def conv_transpose1d(input, weight, stride=1, padding=0, dilation=1, output_padding=0, groups=1, stream=None):
    """The gradient of conv1d: weight [O, K, C]; length (L - 1)·stride - 2·padding + dilation·(K - 1) + 1."""
    kernel = weight.shape[1]
    edge = dilation * (kernel - 1) - padding
    return conv_general(input, weight, 1, ([edge], [edge + output_padding]), dilation, stride, groups, flip=True)


# ---- quantisation (affine, packed little end first into 32-bit words)


def quantize(w, group_size=64, bits=4, stream=None):
    values = w._a.astype(np.float32)
    rows, columns = values.shape[:-1], values.shape[-1]
    if columns % group_size:
        raise ValueError(f"[quantize] The last dimension of the matrix needs to be divisible by the group size "
                         f"{group_size}")
    groups = values.reshape(rows + (columns // group_size, group_size))
    low, high = groups.min(-1), groups.max(-1)
    levels = (1 << bits) - 1
    scales = np.where(high > low, (high - low) / levels, 1.0).astype(np.float32)
    codes = np.clip(np.round((groups - low[..., None]) / scales[..., None]), 0, levels).astype(np.uint32)
    per_word = 32 // bits
    codes = codes.reshape(rows + (columns // per_word, per_word))
    shifts = (np.arange(per_word, dtype=np.uint32) * bits)
    packed = np.bitwise_or.reduce(codes << shifts, axis=-1).astype(np.uint32)
    return array(packed, uint32), array(scales, w.dtype), array(low, w.dtype)


def dequantize(w, scales, biases, group_size=64, bits=4, stream=None):
    per_word = 32 // bits
    words = w._a.astype(np.uint32)
    shifts = np.arange(per_word, dtype=np.uint32) * bits
    codes = (words[..., None] >> shifts) & np.uint32((1 << bits) - 1)
    codes = codes.reshape(words.shape[:-1] + (-1,)).astype(np.float32)
    groups = codes.reshape(codes.shape[:-1] + (-1, group_size))
    values = groups * scales._a.astype(np.float32)[..., None] + biases._a.astype(np.float32)[..., None]
    return array(values.reshape(codes.shape), scales.dtype)


def quantized_matmul(x, w, scales, biases, transpose=True, group_size=64, bits=4, stream=None):
    full_weight = dequantize(w, scales, biases, group_size, bits)
    return matmul(x, full_weight.T if transpose else full_weight)


# ---- evaluation, compilation, devices and memory


def _walk(tree):
    if isinstance(tree, (list, tuple)):
        for item in tree:
            yield from _walk(item)
    elif isinstance(tree, dict):
        for item in tree.values():
            yield from _walk(item)
    elif tree is not None and not isinstance(tree, array):
        raise ValueError(f"[eval] Expected arrays, got {type(tree).__name__}")


def eval(*trees):
    for tree in trees:
        for _ in _walk(tree):
            pass


def async_eval(*trees):
    eval(*trees)


def compile(fun, inputs=None, outputs=None, shapeless=False):
    return fun


class DeviceType:
    cpu = "cpu"
    gpu = "gpu"


class Device:
    def __init__(self, type, index=0):
        self.type, self.index = type, index

    def __eq__(self, other):
        return isinstance(other, Device) and (self.type, self.index) == (other.type, other.index)

    def __hash__(self):
        return hash((self.type, self.index))

    def __repr__(self):
        return f"Device({self.type}, {self.index})"


cpu = Device(DeviceType.cpu)
gpu = Device(DeviceType.gpu)
_state = {"device": gpu, "cache_limit": 0, "memory_limit": 0}


def set_default_device(device):
    _state["device"] = device


def default_device():
    return _state["device"]


def set_cache_limit(limit):
    previous, _state["cache_limit"] = _state["cache_limit"], int(limit)
    return previous


def set_memory_limit(limit):
    previous, _state["memory_limit"] = _state["memory_limit"], int(limit)
    return previous


# NumPy hands memory back to the system itself: nothing is cached and no peak is kept.
def get_active_memory():
    return 0


def get_peak_memory():
    return 0


def get_cache_memory():
    return 0


def reset_peak_memory():
    pass


def clear_cache():
    pass


# ---- files


_SAFETENSORS = {"F32": (float32, "<f4"), "F16": (float16, "<f2"), "BF16": (bfloat16, None), "I32": (int32, "<i4"),
                "I64": (int64, "<i8"), "U32": (uint32, "<u4"), "U8": (uint8, "u1"), "I8": (int8, "i1"),
                "BOOL": (bool_, "?"), "I16": (int16, "<i2"), "U16": (uint16, "<u2"), "U64": (uint64, "<u8")}


def _read_safetensors(path, return_metadata):
    with open(path, "rb") as handle:
        size = struct.unpack("<Q", handle.read(8))[0]
        header = json.loads(handle.read(size))
        base = 8 + size
        metadata = header.pop("__metadata__", None) or {}
        arrays = {}
        for name, entry in sorted(header.items()):
            dtype, layout = _SAFETENSORS[entry["dtype"]]
            start, end = entry["data_offsets"]
            handle.seek(base + start)
            raw = handle.read(end - start)
            if layout is None:
                values = (np.frombuffer(raw, "<u2").astype(np.uint32) << 16).view(np.float32)
            else:
                values = np.frombuffer(raw, layout)
            arrays[name] = array(values.reshape(entry["shape"]).astype(dtype.storage), dtype)
    return (arrays, metadata) if return_metadata else arrays


def load(file, format=None, return_metadata=False, stream=None):
    path = str(file)
    if (format or path.rsplit(".", 1)[-1]) == "safetensors":
        return _read_safetensors(path, return_metadata)
    if path.endswith(".npy"):
        return array(np.load(path, allow_pickle=False))
    raise ValueError(f"[load] Unsupported file {path}")


def save_safetensors(file, arrays, metadata=None):
    items = {}
    for name, value in arrays.items():
        if value.dtype is bfloat16:
            words = value._a.astype(np.float32).view(np.uint32)
            # round to nearest even, as a conversion to bfloat16 does
            rounded = ((words + 0x7FFF + ((words >> 16) & 1)) >> 16).astype("<u2")
            items[name] = ("BF16", value.shape, rounded.tobytes())
        else:
            code = next(key for key, (dtype, _) in _SAFETENSORS.items() if dtype is value.dtype)
            items[name] = (code, value.shape, np.ascontiguousarray(value._a, _SAFETENSORS[code][1]).tobytes())
    header = {} if metadata is None else {"__metadata__": dict(metadata)}
    offset = 0
    for name in sorted(items):
        code, shape, raw = items[name]
        header[name] = {"dtype": code, "shape": list(shape), "data_offsets": [offset, offset + len(raw)]}
        offset += len(raw)
    encoded = json.dumps(header).encode("utf-8")
    encoded += b" " * (-len(encoded) % 8)
    with open(str(file), "wb") as handle:
        handle.write(struct.pack("<Q", len(encoded)) + encoded)
        for name in sorted(items):
            handle.write(items[name][2])


inf = math.inf
nan = math.nan
pi = math.pi

from . import fast, fft, metal, random  # noqa: E402,F401  (mlx.core.fast and the others)
