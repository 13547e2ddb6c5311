"""Stride-1 two-dimensional convolutions of the audio decoder on the Metal tensor primitive.

On Apple GPUs of the M5 generation and later MLX's matrix product runs on
the tensor primitive but its convolutions do not, at about a quarter of the
rate. These layers compute a convolution whose output keeps the input's
height and width as an implicit product [positions, taps · in] · [taps · in,
out] in custom kernels, FP16 in and out with float32 accumulation, and apply
what follows it in the decoder before storing: the bias, the block's
shortcut, the Snake activation, and optionally the next block's Snake as a
second output.

- `TensorConv(groups, bias, shortcut=, snake=, snake_next=)`: one or two
  groups (weight [out, kh, kw, in], low padding (height, width)); two are the
  two width-padding groups of a transposed convolution's phases, whose
  outputs are concatenated (group 0 first).
- `NarrowTensorConv(weight, bias, low)`: at most 16 outputs (the decoder's
  output convolution), the product turned around so that positions lie
  along the primitive's wide side.

A layer uses its kernel only where it applies (`available()`, powers of two
for height and width, whole tiles); otherwise, and wherever Metal is absent,
MLX's own convolution gives the same result. Kernels are compiled per
(height, width) with the shapes as constants.
"""

import platform

import mlx.core as mx

SIMD = 32
THREADS = 256


def _generation(architecture):
    """The GPU generation of an architecture string such as "applegpu_g17s", or None."""
    if "_g" not in architecture:
        return None
    digits = ""
    for character in architecture.split("_g", 1)[1]:
        if not character.isdigit():
            break
        digits += character
    return int(digits) if digits else None


def _macos():
    release = platform.mac_ver()[0]
    try:
        return tuple(int(part) for part in release.split(".")[:2]) if release else None
    except ValueError:
        return None


def available():
    """MLX's rule for its tensor products: Metal, generation 17 (18 for phones), macOS 26.2 or later."""
    if not mx.metal.is_available():
        return False
    architecture = str(mx.metal.device_info().get("architecture", ""))
    generation = _generation(architecture)
    if generation is None:
        return False
    needed = 18 if architecture.endswith("p") else 17
    version = _macos()
    return version is not None and generation >= needed and version >= (26, 2)


def _power_of_two(value):
    return value > 0 and value & (value - 1) == 0


def _substitute(source, constants):
    # longest names first: one constant's name contains another's
    for name in sorted(constants, key=len, reverse=True):
        source = source.replace(name, str(constants[name]))
    return source


def _snake(y, alpha, inverse_beta):
    s = mx.sin(alpha * y)
    return y + inverse_beta * s * s


