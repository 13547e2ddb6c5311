"""The Orvane 1.5 language model's audio-code vocabulary and the masks that keep sampling inside it.

The codebook's 64,000 codes are the tokens "<|audio_code_0|>" onwards, one
run of consecutive ids. `AudioOnly` masks every logit outside a half-open id
range (the Transformers path); `AudioCodebook` does the same inside vLLM,
reading the range of the running request from its extra argument
`tunewick_audio_range` (a pair, because a list of allowed ids is capped at
1,024 entries there). The vLLM engine runs one sequence at a time, so the
processor keeps one range: the request it was last given.
"""

CODEBOOK = 64_000
RANGE_ARGUMENT = "tunewick_audio_range"


def code_token(code):
    return f"<|audio_code_{code}|>"


def audio_ids(tokenizer):
    """The half-open id range (first, first + 64,000) of the audio codes."""
    first = tokenizer.convert_tokens_to_ids(code_token(0))
    if not isinstance(first, int):
        raise ValueError("Expected contiguous Orvane 1.5 audio code IDs")
    for code in range(CODEBOOK):
        if tokenizer.convert_tokens_to_ids(code_token(code)) != first + code:
            raise ValueError("Expected contiguous Orvane 1.5 audio code IDs")
    return first, first + CODEBOOK


def mask_outside(scores, allowed):
    """`scores` [rows, vocabulary] with every id outside [first, end) set to −∞, in place."""
    first, end = allowed
    scores[..., :first] = float("-inf")
    scores[..., end:] = float("-inf")
    return scores


class AudioOnly:
    """Transformers logits processor: only the audio codes can be sampled."""

    def __init__(self, allowed):
        self.allowed = tuple(allowed)

    def __call__(self, input_ids, scores):
        return mask_outside(scores, self.allowed)


class AudioCodebook:
    """vLLM logits processor: the running request's audio-code range, or no mask for a request without one."""

    def __init__(self, vllm_config=None, device=None, is_pin_memory=False):
        self.allowed = None

    @staticmethod
    def is_argmax_invariant():
        return False

    def update_state(self, batch_update):
        if batch_update is None:
            return
        for added in getattr(batch_update, "added", ()) or ():
            params = added[1]
            extra = getattr(params, "extra_args", None) or {}
            found = extra.get(RANGE_ARGUMENT)
            self.allowed = (int(found[0]), int(found[1])) if found else None

    def apply(self, logits):
        return logits if self.allowed is None else mask_outside(logits, self.allowed)
