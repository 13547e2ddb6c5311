"""Stand-in for the parts of Transformers the worker uses (see ../README.md).

- `AutoTokenizer.from_pretrained(folder)`: a byte-level BPE tokenizer read
  from the folder's `tokenizer.json` (and `tokenizer_config.json` for its
  end token), with the chat template of the ChatML form.
- `transformers.models.qwen3_5`: the Qwen3.5-style text decoder layer with
  its configuration, RMS norm and rotary embedding, and the causal text
  model `Qwen3_5ForCausalLM` (also importable from the top level).
- `DynamicCache` (`transformers.cache_utils`): the growing decode cache.
- `AutoModelForCausalLM`, `AutoModel`, `AutoConfig`: the Qwen3 causal
  language model and bare text model (`transformers.models.qwen3`), with
  `generate` and its logits processors, stopping criteria and streamers
  (`transformers.generation`), and `set_seed`. `AutoModel` also loads a
  model whose code ships in its folder (`trust_remote_code`).
- `UMT5EncoderModel` with `UMT5Config` (`transformers.models.umt5`): the
  T5-style text encoder, a relative-position bias in every layer and gated
  GELU feed-forwards, at the parameter names of the library.
"""

from .tokenization import AutoTokenizer, PreTrainedTokenizerFast

__version__ = "4.57.0"
__all__ = ["AutoTokenizer", "PreTrainedTokenizerFast", "AutoConfig", "AutoModel", "AutoModelForCausalLM",
           "BaseStreamer", "DynamicCache", "LogitsProcessor", "LogitsProcessorList", "Qwen3_5ForCausalLM",
           "Qwen3_5TextConfig", "StoppingCriteria", "StoppingCriteriaList", "set_seed", "UMT5Config",
           "UMT5EncoderModel"]

_LAZY = {"AutoConfig": "auto", "AutoModel": "auto", "AutoModelForCausalLM": "auto",
         "BaseStreamer": "generation", "LogitsProcessor": "generation", "LogitsProcessorList": "generation",
         "StoppingCriteria": "generation", "StoppingCriteriaList": "generation", "set_seed": "generation",
         "DynamicCache": "cache_utils", "Qwen3_5ForCausalLM": "models.qwen3_5", "Qwen3_5TextConfig": "models.qwen3_5",
         "UMT5Config": "models.umt5", "UMT5EncoderModel": "models.umt5"}


def __getattr__(name):
    # the model classes load torch; a process that only tokenizes never does
    module = _LAZY.get(name)
    if module is None:
        raise AttributeError(name)
    import importlib

    return getattr(importlib.import_module(f".{module}", __name__), name)
