"""The Orvane 1.5 language model's audio-code vocabulary and the masks that keep sampling inside it.

The codebook's 64,000 codes are the tokens "<|audio_code_0|>" onwards, one
run of consecutive ids. `AudioOnly` masks every logit outside a half-open id
range (the Transformers path); `AudioCodebook` does the same inside vLLM,
reading the range of the running request from its extra argument
`tunewick_audio_range` (a pair, because a list of allowed ids is capped at
1,024 entries there).
"""

from ..pytorch.vllm_runtime.lm_batch import extra_args
from ..pytorch.vllm_runtime.lm_vocab_limit import ABOVE_EVERY_ID, RangeMask, is_id

CODEBOOK = 64_000
RANGE_ARGUMENT = "tunewick_audio_range"
BAD_RANGE = "tunewick_audio_range must be [first, end) token ids with first < end"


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


def request_range(params):
    """The request's half-open range (first, end) from its extra arguments, or None; refuses a malformed one."""
    found = extra_args(params).get(RANGE_ARGUMENT)
    if found is None:
        return None
    if (not isinstance(found, (list, tuple)) or len(found) != 2
            or not all(map(is_id, found))
            or found[0] >= found[1]):
        raise ValueError(BAD_RANGE)
    return int(found[0]), int(found[1])


class AudioCodebook(RangeMask):
    """vLLM logits processor: each request's audio-code range, or no mask for a request without one.

    The same slot table and row mapping as the product model's vocabulary
    limit (`RangeMask`); here the range is what may be sampled.
    """

    NONE = None
    read = staticmethod(request_range)

    def _row(self, value):
        # a row without a range admits every id
        return value or (0, ABOVE_EVERY_ID)

    def _masked(self, columns, ranges):
        return (columns < ranges[:, :1]) | (columns >= ranges[:, 1:])