WIDE_SOURCE = """
    // 64 positions by 128 outputs per threadgroup; pairs of threadgroups along x share their columns
    const uint group_x = threadgroup_position_in_grid.x;
    const uint group_y = threadgroup_position_in_grid.y;
    const uint simd = simdgroup_index_in_threadgroup;
    const uint lane = thread_index_in_simdgroup;
    const uint block_row = 2 * group_y + (group_x % 2);
    const uint block_column = group_x / 2;
    const uint tile_row = block_row * 64 + 32 * (simd / 4);
    const uint tile_column = block_column * 128 + 32 * (simd % 4);
    if (tile_row >= POSITIONS || tile_column >= OUTPUTS) return;
    const uint quad = lane / 4;
    const uint fm = (quad & 4) | ((lane / 2) & 3);
    const uint fn = ((quad & 2) | (lane & 1)) * 4;
    const int low_width = tile_column >= GROUP_OUTPUTS ? LOW_WIDTH_1 : LOW_WIDTH_0;
    auto product = mpp::tensor_ops::matmul2d<
        mpp::tensor_ops::matmul2d_descriptor(16, 32, 16, false, false, true,
            mpp::tensor_ops::matmul2d_descriptor::mode::multiply_accumulate),
        metal::execution_simdgroup>();
    auto accumulator = product.get_destination_cooperative_tensor<decltype(product), half, half, float>();
    #pragma unroll
    for (uint i = 0; i < decltype(accumulator)::get_capacity(); ++i) accumulator[i] = 0.0f;
    #pragma unroll
    for (uint tap = 0; tap < KERNEL_HEIGHT * KERNEL_WIDTH; ++tap) {
        const int row_tap = int(tap / KERNEL_WIDTH) - LOW_HEIGHT;
        const int column_tap = int(tap % KERNEL_WIDTH) - low_width;
        #pragma unroll
        for (uint channel = 0; channel < INPUTS; channel += 32) {
            #pragma unroll
            for (uint fragment = 0; fragment < 4; ++fragment) {
                const uint position = tile_row + fm + 8 * (fragment & 1) + 16 * (fragment >> 1);
                const int column = int(position % WIDTH) + column_tap;
                const int row = int((position / WIDTH) % HEIGHT) + row_tap;
                const bool inside = column >= 0 && column < WIDTH && row >= 0 && row < HEIGHT;
                const uint base = (position / (WIDTH * HEIGHT)) * HEIGHT * WIDTH;
                const device half* left = inside ? x + (base + uint(row) * WIDTH + uint(column)) * INPUTS + channel
                                                 : zero_row + channel;
                const device half* right = w + (tap * INPUTS + channel) * OUTPUTS + tile_column + fn;
                product.run(left, right, accumulator);
            }
        }
    }
    #pragma unroll
    for (uint i = 0; i < decltype(accumulator)::get_capacity(); ++i) {
        const uint position = tile_row + fm + 8 * ((i / 4) & 1) + 16 * (i / 8);
        const uint output = tile_column + fn + (i % 4);
        if (position >= POSITIONS || output >= OUTPUTS) continue;
        float value = accumulator[i] + float(bias[output]);
        const uint column = position % WIDTH;
        if (HAS_SHORTCUT) value += float(shortcut[position * SHORTCUT_CHANNELS + output % SHORTCUT_CHANNELS]);
        if (HAS_SNAKE) {
            value = float(half(value));
            const float s = metal::sin(float(alpha[column]) * value);
            value = value + float(inverse_beta[column]) * s * s;
        }
        y[position * OUTPUTS + output] = half(value);
        if (HAS_SNAKE_NEXT) {
            const uint phases = OUTPUTS / SHORTCUT_CHANNELS;
            const uint bin = column * phases + output / SHORTCUT_CHANNELS;
            const float stored = float(half(value));
            const float s = metal::sin(float(next_alpha[bin]) * stored);
            z[position * OUTPUTS + output] = half(stored + float(next_inverse_beta[bin]) * s * s);
        }
    }
"""

NARROW_SOURCE = """
    // [out, taps · in] · [taps · in, positions]: positions lie along the primitive's wide side
    const uint simd = thread_position_in_grid.x / 32;
    const uint lane = thread_index_in_simdgroup;
    const uint quad = lane / 4;
    const uint fm = (quad & 4) | ((lane / 2) & 3);
    const uint fn = ((quad & 2) | (lane & 1)) * 4;
    const uint first = simd * 32;
    if (first >= POSITIONS) return;
    auto product = mpp::tensor_ops::matmul2d<
        mpp::tensor_ops::matmul2d_descriptor(16, 32, 16, false, false, true,
            mpp::tensor_ops::matmul2d_descriptor::mode::multiply_accumulate),
        metal::execution_simdgroup>();
    auto accumulator = product.get_destination_cooperative_tensor<decltype(product), half, half, float>();
    #pragma unroll
    for (uint i = 0; i < decltype(accumulator)::get_capacity(); ++i) accumulator[i] = 0.0f;
    #pragma unroll
    for (uint tap = 0; tap < KERNEL_HEIGHT * KERNEL_WIDTH; ++tap) {
        const int row_tap = int(tap / KERNEL_WIDTH) - LOW_HEIGHT;
        const int column_tap = int(tap % KERNEL_WIDTH) - LOW_WIDTH;
        #pragma unroll
        for (uint channel = 0; channel < INPUTS; channel += 16) {
            const uint position = first + fn;
            const int column = int(position % WIDTH) + column_tap;
            const int row = int((position / WIDTH) % HEIGHT) + row_tap;
            const bool inside = column >= 0 && column < WIDTH && row >= 0 && row < HEIGHT;
            const uint base = (position / (WIDTH * HEIGHT)) * HEIGHT * WIDTH;
            const device half* right = inside ? x + (base + uint(row) * WIDTH + uint(column)) * INPUTS + channel
                                              : zero_row + channel;
            const device half* left = w + (fm * KERNEL_HEIGHT * KERNEL_WIDTH + tap) * INPUTS + channel;
            product.run(left, right, accumulator);
        }
    }
    #pragma unroll
    for (uint i = 0; i < decltype(accumulator)::get_capacity(); ++i) {
        const uint output = fm + 8 * (i / 8);
        const uint position = first + fn + (i % 4) + 16 * ((i / 4) & 1);
        if (output < OUTPUTS && position < POSITIONS) y[position * OUTPUTS + output] = half(accumulator[i] +
                                                                                          float(bias[output]));
    }
"""

