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

`_array` holds the types and the array; the operations live by kind in
`_ops` (elementwise, reductions, shapes, creation, products), `_conv`,
`_quantize`, `_runtime` (evaluation, devices, memory) and `_io`, and all of
them are names of `mlx.core` as in MLX.
"""

from ._array import *  # noqa: F401,F403
from ._ops import *  # noqa: F401,F403
from ._conv import *  # noqa: F401,F403
from ._quantize import *  # noqa: F401,F403
from ._runtime import *  # noqa: F401,F403
from ._io import *  # noqa: F401,F403
from . import fast, fft, metal, random  # noqa: F401
