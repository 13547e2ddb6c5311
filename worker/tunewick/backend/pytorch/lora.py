"""LoRA merge into the quantised projections of a language-model checkpoint.

A quantised checkpoint stores a projection either packed (integer codes in
32-bit words with one scale per group of columns and optional zero points)
or scaled (int8 or float8 e4m3 values with one scale per tile). The merge
dequantises the projection, adds the adapter's product and quantises the
result again in the checkpoint's own grouping and representation, so the
runtime that repacks it later sees the layout it expects.

Packed words hold their codes densely from the low bits, each code offset by
half the width's range to make it unsigned; zero points are packed the same
way along the rows.
"""


def _codes_per_word(bits):
    return 32 // bits


def unpack(packed, bits, count, dim):
    """Signed codes [.., count, ..] from 32-bit words packed along `dim`."""
    import torch

    words = packed.to(torch.int64) & 0xFFFFFFFF
    per = _codes_per_word(bits)
    mask = (1 << bits) - 1
    moved = words.movedim(dim, -1)
    fields = torch.stack([(moved >> (bits * i)) & mask for i in range(per)], dim=-1)
    codes = fields.reshape(*moved.shape[:-1], moved.shape[-1] * per)[..., :count]
    return (codes - (1 << (bits - 1))).movedim(-1, dim)


def pack(codes, bits, dim):
    """32-bit words holding signed codes along `dim` (the inverse of `unpack`)."""
    import torch

    per = _codes_per_word(bits)
    moved = (codes.to(torch.int64) + (1 << (bits - 1))).movedim(dim, -1)
    padding = -moved.shape[-1] % per
    if padding:
        moved = torch.nn.functional.pad(moved, (0, padding))
    fields = moved.reshape(*moved.shape[:-1], moved.shape[-1] // per, per)
    words = torch.zeros(fields.shape[:-1], dtype=torch.int64)
    for i in range(per):
        words |= fields[..., i] << (bits * i)
    # back into the signed 32-bit range that the checkpoint stores
    words = torch.where(words >= 1 << 31, words - (1 << 32), words)
    return words.to(torch.int32).movedim(-1, dim)


def _merge_packed_form(name, values, pair):
    import torch

    rows, columns = pair.shape
    packed = values["weight_packed"]
    stored = values.get("weight_shape")
    # The width is read from the words per row, which a projection of another width and column count
    # can share (4 bits × 128 columns, 8 bits × 64): the stored shape must be the adapter's first.
    if stored is not None and [int(size) for size in stored.flatten().tolist()] != [rows, columns]:
        raise ValueError(f"LoRA shape mismatch for packed {name}")
    bits, remainder = divmod(packed.numel() * 32, rows * columns)
    if remainder or bits not in (4, 8) or tuple(packed.shape) != (rows, columns * bits // 32):
        raise ValueError(f"LoRA shape mismatch for packed {name}")
    scale = values["weight_scale"]
    scale_rows, groups = (scale.shape[0], scale.shape[1]) if scale.dim() == 2 else (scale.shape[0], 1)
    if scale_rows != rows or columns % groups:
        raise ValueError(f"LoRA shape mismatch for packed {name}")
    group = columns // groups
    limit = 1 << (bits - 1)

    codes = unpack(packed, bits, columns, dim=1).to(torch.float32)
    scales = scale.reshape(rows, groups).to(torch.float32)
    zero = values.get("weight_zero_point")
    if zero is not None:
        zero = unpack(zero, bits, rows, dim=0).reshape(rows, groups).to(torch.float32)
        codes = codes - zero.repeat_interleave(group, dim=1)
    weight = codes * scales.repeat_interleave(group, dim=1) + pair.torch_delta()

    grouped = weight.reshape(rows, groups, group)
    if zero is None:
        new_scale = grouped.abs().amax(dim=2).clamp(min=1e-10) / (limit - 1)
        new_zero = torch.zeros_like(new_scale)
    else:
        low = grouped.amin(dim=2).clamp(max=0)
        high = grouped.amax(dim=2).clamp(min=0)
        new_scale = (high - low).clamp(min=1e-10) / (2 * limit - 1)
        new_zero = torch.round(-limit - low / new_scale).clamp(-limit, limit - 1)
    new_codes = (torch.round(grouped / new_scale[..., None]) + new_zero[..., None]).clamp(-limit, limit - 1)

    values["weight_packed"] = pack(new_codes.reshape(rows, columns), bits, dim=1)
    values["weight_scale"] = new_scale.reshape(scale.shape).to(scale.dtype)
    if zero is not None:
        stored = values["weight_zero_point"]
        values["weight_zero_point"] = pack(new_zero, bits, dim=0).reshape(stored.shape).to(stored.dtype)


def _float8():
    import torch

    return getattr(torch, "float8_e4m3fn", None)


def _merge_scaled_form(name, values, pair):
    import torch

    weight = values["weight"]
    float8 = _float8()
    if weight.dtype == torch.int8:
        limit = 127.0
    elif float8 is not None and weight.dtype == float8:
        limit = 448.0
    else:
        raise ValueError(f"Unsupported packed LoRA projection {name}")
    pair.check(name, weight.shape)
    rows, columns = pair.shape
    scale = values["weight_scale"]
    layout = scale.reshape(scale.shape[0], -1) if scale.dim() != 2 else scale
    scale_rows, scale_columns = layout.shape
    exponents = scale.dtype == torch.uint8
    if rows % scale_rows or columns % scale_columns:
        raise ValueError(f"Unsupported scale layout for {name}")
    tile_rows, tile_columns = rows // scale_rows, columns // scale_columns
    if exponents and (weight.dtype != float8 or (tile_rows, tile_columns) != (1, 32)):
        raise ValueError(f"Unsupported scale layout for {name}")

    if exponents:
        factors = torch.pow(2.0, layout.to(torch.float32) - 127)
    else:
        factors = layout.to(torch.float32)
    tiles = weight.to(torch.float32).reshape(scale_rows, tile_rows, scale_columns, tile_columns)
    tiles = tiles * factors[:, None, :, None]
    tiles = tiles + pair.torch_delta().reshape(scale_rows, tile_rows, scale_columns, tile_columns)

    new = tiles.abs().amax(dim=(1, 3)).clamp(min=1e-10) / limit
    if exponents:
        stored = (torch.ceil(torch.log2(new)) + 127).clamp(0, 254)
        new = torch.pow(2.0, stored - 127)
        values["weight_scale"] = stored.reshape(scale.shape).to(scale.dtype)
    else:
        values["weight_scale"] = new.reshape(scale.shape).to(scale.dtype)
    result = tiles / new[:, None, :, None]
    if weight.dtype == torch.int8:
        result = torch.round(result)
    values["weight"] = result.clamp(-limit, limit).reshape(rows, columns).to(weight.dtype)


def merge_packed(name, values, pair):
    """Merge `pair` into the quantised projection `name` whose stored parts are `values`, in place."""
    if "weight_scale" not in values or "weight_g_idx" in values:
        raise ValueError(f"Unsupported quantized LoRA projection {name}")
    if "weight_packed" in values:
        _merge_packed_form(name, values, pair)
    else:
        if "weight" not in values:
            raise ValueError(f"Unsupported quantized LoRA projection {name}")
        _merge_scaled_form(name, values, pair)
