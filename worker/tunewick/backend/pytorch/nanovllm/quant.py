"""Projections stored at 8 or 4 bits, multiplied without writing dequantized weights back.

A decode step multiplies one activation row by every projection of every
layer visit, so it is bound by the bytes of weight it reads; packing cuts
them by 2x (int8) or 4x (int4). Two sources share these layer classes:
runtime packing of a 16-bit checkpoint (`quantize`) and a checkpoint in the
compressed-tensors format (`checkpoint_scheme`, which reads the groups
through the format's one reader, and `adopt`): weight-only int4
or int8 (W4A16, W8A16) and int8 weights with int8 activations (W8A8).

Int4 byte order: the G columns of a scale group take G/2 consecutive bytes;
byte b of group g holds column g·G + b in its low nibble and column
g·G + b + G/2 in its high nibble, each as value + 8. A chunk of a row is
one contiguous run of bytes and its activations are two contiguous halves
per group.

Without Triton (or off the GPU) nothing is packed at run time, and a
packed checkpoint's projections become plain layers dequantized in the
same rounding order as the scratch path.

Tuning values are read once, at import; a value that is not an integer
stops the process there.
"""

import math
import os
from dataclasses import dataclass

import torch
from torch import nn

from ...checkpoint_format import quantization_groups
from .linear import merged
from .support import HAVE_TRITON, flag_env, int_env, on_gpu, tl, triton, usable

BLOCK_N = int_env("TUNEWICK_NANOVLLM_BLOCK", 16)
CHUNK = int_env("TUNEWICK_NANOVLLM_CHUNK", 1024)
WARPS = int_env("TUNEWICK_NANOVLLM_WARPS", 8)
STAGES = int_env("TUNEWICK_NANOVLLM_STAGES", 1)
STREAM = flag_env("TUNEWICK_NANOVLLM_STREAM", "1")
GROUP_K = int_env("TUNEWICK_NANOVLLM_GROUP", 64)
GROUP_CHUNK = int_env("TUNEWICK_NANOVLLM_GROUP_CHUNK", 1024)
GEMM_CHUNK = int_env("TUNEWICK_NANOVLLM_GEMM_CHUNK", 128)
GEMM_MAX_ROWS = int_env("TUNEWICK_NANOVLLM_GEMM_MAX_ROWS", 512)
W8A8_MAX_ROWS = int_env("TUNEWICK_NANOVLLM_W8A8_MAX_ROWS", 2048)

DEFAULT_BITS = 4
BITS_ENV = "TUNEWICK_NANOVLLM_BITS"


def requested_bits():
    """The width asked for at run time: None when unset or blank, 4, 8 or 16, else 4."""
    value = os.environ.get(BITS_ENV)
    if value is None or not value.strip():
        return None
    try:
        bits = int(value.strip())
    except ValueError:
        return DEFAULT_BITS
    return bits if bits in (4, 8, 16) else DEFAULT_BITS


# the int4 byte order


