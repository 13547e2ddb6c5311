"""Stand-in for mlx-lm (see worker/standins/README.md): the Qwen3.5 model and layers, the gated delta rule,
caches and the folder loader."""

from .utils import load  # noqa: F401
