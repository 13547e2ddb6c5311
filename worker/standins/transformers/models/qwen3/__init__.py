"""The Qwen3 causal language model and text model of the Transformers stand-in."""

from .modeling_qwen3 import Qwen3Config, Qwen3ForCausalLM, Qwen3Model

__all__ = ["Qwen3Config", "Qwen3ForCausalLM", "Qwen3Model"]
