"""Stand-in for `mlx.nn`: modules as dictionaries of their parameters and children.

A `Module` is a dict: arrays, modules and lists of them set as attributes
are its entries, so `parameters()` and `load_weights` see them by their
dotted names ("layers.0.mlp.gate_proj.weight"); any other attribute is a
plain one. `load_weights` checks names and shapes strictly unless told not
to.
"""

import math

import numpy as np

import mlx.core as mx
from mlx.utils import tree_flatten, tree_unflatten


class Module(dict):
    def __init__(self):
        super().__init__()
        object.__setattr__(self, "_training", False)

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError(f"{type(self).__name__} has no attribute {name!r}") from None

    def __setattr__(self, name, value):
        if isinstance(value, (mx.array, Module, list, dict)) and not name.startswith("_"):
            self[name] = value
            self.__dict__.pop(name, None)
        else:
            self.pop(name, None)
            object.__setattr__(self, name, value)

    def __delattr__(self, name):
        if name in self:
            del self[name]
        else:
            object.__delattr__(self, name)

    def __hash__(self):
        return id(self)

    def __eq__(self, other):
        return self is other

    def parameters(self):
        def keep(value):
            if isinstance(value, mx.array):
                return value
            if isinstance(value, Module):
                return value.parameters()
            if isinstance(value, list):
                return [keep(item) for item in value]
            if isinstance(value, dict):
                return {key: keep(item) for key, item in value.items()}
            return None
        return {key: keep(value) for key, value in self.items()}

    def trainable_parameters(self):
        return self.parameters()

    def children(self):
        return {key: value for key, value in self.items() if isinstance(value, (Module, list))}

    def named_modules(self):
        found = [("", self)]

        def walk(prefix, value):
            if isinstance(value, Module):
                found.append((prefix, value))
                for key, item in value.items():
                    walk(f"{prefix}.{key}", item)
            elif isinstance(value, (list, tuple)):
                for index, item in enumerate(value):
                    walk(f"{prefix}.{index}", item)
        for key, item in self.items():
            walk(key, item)
        return found

    def leaf_modules(self):
        return {path: module for path, module in self.named_modules()
                if path and not any(isinstance(v, (Module, list)) for v in module.values())}

    def update(self, parameters):
        def merge(target, values):
            for key, value in values.items():
                current = target[key] if isinstance(target, dict) else target[int(key)]
                if isinstance(value, dict) and isinstance(current, (Module, dict)):
                    merge(current, value)
                elif isinstance(value, list) and isinstance(current, list):
                    merge(current, dict(enumerate(value)))
                elif isinstance(target, Module):
                    dict.__setitem__(target, key, value)
                else:
                    target[key if isinstance(target, dict) else int(key)] = value
        merge(self, parameters)
        return self

    def load_weights(self, file_or_weights, strict=True):
        weights = list(mx.load(file_or_weights).items()) if isinstance(file_or_weights, str) else list(
            file_or_weights)
        if strict:
            own = dict(tree_flatten(self.parameters()))
            given = dict(weights)
            missing = sorted(set(own) - set(given))
            extra = sorted(set(given) - set(own))
            if extra:
                raise ValueError(f"Received parameters not in model: {' '.join(extra)}.")
            if missing:
                raise ValueError(f"Missing parameters: {' '.join(missing)}.")
            for name, value in weights:
                if tuple(own[name].shape) != tuple(value.shape):
                    raise ValueError(f"Expected shape {own[name].shape} but received shape {value.shape} for "
                                     f"parameter {name}")
        self.update(tree_unflatten(weights))
        return self

    def freeze(self, *args, **kwargs):
        return self

    def unfreeze(self, *args, **kwargs):
        return self

    def eval(self):
        object.__setattr__(self, "_training", False)
        return self

    def train(self, mode=True):
        object.__setattr__(self, "_training", mode)
        return self

    def apply(self, map_fn, filter_fn=None):
        self.update(tree_unflatten([(k, map_fn(v)) for k, v in tree_flatten(self.parameters())
                                    if isinstance(v, mx.array)]))
        return self


def _uniform(shape, scale):
    return mx.array(np.random.default_rng(0).uniform(-scale, scale, shape).astype(np.float32))


class Linear(Module):
    def __init__(self, input_dims, output_dims, bias=True):
        super().__init__()
        scale = math.sqrt(1.0 / input_dims)
        self.weight = _uniform((output_dims, input_dims), scale)
        if bias:
            self.bias = _uniform((output_dims,), scale)

    def __call__(self, x):
        y = x @ self.weight.T
        return y + self["bias"] if "bias" in self else y


