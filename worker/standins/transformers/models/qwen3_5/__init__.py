"""The Qwen3.5 text model of the Transformers stand-in: its decoder layer and the causal model."""

from .configuration_qwen3_5 import Qwen3_5TextConfig
from .modeling_qwen3_5 import (Qwen3_5DecoderLayer, Qwen3_5ForCausalLM, Qwen3_5RMSNorm, Qwen3_5RotaryEmbedding,
                               Qwen3_5TextModel)

__all__ = ["Qwen3_5DecoderLayer", "Qwen3_5ForCausalLM", "Qwen3_5RMSNorm", "Qwen3_5RotaryEmbedding",
           "Qwen3_5TextConfig", "Qwen3_5TextModel"]
