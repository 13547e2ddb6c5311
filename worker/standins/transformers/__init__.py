"""Stand-in for the parts of Transformers the worker uses (see ../README.md).

- `AutoTokenizer.from_pretrained(folder)`: a byte-level BPE tokenizer read
  from the folder's `tokenizer.json` (and `tokenizer_config.json` for its
  end token).
- `AutoModel.from_pretrained(folder, trust_remote_code=True)`: a model
  whose class ships in the folder and is named by its `config.json`.
- `transformers.models.qwen3_5`: the Qwen3.5-style text decoder layer with
  its configuration, RMS norm and rotary embedding.
"""

from .auto_model import AutoModel
from .tokenization import AutoTokenizer, PreTrainedTokenizerFast

__version__ = "4.57.0"
__all__ = ["AutoModel", "AutoTokenizer", "PreTrainedTokenizerFast"]
