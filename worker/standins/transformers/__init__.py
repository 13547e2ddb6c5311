"""Stand-in for the parts of Transformers the worker uses (see ../README.md).

- `AutoTokenizer.from_pretrained(folder)`: a byte-level BPE tokenizer read
  from the folder's `tokenizer.json` (and `tokenizer_config.json` for its
  end token).
- `transformers.models.qwen3_5`: the Qwen3.5-style text decoder layer with
  its configuration, RMS norm and rotary embedding.
"""

from .tokenization import AutoTokenizer, PreTrainedTokenizerFast

__all__ = ["AutoTokenizer", "PreTrainedTokenizerFast"]