def int4_bytes(codes, group):
    """Signed codes -8..7 [out, in] as bytes [out, in / 2] in the split-half order."""
    out, columns = codes.shape
    nibbles = (codes.to(torch.int16) + 8).to(torch.uint8).view(out, columns // group, 2, group // 2)
    return (nibbles[:, :, 0, :] | (nibbles[:, :, 1, :] << 4)).reshape(out, columns // 2)


def int4_codes(packed, group):
    """The signed codes [out, in] of bytes in the split-half order."""
    out, half_columns = packed.shape
    pairs = packed.view(out, half_columns * 2 // group, group // 2)
    low = (pairs & 15).to(torch.int16) - 8
    high = (pairs >> 4).to(torch.int16) - 8
    return torch.cat((low, high), dim=-1).reshape(out, half_columns * 2)


def unpack_words(packed, bits, count, dim):
    """Signed codes from the 32-bit words of a pack-quantized tensor (one definition for the merge too)."""
    from ..lora import unpack

    return unpack(packed, bits, count, dim)


# layers


class _PackedLinear(nn.Module):
    """A bias-free projection whose weight stays packed; `layer(x)` -> [..., out] in `out_dtype`."""

    bits = None
    gemm_max_rows = GEMM_MAX_ROWS
    # one dequantization matrix per (device, dtype), shared by every packed layer
    _scratch = {}

    def __init__(self, qweight, scale, zero, in_features, out_features, group_size, out_dtype, input_scale=None):
        super().__init__()
        self.in_features = in_features
        self.out_features = out_features
        self.group_size = group_size
        self.groups = in_features // group_size
        self.out_dtype = out_dtype
        self.input_scale = input_scale
        self.register_buffer("qweight", qweight, persistent=False)
        self.register_buffer("scale", scale, persistent=False)
        self.register_buffer("zero", zero, persistent=False)
        # the fixed address a captured decode step writes its one row into
        self.register_buffer("row", torch.empty(out_features, dtype=out_dtype, device=qweight.device),
                             persistent=False)

    def extra_repr(self):
        return f"in={self.in_features}, out={self.out_features}, bits={self.bits}, group={self.group_size}"

    def route(self, x):
        """"row", "gemm" or "scratch": the path a call with x takes."""
        rows = x.numel() // self.in_features
        if not usable(x, self.qweight):
            return "scratch"
        if rows == 1:
            return "row"
        if rows <= self.gemm_max_rows and x.is_contiguous():
            return "gemm"
        return "scratch"

    def forward(self, x):
        # x [..., in] -> [..., out]
        shape = (*x.shape[:-1], self.out_features)
        path = self.route(x)
        if path == "row":
            self._gemv(x.reshape(-1))
            return self.row.view(shape)
        if path == "gemm":
            return self._gemm(x.reshape(-1, self.in_features)).view(shape)
        weight = self._scratch_weight()
        return torch.nn.functional.linear(x.to(weight.dtype), weight)

    def _scratch_weight(self):
        key = (self.qweight.device, self.out_dtype)
        held = self._scratch.get(key)
        if held is None or held.shape[0] < self.out_features or held.shape[1] < self.in_features:
            rows = self.out_features if held is None else max(held.shape[0], self.out_features)
            columns = self.in_features if held is None else max(held.shape[1], self.in_features)
            held = torch.empty(rows, columns, dtype=self.out_dtype, device=self.qweight.device)
            _PackedLinear._scratch[key] = held
        corner = held[:self.out_features, :self.in_features]
        corner.copy_(self.dequantize(self.out_dtype))
        return corner

    def dequantize(self, dtype):
        raise NotImplementedError

    def _gemv(self, x):
        raise NotImplementedError

    def _gemm(self, x):
        raise NotImplementedError


def _per_group(values, groups, dtype):
    """[out, groups] (or [out]) scales or zero points spread over the columns of their group."""
    return values.to(dtype).reshape(values.shape[0], groups, 1)


class Int8Linear(_PackedLinear):
    bits = 8

    @classmethod
    def from_weight(cls, weight):
        """Runtime packing: one float32 scale per row, codes rounded to nearest, ties to even."""
        values = weight.float()
        scale = values.abs().amax(dim=1).clamp_min(1e-8) / 127
        codes = torch.round(values / scale[:, None]).clamp(-127, 127).to(torch.int8)
        return cls(codes, scale, None, weight.shape[1], weight.shape[0], weight.shape[1], weight.dtype)

    def dequantize(self, dtype):
        codes = self.qweight.to(dtype).view(self.out_features, self.groups, self.group_size)
        return (codes * _per_group(self.scale, self.groups, dtype)).view(self.out_features, self.in_features)

    def _tile(self):
        return CHUNK if self.groups == 1 else max(self.group_size, GROUP_CHUNK)

    def _gemv(self, x):
        _gemv_int8[(self.out_features // BLOCK_N,)](
            x, self.qweight, self.scale, self.row, self.in_features, self.groups, TILE=self._tile(),
            GROUP=self.group_size, GROUPED=self.groups > 1, BLOCK=BLOCK_N, STREAM=STREAM, STAGES=STAGES,
            num_warps=WARPS)

    def _gemm(self, x):
        out = torch.empty(x.shape[0], self.out_features, dtype=self.out_dtype, device=x.device)
        rows, columns = gemm_tiles(x.shape[0])
        step = min(GEMM_CHUNK, self.in_features)
        grid = (triton.cdiv(x.shape[0], rows), triton.cdiv(self.out_features, columns))
        _gemm_int8[grid](x, self.qweight, self.scale, out, x.shape[0], self.out_features, self.in_features,
                         self.groups, GROUP=self.group_size, GROUPED=self.groups > 1, R=rows, C=columns, STEP=step,
                         num_warps=4)
        return out


class Int4Linear(_PackedLinear):
    bits = 4

    @classmethod
    def from_weight(cls, weight, group=None):
        """Runtime packing: float32 scales per group of `GROUP_K` columns, codes -8..7."""
        group = group or GROUP_K
        out, columns = weight.shape
        values = weight.float().view(out, columns // group, group)
        scale = values.abs().amax(dim=-1).clamp_min(1e-8) / 7
        codes = torch.round(values / scale[..., None]).clamp(-8, 7).view(out, columns)
        return cls(int4_bytes(codes, group), scale, None, columns, out, group, weight.dtype)

    def dequantize(self, dtype):
        codes = int4_codes(self.qweight, self.group_size).to(dtype).view(self.out_features, self.groups,
                                                                          self.group_size)
        if self.zero is not None:
            codes = codes - _per_group(self.zero, self.groups, dtype)
        return (codes * _per_group(self.scale, self.groups, dtype)).view(self.out_features, self.in_features)

    def _gemv(self, x):
        zero = self.zero if self.zero is not None else self.scale
        _gemv_int4[(self.out_features // BLOCK_N,)](
            x, self.qweight, self.scale, zero, self.row, self.in_features, self.groups,
            HAS_ZERO=self.zero is not None, GROUP=self.group_size, CHUNK=CHUNK, BLOCK=BLOCK_N, STREAM=STREAM,
            STAGES=STAGES, num_warps=WARPS)

    def _gemm(self, x):
        out = torch.empty(x.shape[0], self.out_features, dtype=self.out_dtype, device=x.device)
        rows, columns = gemm_tiles(x.shape[0])
        step = max(min(GEMM_CHUNK, self.in_features), self.group_size)
        zero = self.zero if self.zero is not None else self.scale
        grid = (triton.cdiv(x.shape[0], rows), triton.cdiv(self.out_features, columns))
        _gemm_int4[grid](x, self.qweight, self.scale, zero, out, x.shape[0], self.out_features, self.in_features,
                         self.groups, HAS_ZERO=self.zero is not None, GROUP=self.group_size, R=rows, C=columns,
                         STEP=step, num_warps=4)
        return out


class Int8A8Linear(Int8Linear):
    """Int8 weights with int8 activations; one row keeps its 16-bit activation (it is bound by weight bytes)."""

    gemm_max_rows = W8A8_MAX_ROWS

    def _gemm(self, x):
        codes, row_scale = quantize_rows(x, self.input_scale)
        out = torch.empty(x.shape[0], self.out_features, dtype=self.out_dtype, device=x.device)
        rows, columns = gemm_tiles(x.shape[0])
        step = min(GEMM_CHUNK, self.in_features)
        grid = (triton.cdiv(x.shape[0], rows), triton.cdiv(self.out_features, columns))
        _gemm_int8_a8[grid](codes, row_scale, self.qweight, self.scale, out, x.shape[0], self.out_features,
                            self.in_features, R=rows, C=columns, STEP=step, num_warps=4)
        return out


def quantize_rows(x, scale=None):
    """(int8 activations, float32 scale per row): max |x| / 127 per row in x's dtype, or the static scale."""
    if scale is None:
        row_scale = (x.abs().amax(dim=-1, keepdim=True).clamp_min(1e-8) / 127).to(x.dtype)
    else:
        row_scale = torch.full((*x.shape[:-1], 1), float(scale), dtype=x.dtype, device=x.device)
    codes = torch.round(x / row_scale).clamp(-127, 127).to(torch.int8)
    return codes, row_scale.float().reshape(x.shape[:-1])


def gemm_tiles(rows):
    """(rows, output columns) per program of the multi-row kernels."""
    if rows <= 16:
        return 16, 32
    if rows <= 256:
        return 32, 64
    return 64, 64


def eligible(module):
    """Whether runtime packing applies: a bias-free linear layer that tiles the kernels."""
    return (type(module) is nn.Linear and module.bias is None and module.in_features % CHUNK == 0
            and module.in_features % GROUP_K == 0 and module.out_features % BLOCK_N == 0)


def combine_all(model):
    """Merge the projections that read one activation, in every layer that can."""
    for module in list(model.modules()):
        if hasattr(module, "combine"):
            module.combine()


def _replace(model, path, layer):
    parent, _, child = path.rpartition(".")
    setattr(model.get_submodule(parent) if parent else model, child, layer)


def _device(model):
    for tensor in model.parameters():
        return tensor.device
    return torch.device("cpu")


def quantize(model, bits):
    """Pack every eligible projection at `bits`; the number of layers packed (0 leaves the model as it was)."""
    if bits not in (4, 8) or not HAVE_TRITON or not on_gpu(_device(model)):
        return 0
    combine_all(model)
    count = 0
    for path, module in list(model.named_modules()):
        if not eligible(module):
            continue
        # the float32 copy for the scale search lives only while this projection is packed
        weight = module.weight.detach()
        layer = Int8Linear.from_weight(weight) if bits == 8 else Int4Linear.from_weight(weight)
        _replace(model, path, layer)
        del module, weight
        count += 1
    return count


def packed_count(model):
    """The projections that came packed and run as one layer each after merging."""
    return sum(1 for module in model.modules()
               if isinstance(module, _PackedLinear) or getattr(module, "packed_bits", None))


# checkpoints


def checkpoint_scheme(config):
    """None, or {bits, group, symmetric, activations} from the checkpoint's quantization_config."""
    quantization = config.get("quantization_config")
    if quantization is None:
        return None
    method = quantization.get("quant_method")
    if method != "compressed-tensors":
        raise ValueError(f"unsupported quantization method {method!r}: this runtime reads compressed-tensors "
                         "checkpoints")
    groups = quantization_groups(quantization)
    if not groups:
        raise ValueError("the checkpoint's compressed-tensors config has no config_groups")
    schemes = {_runnable(group) for group in groups}
    if len(schemes) > 1:
        raise ValueError(f"the checkpoint mixes quantization schemes: {sorted(map(str, schemes))}")
    bits, group, symmetric, activations = schemes.pop()
    return {"bits": bits, "group": group, "symmetric": symmetric, "activations": activations}


def _runnable(scheme):
    """(bits, group size, symmetric, activation kind) of a group this runtime's kernels compute."""
    name = scheme.name
    if scheme.weight_type != "int" or scheme.dynamic:
        raise ValueError(f"{name}: only static integer weights are supported")
    strategy = scheme.strategy
    if strategy not in ("group", "channel"):
        raise ValueError(f"{name}: weight strategy {strategy!r} is not supported")
    size = scheme.group_size if strategy == "group" else None
    if strategy == "group" and not size:
        raise ValueError(f"{name}: group strategy without a group size")
    symmetric, fmt, bits, activations = scheme.symmetric, scheme.format, scheme.bits, scheme.activations
    if not activations:
        if fmt != "pack-quantized":
            raise ValueError(f"{name}: format {fmt!r} is not supported; export weight-only schemes with "
                             "CompressionFormat.pack_quantized (W4A16/W8A16)")
        if bits not in (4, 8):
            raise ValueError(f"{name}: {bits}-bit weights are not supported; W4A16 or W8A16")
        return bits, size, symmetric, None
    if fmt != "int-quantized":
        raise ValueError(f"{name}: format {fmt!r} is not supported; export W8A8 with "
                         "CompressionFormat.int_quantized, or FP8 is not supported yet")
    if bits != 8:
        raise ValueError(f"{name}: quantized activations need 8-bit weights, got {bits}")
    if activations.get("type") != "int" or activations.get("num_bits") != 8:
        raise ValueError(f"{name}: only INT8 activation quantization is supported")
    if activations.get("strategy") not in ("token", "tensor"):
        raise ValueError(f"{name}: activation strategy {activations.get('strategy')!r} is not supported; "
                         "W8A8 quantizes per token or per tensor")
    if not activations.get("symmetric", True):
        raise ValueError(f"{name}: asymmetric activations are not supported")
    if not symmetric:
        # the W8A8 kernels have no zero-point term: such weights would multiply wrongly
        raise ValueError(f"{name}: W8A8 weights with zero points are not supported; export them symmetric")
    return bits, size, symmetric, "int8"


def _check_range(name, codes, bits):
    low, high = -(1 << (bits - 1)), (1 << (bits - 1)) - 1
    if codes.numel() and (int(codes.min()) < low or int(codes.max()) > high):
        raise ValueError(f"{name}: the checkpoint's integers exceed {bits} bits")


def _checkpoint_dtype(scale):
    return scale.dtype if scale.dtype in (torch.bfloat16, torch.float16) else torch.bfloat16


def _natural_order(g_idx, group):
    """A group index that is a placeholder (all equal) or each column's own group: no reordering."""
    flat = g_idx.flatten().to(torch.int64)
    if not flat.numel() or bool((flat == flat[0]).all()):
        return True
    return bool((flat == torch.arange(flat.numel()) // group).all())


@dataclass
class PackedSpec:
    """One checkpoint projection as stored, checked against the model's layer.

    `qweight` is already in the layer's order (int8 codes, or int4 bytes in
    the split-half order); `scale` and `zero_point` are as stored.
    """

    name: str
    shape: tuple
    bits: int
    group: int
    scale: torch.Tensor
    qweight: torch.Tensor
    zero_point: torch.Tensor = None
    activations: str = None
    input_scale: float = None


def _weight_only(name, module, parts, scheme):
    out, columns = module.out_features, module.in_features
    bits = scheme["bits"]
    packed = parts["weight_packed"]
    expected = [out, math.ceil(columns * bits / 32)]
    if list(packed.shape) != expected:
        raise ValueError(f"{name}: weight_packed is {list(packed.shape)}, expected {expected} for {bits} bits "
                         f"over {columns} columns")
    scale = parts["weight_scale"]
    if scale.dim() != 2 or scale.shape[0] != out or columns % scale.shape[1]:
        raise ValueError(f"{name}: weight_scale {list(scale.shape)} does not match {out}x{columns}")
    shape = parts.get("weight_shape")
    if shape is not None and [int(value) for value in shape.flatten().tolist()] != [out, columns]:
        raise ValueError(f"{name}: the checkpoint stores {[int(v) for v in shape.flatten().tolist()]}, "
                         f"the model {[out, columns]}")
    groups = scale.shape[1]
    group = columns // groups
    g_idx = parts.get("weight_g_idx")
    if g_idx is not None and not _natural_order(g_idx, group):
        raise ValueError(f"{name}: act-order (weight_g_idx) is not supported; export without it")
    tile = CHUNK if bits == 4 or groups == 1 else max(group, GROUP_CHUNK)
    if columns % tile or ((bits == 4 or groups > 1) and tile % group) or out % BLOCK_N:
        raise ValueError(f"{name}: {out}x{columns} with group {group} does not tile this runtime's kernel "
                         f"(needs {tile}-column tiles and {BLOCK_N} output rows)")
    codes = unpack_words(packed, bits, columns, 1)
    _check_range(name, codes, bits)
    zero = parts.get("weight_zero_point")
    if zero is not None:
        zero = unpack_words(zero, bits, out, 0)
        if list(zero.shape) != [out, groups]:
            raise ValueError(f"{name}: weight_zero_point unpacks to {list(zero.shape)}, expected {[out, groups]}")
        _check_range(name, zero, bits)
        zero = zero.to(torch.int8)
    if bits == 4:
        return PackedSpec(name, (out, columns), 4, group, scale, int4_bytes(codes, group), zero)
    if zero is not None:
        raise ValueError(f"{name}: int8 weights with zero points are not supported; export them symmetric")
    return PackedSpec(name, (out, columns), 8, group, scale, codes.to(torch.int8))


def _w8a8(name, module, parts):
    out, columns = module.out_features, module.in_features
    weight = parts.get("weight")
    if weight is None or weight.dtype != torch.int8:
        raise ValueError(f"{name}: a W8A8 checkpoint stores int8 weights, not "
                         f"{None if weight is None else weight.dtype}")
    if list(weight.shape) != [out, columns]:
        raise ValueError(f"{name}: weight is {list(weight.shape)}, the model {[out, columns]}")
    scale = parts["weight_scale"]
    if scale.numel() != out:
        raise ValueError(f"{name}: weight_scale has {scale.numel()} values for {out} output rows")
    zero = parts.get("weight_zero_point")
    if zero is not None and bool((zero != 0).any()):
        raise ValueError(f"{name}: W8A8 weights with zero points are not supported; export them symmetric")
    if out % BLOCK_N:
        raise ValueError(f"{name}: {out} output rows do not tile the kernel's {BLOCK_N}-row block")
    if columns % CHUNK:
        # the single-row kernel reads whole chunks of a row; a shorter row would be read past its end
        raise ValueError(f"{name}: {out}x{columns} does not tile this runtime's kernel (needs {CHUNK}-column "
                         f"tiles and {BLOCK_N} output rows)")
    input_scale = parts.get("input_scale")
    static = float(input_scale.flatten()[0]) if input_scale is not None else None
    return PackedSpec(name, (out, columns), 8, columns, scale, weight, activations="int8", input_scale=static)


def packed_layer(spec):
    """The packed layer of a checked projection, computing in the dtype of its stored scales."""
    out, columns = spec.shape
    dtype = _checkpoint_dtype(spec.scale)
    if spec.activations:
        return Int8A8Linear(spec.qweight, spec.scale.reshape(out).float(), None, columns, out, columns, dtype,
                            spec.input_scale)
    if spec.bits == 4:
        return Int4Linear(spec.qweight, spec.scale, spec.zero_point, columns, out, spec.group, dtype)
    scale = spec.scale.reshape(out) if spec.group == columns else spec.scale
    return Int8Linear(spec.qweight, scale, None, columns, out, spec.group, dtype)


def dequantized(layer):
    """A plain linear layer holding the packed layer's dequantized weight, for a machine without Triton."""
    plain = merged(layer.dequantize(layer.out_dtype))
    plain.packed_bits = layer.bits
    return plain


def adopt(model, tensors, scheme, device=None):
    """Install a checkpoint's packed projections; the number of packed layers that run after merging.

    `tensors` maps module paths to the tensors stored for them. The layers
    stay packed when their kernels can run on `device`, else they are
    dequantized into plain layers.
    """
    kernels = HAVE_TRITON and device is not None and on_gpu(device)
    for path in sorted(tensors):
        parts = tensors[path]
        module = model.get_submodule(path)
        if type(module) is not nn.Linear or module.bias is not None:
            raise ValueError(f"{path}: the checkpoint quantized something that is not a bias-free linear layer")
        spec = _w8a8(path, module, parts) if scheme["activations"] else _weight_only(path, module, parts, scheme)
        layer = packed_layer(spec)
        _replace(model, path, layer if kernels else dequantized(layer))
    combine_all(model)
    return packed_count(model)


def merged_packed(parts):
    """One packed layer holding the parts' rows in order (a single part comes back unchanged)."""
    if len(parts) == 1:
        return parts[0]
    first = parts[0]
    if not isinstance(first, _PackedLinear) or any(type(part) is not type(first) for part in parts):
        raise ValueError("projections of different widths cannot share one kernel")
    if any(part.in_features != first.in_features or part.group_size != first.group_size
           or part.groups != first.groups or (part.zero is None) != (first.zero is None) for part in parts):
        raise ValueError("projections that share an activation were quantized differently")
    zero = torch.cat([part.zero for part in parts]) if first.zero is not None else None
    return type(first)(torch.cat([part.qweight for part in parts]), torch.cat([part.scale for part in parts]), zero,
                       first.in_features, sum(part.out_features for part in parts), first.group_size,
                       first.out_dtype, first.input_scale)


# kernels (GPU only)

if HAVE_TRITON:

    @triton.jit
    def _gemv_int8(x, weight, scale, out, columns, groups, TILE: tl.constexpr, GROUP: tl.constexpr,
                   GROUPED: tl.constexpr, BLOCK: tl.constexpr, STREAM: tl.constexpr, STAGES: tl.constexpr):
        rows = tl.program_id(0) * BLOCK + tl.arange(0, BLOCK)
        total = tl.zeros((BLOCK,), dtype=tl.float32)
        for start in tl.range(0, columns, TILE, num_stages=STAGES):
            offsets = start + tl.arange(0, TILE)
            pointers = weight + rows[:, None] * columns + offsets[None, :]
            if STREAM:
                tile = tl.load(pointers, cache_modifier=".cg")
            else:
                tile = tl.load(pointers)
            products = tile.to(tl.float32) * tl.load(x + offsets).to(tl.float32)[None, :]
            if GROUPED:
                sums = tl.sum(tl.reshape(products, (BLOCK, TILE // GROUP, GROUP)), axis=2)
                index = start // GROUP + tl.arange(0, TILE // GROUP)
                scales = tl.load(scale + rows[:, None] * groups + index[None, :]).to(tl.float32)
                total += tl.sum(sums * scales, axis=1)
            else:
                total += tl.sum(products, axis=1)
        if not GROUPED:
            total = total * tl.load(scale + rows).to(tl.float32)
        tl.store(out + rows, total.to(out.dtype.element_ty))

    @triton.jit
    def _gemv_int4(x, packed, scale, zero, out, columns, groups, HAS_ZERO: tl.constexpr, GROUP: tl.constexpr,
                   CHUNK: tl.constexpr, BLOCK: tl.constexpr, STREAM: tl.constexpr, STAGES: tl.constexpr):
        HALF: tl.constexpr = GROUP // 2
        PER: tl.constexpr = CHUNK // GROUP
        rows = tl.program_id(0) * BLOCK + tl.arange(0, BLOCK)
        local = tl.arange(0, CHUNK // 2)
        # byte b of group j of the chunk pairs column j·G + b with column j·G + b + G/2
        low_columns = (local // HALF) * GROUP + local % HALF
        total = tl.zeros((BLOCK,), dtype=tl.float32)
        for start in tl.range(0, columns, CHUNK, num_stages=STAGES):
            pointers = packed + rows[:, None] * (columns // 2) + (start // 2 + local)[None, :]
            if STREAM:
                data = tl.load(pointers, cache_modifier=".cg")
            else:
                data = tl.load(pointers)
            low = tl.reshape((data & 15).to(tl.float32) - 8.0, (BLOCK, PER, HALF))
            high = tl.reshape((data >> 4).to(tl.float32) - 8.0, (BLOCK, PER, HALF))
            index = start // GROUP + tl.arange(0, PER)
            if HAS_ZERO:
                zeros = tl.load(zero + rows[:, None] * groups + index[None, :]).to(tl.float32)
                low = low - zeros[:, :, None]
                high = high - zeros[:, :, None]
            a_low = tl.reshape(tl.load(x + start + low_columns).to(tl.float32), (PER, HALF))
            a_high = tl.reshape(tl.load(x + start + low_columns + HALF).to(tl.float32), (PER, HALF))
            sums = tl.sum(low * a_low[None, :, :] + high * a_high[None, :, :], axis=2)
            scales = tl.load(scale + rows[:, None] * groups + index[None, :]).to(tl.float32)
            total += tl.sum(sums * scales, axis=1)
        tl.store(out + rows, total.to(out.dtype.element_ty))

    @triton.jit
    def _gemm_int8(x, weight, scale, out, rows, outs, columns, groups, GROUP: tl.constexpr,
                   GROUPED: tl.constexpr, R: tl.constexpr, C: tl.constexpr, STEP: tl.constexpr):
        r = tl.program_id(0) * R + tl.arange(0, R)
        c = tl.program_id(1) * C + tl.arange(0, C)
        total = tl.zeros((R, C), dtype=tl.float32)
        for start in range(0, columns, STEP):
            k = start + tl.arange(0, STEP)
            a = tl.load(x + r[:, None] * columns + k[None, :], mask=r[:, None] < rows, other=0.0)
            w = tl.load(weight + c[:, None] * columns + k[None, :], mask=c[:, None] < outs, other=0).to(tl.float32)
            if GROUPED:
                s = tl.load(scale + c[:, None] * groups + (k // GROUP)[None, :], mask=c[:, None] < outs, other=0.0)
            else:
                s = tl.load(scale + c, mask=c < outs, other=0.0)[:, None]
            w = (w * s.to(tl.float32)).to(a.dtype)
            total += tl.dot(a, tl.trans(w))
        tl.store(out + r[:, None] * outs + c[None, :], total.to(out.dtype.element_ty),
                 mask=(r[:, None] < rows) & (c[None, :] < outs))

    @triton.jit
    def _gemm_int4(x, packed, scale, zero, out, rows, outs, columns, groups, HAS_ZERO: tl.constexpr,
                   GROUP: tl.constexpr, R: tl.constexpr, C: tl.constexpr, STEP: tl.constexpr):
        HALF: tl.constexpr = GROUP // 2
        r = tl.program_id(0) * R + tl.arange(0, R)
        c = tl.program_id(1) * C + tl.arange(0, C)
        position = tl.arange(0, STEP)
        within = position % GROUP
        # activations in the stored pairing: columns 0, G/2, 1, G/2 + 1, ... of each group
        permuted = (position // GROUP) * GROUP + (within % 2) * HALF + within // 2
        byte = tl.arange(0, STEP // 2)
        total = tl.zeros((R, C), dtype=tl.float32)
        for start in range(0, columns, STEP):
            a = tl.load(x + r[:, None] * columns + (start + permuted)[None, :], mask=r[:, None] < rows, other=0.0)
            data = tl.load(packed + c[:, None] * (columns // 2) + (start // 2 + byte)[None, :],
                           mask=c[:, None] < outs, other=0)
            group = (start + (byte // HALF) * GROUP) // GROUP
            s = tl.load(scale + c[:, None] * groups + group[None, :], mask=c[:, None] < outs, other=0.0)
            s = s.to(tl.float32)
            low = ((data & 15).to(tl.float32) - 8.0) * s
            high = ((data >> 4).to(tl.float32) - 8.0) * s
            if HAS_ZERO:
                z = tl.load(zero + c[:, None] * groups + group[None, :], mask=c[:, None] < outs, other=0)
                low = low - z.to(tl.float32) * s
                high = high - z.to(tl.float32) * s
            w = tl.reshape(tl.join(low, high), (C, STEP)).to(a.dtype)
            total += tl.dot(a, tl.trans(w))
        tl.store(out + r[:, None] * outs + c[None, :], total.to(out.dtype.element_ty),
                 mask=(r[:, None] < rows) & (c[None, :] < outs))

    @triton.jit
    def _gemm_int8_a8(x, x_scale, weight, scale, out, rows, outs, columns, R: tl.constexpr, C: tl.constexpr,
                      STEP: tl.constexpr):
        r = tl.program_id(0) * R + tl.arange(0, R)
        c = tl.program_id(1) * C + tl.arange(0, C)
        total = tl.zeros((R, C), dtype=tl.int32)
        for start in range(0, columns, STEP):
            k = start + tl.arange(0, STEP)
            a = tl.load(x + r[:, None] * columns + k[None, :], mask=r[:, None] < rows, other=0)
            w = tl.load(weight + c[:, None] * columns + k[None, :], mask=c[:, None] < outs, other=0)
            total += tl.dot(a, tl.trans(w), out_dtype=tl.int32)
        result = (total.to(tl.float32) * tl.load(x_scale + r, mask=r < rows, other=0.0)[:, None]
                  * tl.load(scale + c, mask=c < outs, other=0.0)[None, :])
        tl.store(out + r[:, None] * outs + c[None, :], result.to(out.dtype.element_ty),
                 mask=(r[:, None] < rows) & (c[None, :] < outs))
