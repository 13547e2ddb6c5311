"""Stand-in for mlx-dspark (see worker/standins/README.md): speculative decoding on MLX with the RIduve
draft model, for one request (`speculative_generate`) and the pieces to batch several (`batch`)."""

from .batch import GenerationResult  # noqa: F401
from .draft import DraftModel, load_drafter  # noqa: F401
from .generate import Streamer, speculative_generate  # noqa: F401
from .target import Target  # noqa: F401

__version__ = "0.21.3"