HEADER = "#include <MetalPerformancePrimitives/MetalPerformancePrimitives.h>\n"


class TensorConv:
    def __init__(self, groups, bias=None, *, shortcut=False, snake=False, snake_next=False):
        if not 1 <= len(groups) <= 2:
            raise ValueError("A tensor convolution has one or two padding groups")
        shapes = {tuple(weight.shape) for weight, _ in groups}
        heights = {low[0] for _, low in groups}
        if len(shapes) != 1 or len(heights) != 1:
            raise ValueError("The padding groups of a tensor convolution share one weight shape and height padding")
        self.groups = [(weight.astype(mx.float16), tuple(low)) for weight, low in groups]
        out, kh, kw, inputs = groups[0][0].shape
        self.kernel = (kh, kw)
        self.inputs, self.group_outputs = inputs, out
        self.outputs = out * len(groups)
        # the only copy of the weights: taps in row-major order, inputs within a tap, groups side by side
        self.right = mx.concatenate([weight.transpose(1, 2, 3, 0).reshape(kh * kw * inputs, out)
                                     for weight, _ in self.groups], axis=1)
        self.bias = (mx.zeros((self.outputs,), mx.float16) if bias is None else bias.astype(mx.float16))
        self.zero_row = mx.zeros((inputs + SIMD,), mx.float16)
        self.shortcut, self.snake, self.snake_next = shortcut, snake, snake_next
        self.kernels = {}

    def arrays(self):
        return [self.right, self.bias, self.zero_row]

    def _applies(self, x, shortcut):
        batch, height, width, _ = x.shape
        fits = _power_of_two(height) and _power_of_two(width) and (batch * height * width) % 64 == 0
        shapes = self.inputs % 32 == 0 and self.group_outputs % 32 == 0
        channels = shortcut is None or _power_of_two(shortcut.shape[-1])
        return fits and shapes and channels and available()

    def __call__(self, x, shortcut=None, alpha=None, inverse_beta=None, next_alpha=None, next_inverse_beta=None):
        if self._applies(x, shortcut):
            return self._kernel(x, shortcut, alpha, inverse_beta, next_alpha, next_inverse_beta)
        return self.reference(x, shortcut, alpha, inverse_beta, next_alpha, next_inverse_beta)

    def reference(self, x, shortcut=None, alpha=None, inverse_beta=None, next_alpha=None, next_inverse_beta=None):
        """The same result from MLX's own convolution."""
        kh, kw = self.kernel
        x = x.astype(mx.float16)
        parts = [mx.conv_general(x, weight, padding=([low[0], low[1]], [kh - 1 - low[0], kw - 1 - low[1]]))
                 for weight, low in self.groups]
        y = (mx.concatenate(parts, axis=-1) if len(parts) > 1 else parts[0]).astype(mx.float32) + self.bias
        if self.shortcut:
            phases = self.outputs // shortcut.shape[-1]
            y = y + mx.tile(shortcut.astype(mx.float32), (1, 1, 1, phases))
        if self.snake:
            # rounded as it would be stored, then activated per width column
            y = y.astype(mx.float16).astype(mx.float32)
            y = _snake(y, alpha.astype(mx.float32)[None, None, :, None],
                       inverse_beta.astype(mx.float32)[None, None, :, None])
        y = y.astype(mx.float16)
        if not self.snake_next:
            return y
        channels = shortcut.shape[-1] if shortcut is not None else self.outputs
        phases = self.outputs // channels
        batch, height, width, _ = y.shape

        def per_bin(values):
            rows = values.astype(mx.float32).reshape(width, phases, 1)
            return mx.broadcast_to(rows, (width, phases, channels)).reshape(1, 1, width, self.outputs)

        z = _snake(y.astype(mx.float32), per_bin(next_alpha), per_bin(next_inverse_beta)).astype(mx.float16)
        return y, z

    def _kernel(self, x, shortcut, alpha, inverse_beta, next_alpha, next_inverse_beta):
        batch, height, width, _ = x.shape
        key = (height, width)
        if key not in self.kernels:
            kh, kw = self.kernel
            lows = [low[1] for _, low in self.groups] + [self.groups[0][1][1]]
            flags = [int(self.shortcut), int(self.snake), int(self.snake_next)]
            name = "_".join(["tensor_conv", f"{kh}x{kw}", str(self.inputs), str(self.outputs), str(height),
                             str(width)] + [str(flag) for flag in flags] + [str(lows[0]), str(lows[1])])
            constants = {"KERNEL_HEIGHT": kh, "KERNEL_WIDTH": kw, "INPUTS": self.inputs, "OUTPUTS": self.outputs,
                         "GROUP_OUTPUTS": self.group_outputs, "HEIGHT": height, "WIDTH": width,
                         "POSITIONS": "(HEIGHT * WIDTH * batch)", "LOW_HEIGHT": self.groups[0][1][0],
                         "LOW_WIDTH_0": lows[0], "LOW_WIDTH_1": lows[1], "HAS_SHORTCUT": flags[0],
                         "HAS_SNAKE": flags[1], "HAS_SNAKE_NEXT": flags[2],
                         "SHORTCUT_CHANNELS": "shortcut_channels"}
            outputs = ["y", "z"] if self.snake_next else ["y"]
            self.kernels[key] = mx.fast.metal_kernel(
                name=name, input_names=["x", "w", "bias", "zero_row", "shortcut", "alpha", "inverse_beta",
                                        "next_alpha", "next_inverse_beta", "batch", "shortcut_channels"],
                output_names=outputs, source=_substitute(WIDE_SOURCE, constants), header=HEADER)
        positions = batch * height * width
        empty = mx.zeros((1,), mx.float16)
        channels = shortcut.shape[-1] if shortcut is not None else self.outputs
        inputs = [x.astype(mx.float16), self.right, self.bias, self.zero_row,
                  empty if shortcut is None else shortcut.astype(mx.float16)]
        inputs += [empty if value is None else value.astype(mx.float16)
                   for value in (alpha, inverse_beta, next_alpha, next_inverse_beta)]
        inputs += [batch, channels]
        count = 2 if self.snake_next else 1
        grid = (512 * -(-self.outputs // 128), -(-(positions // 64) // 2), 1)
        results = self.kernels[(height, width)](
            inputs=inputs, grid=grid, threadgroup=(THREADS, 1, 1),
            output_shapes=[(batch, height, width, self.outputs)] * count, output_dtypes=[mx.float16] * count)
        return (results[0], results[1]) if self.snake_next else results[0]


class NarrowTensorConv:
    def __init__(self, weight, bias, low):
        self.weight = weight.astype(mx.float16)
        self.outputs, kh, kw, self.inputs = weight.shape
        if self.outputs > 16:
            raise ValueError("A narrow tensor convolution has at most 16 outputs")
        self.kernel, self.low = (kh, kw), tuple(low)
        self.bias = bias.astype(mx.float16)
        self.zero_row = mx.zeros((self.inputs + 16,), mx.float16)
        self.kernels = {}

    def arrays(self):
        return [self.weight, self.bias, self.zero_row]

    def _applies(self, x):
        _, height, width, _ = x.shape
        return (_power_of_two(height) and _power_of_two(width) and width % 32 == 0 and self.inputs % 16 == 0
                and available())

    def __call__(self, x):
        if self._applies(x):
            return self._kernel(x)
        return self.reference(x)

    def reference(self, x):
        kh, kw = self.kernel
        padding = ([self.low[0], self.low[1]], [kh - 1 - self.low[0], kw - 1 - self.low[1]])
        y = mx.conv_general(x.astype(mx.float16), self.weight, padding=padding).astype(mx.float32) + self.bias
        return y.astype(mx.float16)

    def _kernel(self, x):
        batch, height, width, _ = x.shape
        if (height, width) not in self.kernels:
            kh, kw = self.kernel
            name = "_".join(["narrow_tensor_conv", f"{kh}x{kw}", str(self.inputs), str(self.outputs), str(height),
                             str(width)])
            constants = {"KERNEL_HEIGHT": kh, "KERNEL_WIDTH": kw, "INPUTS": self.inputs, "OUTPUTS": self.outputs,
                         "HEIGHT": height, "WIDTH": width, "POSITIONS": "(HEIGHT * WIDTH * batch)",
                         "LOW_HEIGHT": self.low[0], "LOW_WIDTH": self.low[1]}
            self.kernels[(height, width)] = mx.fast.metal_kernel(
                name=name, input_names=["x", "w", "bias", "zero_row", "batch"], output_names=["y"],
                source=_substitute(NARROW_SOURCE, constants), header=HEADER)
        positions = batch * height * width
        (y,) = self.kernels[(height, width)](
            inputs=[x.astype(mx.float16), self.weight, self.bias, self.zero_row, batch],
            grid=(THREADS * -(-positions // THREADS), 1, 1), threadgroup=(THREADS, 1, 1),
            output_shapes=[(batch, height, width, self.outputs)], output_dtypes=[mx.float16])
        return y
