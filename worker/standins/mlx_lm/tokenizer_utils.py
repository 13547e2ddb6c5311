"""Stand-in for `mlx_lm.tokenizer_utils`: the tokenizer a loaded model comes with."""


class TokenizerWrapper:
    """A Transformers tokenizer with the set of ids that end a generation (`eos_token_ids`).

    Every other attribute is the wrapped tokenizer's.
    """

    def __init__(self, tokenizer, eos_token_ids=None):
        self._tokenizer = tokenizer
        ids = set(eos_token_ids or ())
        if getattr(tokenizer, "eos_token_id", None) is not None:
            ids.add(tokenizer.eos_token_id)
        self.eos_token_ids = ids

    def add_eos_token(self, token):
        """Let `token` (an id or a token's text) end a generation too."""
        if isinstance(token, str):
            token = self._tokenizer.convert_tokens_to_ids(token)
        if token is None or token < 0:
            raise ValueError("the tokenizer has no such token")
        self.eos_token_ids.add(int(token))

    def __getattr__(self, name):
        return getattr(self._tokenizer, name)


def load_tokenizer(model_path, tokenizer_config=None, eos_token_ids=None):
    from transformers import AutoTokenizer

    options = {key: value for key, value in (tokenizer_config or {}).items() if key != "trust_remote_code"}
    tokenizer = AutoTokenizer.from_pretrained(str(model_path), local_files_only=True, **options)
    if isinstance(eos_token_ids, int):
        eos_token_ids = [eos_token_ids]
    return TokenizerWrapper(tokenizer, eos_token_ids)
