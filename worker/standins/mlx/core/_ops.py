"""Elementwise operations, reductions, shapes, creation and products of the `mlx.core` stand-in."""

import builtins

import numpy as np

from ._array import (_binary, _compare, _compute, _dtype_of, _float, _np, _promote, _result_type, _unary, array,
               bool_, float32, int32, uint32)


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


def put_along_axis(x, indices, values, axis, stream=None):
    """A copy of x with `values` written at `indices` along `axis` (a later duplicate wins)."""
    x = _float(x)
    out = x._a.copy()
    np.put_along_axis(out, np.asarray(_np(indices)).astype(np.int64), np.asarray(_np(values), dtype=out.dtype),
                      axis=axis)
    return array(out, x._dtype)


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


class _ArrayMethods:
    # The array's arithmetic operators and its methods are this module's
    # operations (with MLX's promotion, not NumPy's), so they are written here
    # and set on `array` below: `_array` then needs nothing of the operations.
    @property
    def T(self):
        return transpose(self)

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

    def __abs__(self):
        return abs(self)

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


for _name, _value in vars(_ArrayMethods).items():
    if _name not in ("__module__", "__qualname__", "__doc__", "__dict__", "__weakref__"):
        setattr(array, _name, _value)
del _name, _value


__all__ = [name for name, value in dict(globals()).items()
           if not name.startswith("_") and getattr(value, "__module__", None) == __name__]
