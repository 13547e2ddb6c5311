"""The Qwen3.5 text decoder layer of the Transformers stand-in."""

from .configuration_qwen3_5 import Qwen3_5TextConfig
from .modeling_qwen3_5 import Qwen3_5DecoderLayer, Qwen3_5RMSNorm, Qwen3_5RotaryEmbedding

__all__ = ["Qwen3_5DecoderLayer", "Qwen3_5RMSNorm", "Qwen3_5RotaryEmbedding", "Qwen3_5TextConfig"]