class QuantizedLinear(Module):
    def __init__(self, input_dims, output_dims, bias=True, group_size=64, bits=4):
        super().__init__()
        self.group_size, self.bits = group_size, bits
        weight, scales, biases = mx.quantize(mx.zeros((output_dims, input_dims)), group_size, bits)
        self.weight, self.scales, self.biases = weight, scales, biases
        if bias:
            self.bias = mx.zeros((output_dims,))

    @classmethod
    def from_linear(cls, linear, group_size=64, bits=4):
        output_dims, input_dims = linear.weight.shape
        layer = cls(input_dims, output_dims, "bias" in linear, group_size, bits)
        layer.weight, layer.scales, layer.biases = mx.quantize(linear.weight, group_size, bits)
        if "bias" in linear:
            layer.bias = linear.bias
        return layer

    def __call__(self, x):
        y = mx.quantized_matmul(x, self.weight, self.scales, self.biases, transpose=True,
                                group_size=self.group_size, bits=self.bits)
        return y + self["bias"] if "bias" in self else y


class Embedding(Module):
    def __init__(self, num_embeddings, dims):
        super().__init__()
        self.weight = mx.array(np.random.default_rng(0).normal(0, 1 / math.sqrt(dims),
                                                               (num_embeddings, dims)).astype(np.float32))

    def __call__(self, x):
        return self.weight[x]

    def as_linear(self, x):
        return x @ self.weight.T


class QuantizedEmbedding(Module):
    def __init__(self, num_embeddings, dims, group_size=64, bits=4):
        super().__init__()
        self.group_size, self.bits = group_size, bits
        self.weight, self.scales, self.biases = mx.quantize(mx.zeros((num_embeddings, dims)), group_size, bits)

    @classmethod
    def from_embedding(cls, embedding, group_size=64, bits=4):
        count, dims = embedding.weight.shape
        layer = cls(count, dims, group_size, bits)
        layer.weight, layer.scales, layer.biases = mx.quantize(embedding.weight, group_size, bits)
        return layer

    def __call__(self, x):
        rows = mx.dequantize(self.weight[x], self.scales[x], self.biases[x], self.group_size, self.bits)
        return rows

    def as_linear(self, x):
        return mx.quantized_matmul(x, self.weight, self.scales, self.biases, transpose=True,
                                   group_size=self.group_size, bits=self.bits)


class RMSNorm(Module):
    def __init__(self, dims, eps=1e-5):
        super().__init__()
        self.weight = mx.ones((dims,))
        self.eps = eps

    def __call__(self, x):
        return mx.fast.rms_norm(x, self.weight, self.eps)


class Conv1d(Module):
    def __init__(self, in_channels, out_channels, kernel_size, stride=1, padding=0, dilation=1, groups=1, bias=True):
        super().__init__()
        scale = math.sqrt(1.0 / (in_channels * kernel_size))
        self.weight = _uniform((out_channels, kernel_size, in_channels // groups), scale)
        if bias:
            self.bias = mx.zeros((out_channels,))
        self.stride, self.padding, self.dilation, self.groups = stride, padding, dilation, groups

    def __call__(self, x):
        y = mx.conv1d(x, self.weight, self.stride, self.padding, self.dilation, self.groups)
        return y + self["bias"] if "bias" in self else y


class RoPE(Module):
    def __init__(self, dims, traditional=False, base=10000, scale=1.0):
        super().__init__()
        self.dims, self.traditional, self.base, self.scale = dims, traditional, base, scale

    def __call__(self, x, offset=0):
        return mx.fast.rope(x, self.dims, traditional=self.traditional, base=self.base, scale=self.scale,
                            offset=offset)


def silu(x):
    return x * mx.sigmoid(x)


def sigmoid(x):
    return mx.sigmoid(x)


def softplus(x):
    values = np.asarray(x).astype(np.float32)
    return mx.array(np.logaddexp(0, values), x.dtype)


def relu(x):
    return mx.maximum(x, 0)


def gelu(x):
    return x * (1 + mx.erf(x / math.sqrt(2))) / 2


class SiLU(Module):
    def __call__(self, x):
        return silu(x)


def quantize(model, group_size=64, bits=4, class_predicate=None):
    """Replaces the model's Linear and Embedding layers that the predicate accepts by quantised ones."""
    def accepts(path, module):
        if not isinstance(module, (Linear, Embedding)):
            return False
        return True if class_predicate is None else class_predicate(path, module)

    def replace(parent, key, path):
        module = parent[key]
        chosen = accepts(path, module)
        if chosen:
            options = chosen if isinstance(chosen, dict) else {}
            size, width = options.get("group_size", group_size), options.get("bits", bits)
            quantized = (QuantizedLinear.from_linear(module, size, width) if isinstance(module, Linear)
                         else QuantizedEmbedding.from_embedding(module, size, width))
            if isinstance(parent, Module):
                dict.__setitem__(parent, key, quantized)
            else:
                parent[key] = quantized
        elif isinstance(module, Module):
            for name in list(module.keys()):
                replace(module, name, f"{path}.{name}" if path else name)
        elif isinstance(module, list):
            for index in range(len(module)):
                replace(module, index, f"{path}.{index}")

    for name in list(model.keys()):
        replace(model, name, name)
    return model
