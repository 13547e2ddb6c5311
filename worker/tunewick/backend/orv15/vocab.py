"""The Orvane 1.5 language model's audio-code vocabulary and the masks that keep sampling inside it.

The codebook's 64,000 codes are the tokens "<|audio_code_0|>" onwards, one
run of consecutive ids. `AudioOnly` masks every logit outside a half-open id
range (the Transformers path); `AudioCodebook` does the same inside vLLM,
reading the range of the running request from its extra argument
`tunewick_audio_range` (a pair, because a list of allowed ids is capped at
1,024 entries there).
"""

from ..pytorch.lm_batch import extra_args

CODEBOOK = 64_000
RANGE_ARGUMENT = "tunewick_audio_range"
BAD_RANGE = "tunewick_audio_range must be [first, end) token ids with first < end"
UNBOUNDED = 2 ** 62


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
            or not all(isinstance(value, int) and not isinstance(value, bool) and value >= 0 for value in found)
            or found[0] >= found[1]):
        raise ValueError(BAD_RANGE)
    return int(found[0]), int(found[1])


class AudioCodebook:
    """vLLM logits processor: each request's audio-code range, or no mask for a request without one.

    The same Model Runner V2 interface as the product model's processors:
    ranges by request slot, copied to the device only after a change, each
    logits row masked by its request's range through the batch's row
    mapping. Threading: the engine's model-runner thread only.
    """

    def __init__(self, max_rows, device):
        import torch

        self.device = torch.device(device)
        self.ranges = [None] * max_rows
        self._changed = True
        self._device_ranges = None

    @classmethod
    def validate_params(cls, params):
        request_range(params)

    def add_request(self, row, params, prompt_length=0):
        """Take the request in `row`; whether it masks anything."""
        self.ranges[row] = request_range(params)
        self._changed = True
        return self.ranges[row] is not None

    def remove_request(self, row):
        if self.ranges[row] is not None:
            self.ranges[row] = None
            self._changed = True

    def apply_staged_writes(self):
        if not self._changed:
            return
        import torch

        # a row without a range admits every id
        table = [allowed or (0, UNBOUNDED) for allowed in self.ranges]
        self._device_ranges = torch.tensor(table, dtype=torch.int64, device=self.device)
        self._changed = False

    def apply(self, logits, batch):
        # logits [R, vocabulary] -> the same with every id outside each row's range at −∞
        if not any(self.ranges[slot] is not None for slot in batch.slots):
            return logits
        import torch

        ranges = self._device_ranges[batch.rows]
        columns = torch.arange(logits.shape[-1], device=logits.device)
        outside = (columns[None, :] < ranges[:, :1]) | (columns[None, :] >= ranges[:, 1:])
        return logits.masked_fill(outside, float("-inf"))
