"""Stand-in for the parts of Transformers the worker's PyTorch back end uses (see ../README.md).

- `AutoTokenizer.from_pretrained(folder, local_files_only=True)`: a
  byte-level BPE tokenizer read from the folder's `tokenizer.json` (and
  `tokenizer_config.json` for its end token).
- `transformers.models.qwen3_5`: the Qwen3.5-style text decoder layer with
  its configuration, RMS norm and rotary embedding.
"""

from .tokenization_bpe import AutoTokenizer, ByteLevelBPETokenizer

__all__ = ["AutoTokenizer", "ByteLevelBPETokenizer"]
__version__ = "0.0-standin"
