"""Stand-in for the parts of Transformers the worker uses (see ../README.md).

- `AutoTokenizer.from_pretrained(folder)`: a byte-level BPE tokenizer read
  from the folder's `tokenizer.json` (and `tokenizer_config.json` for its
  end token).
- `transformers.models.qwen3_5`: the Qwen3.5-style text decoder layer with
  its configuration, RMS norm and rotary embedding, and the causal text
  model `Qwen3_5ForCausalLM` (also importable from the top level).
- `DynamicCache` (`transformers.cache_utils`): the growing decode cache.

The model classes are looked up on first use, so that reading a tokenizer
imports no framework.
"""

from .tokenization import AutoTokenizer, PreTrainedTokenizerFast

__all__ = ["AutoTokenizer", "DynamicCache", "PreTrainedTokenizerFast", "Qwen3_5ForCausalLM", "Qwen3_5TextConfig"]


def __getattr__(name):
    if name == "DynamicCache":
        from .cache_utils import DynamicCache

        return DynamicCache
    if name in ("Qwen3_5ForCausalLM", "Qwen3_5TextConfig"):
        from .models import qwen3_5

        return getattr(qwen3_5, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
