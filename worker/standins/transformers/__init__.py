"""Stand-in for the parts of Transformers the worker uses (see ../README.md).

- `AutoTokenizer.from_pretrained(folder)`: a byte-level BPE tokenizer read
  from the folder's `tokenizer.json` (and `tokenizer_config.json` for its
  end token), with the chat template of the ChatML form.
- `transformers.models.qwen3_5`: the Qwen3.5-style text decoder layer with
  its configuration, RMS norm and rotary embedding.
- `AutoModelForCausalLM`, `AutoModel`, `AutoConfig`: the Qwen3 causal
  language model and bare text model (`transformers.models.qwen3`), with
  `generate` and its logits processors, stopping criteria and streamers
  (`transformers.generation`), and `set_seed`.
"""

from .tokenization import AutoTokenizer, PreTrainedTokenizerFast

__all__ = ["AutoTokenizer", "PreTrainedTokenizerFast", "AutoConfig", "AutoModel", "AutoModelForCausalLM",
           "BaseStreamer", "LogitsProcessor", "LogitsProcessorList", "StoppingCriteria", "StoppingCriteriaList",
           "set_seed"]

_LAZY = {"AutoConfig": "auto", "AutoModel": "auto", "AutoModelForCausalLM": "auto",
         "BaseStreamer": "generation", "LogitsProcessor": "generation", "LogitsProcessorList": "generation",
         "StoppingCriteria": "generation", "StoppingCriteriaList": "generation", "set_seed": "generation"}


def __getattr__(name):
    # the model classes load torch; a process that only tokenizes never does
    module = _LAZY.get(name)
    if module is None:
        raise AttributeError(name)
    import importlib

    return getattr(importlib.import_module(f".{module}", __name__), name)
