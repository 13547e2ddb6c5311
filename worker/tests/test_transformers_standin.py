"""The stand-ins for the model library and for the attention that torch 1.13 lacks."""

import math

import pytest
import torch
import torch.nn.functional as F
from torch_attention import scaled_dot_product_attention
from transformers import AutoTokenizer
from transformers.models.qwen3_5.modeling_qwen3_5 import (
    torch_chunk_gated_delta_rule, torch_recurrent_gated_delta_rule,
)


@pytest.fixture(scope="module")
def tokenizer(tiny_models):
    return AutoTokenizer.from_pretrained(str(tiny_models / "dit" / "tokenizer"), local_files_only=True)


@pytest.mark.parametrize("text", [
    "# Caption\na small piano piece<|endoftext|>\n",
    "naïve café, 東京の夜 — ¿qué?  \t end",
    "",
])
def test_the_tokenizer_round_trips_text(tokenizer, text):
    ids = tokenizer.encode(text, add_special_tokens=False)
    assert tokenizer.decode(ids) == text
    assert all(0 <= index < len(tokenizer) for index in ids)


def test_added_tokens_are_whole_and_merges_shorten_known_words(tokenizer):
    end = tokenizer.convert_tokens_to_ids("<|endoftext|>")
    assert tokenizer.eos_token_id == end
    ids = tokenizer.encode("Generate audio<|endoftext|>x", add_special_tokens=False)
    assert ids[-2:] == [end, tokenizer.encode("x")[0]]
    assert len(tokenizer.encode("Generate audio semantic tokens")) < len("Generate audio semantic tokens")
    assert tokenizer.decode(ids, skip_special_tokens=True) == "Generate audiox"


@pytest.mark.parametrize("text, parts", [
    ("<|00012|>", ["<|00012|>"]),
    ("<|0001|>", ["text:<|0001|>"]),
    ("<<|00005|>>", ["text:<", "<|00005|>", "text:>"]),
    ("<|endoftext|>|>", ["<|endoftext|>", "text:|>"]),
    ("</think><think>a<|32767|>", ["</think>", "<think>", "text:a", "<|32767|>"]),
    ("<|327", ["text:<|327"]),
], ids=["music", "too-short", "inside-brackets", "token-then-text", "adjacent", "cut-off"])
def test_added_tokens_are_found_from_the_left_and_whole(tiny_models, text, parts):
    # the language model's tokenizer: its added tokens are the control tokens and 32,768 music codes
    lm = AutoTokenizer.from_pretrained(str(tiny_models / "lm"))
    expected = []
    for part in parts:
        expected.extend(lm._encode_text(part[5:]) if part.startswith("text:") else [lm.convert_tokens_to_ids(part)])
    assert lm.encode(text, add_special_tokens=False) == expected
    assert lm.decode(expected) == text


def test_text_is_cut_into_words_before_the_merges(tokenizer):
    def encode(text):
        return tokenizer.encode(text, add_special_tokens=False)

    # a merge never crosses into the next word, which carries its space
    assert encode("sings sings") == encode("sings") + encode(" sings") != encode("sings") * 2


@pytest.mark.parametrize("length, chunk", [(1, 64), (63, 64), (64, 64), (150, 64), (150, 32)])
def test_the_chunked_gated_delta_rule_equals_the_step_by_step_one(length, chunk):
    generator = torch.Generator().manual_seed(length)
    q = torch.randn(2, length, 3, 8, generator=generator)
    k = F.normalize(torch.randn(2, length, 3, 8, generator=generator), dim=-1)
    v = torch.randn(2, length, 3, 5, generator=generator)
    g = -torch.rand(2, length, 3, generator=generator)
    beta = torch.rand(2, length, 3, generator=generator)
    chunked, state = torch_chunk_gated_delta_rule(q, k, v, g, beta, chunk_size=chunk)
    stepped, last = torch_recurrent_gated_delta_rule(q, k, v, g, beta)
    assert torch.allclose(chunked, stepped, atol=1e-5) and torch.allclose(state, last, atol=1e-5)


@pytest.mark.parametrize("length", [5, 64, 130], ids=["short", "one-chunk", "three-chunks"])
def test_the_chunked_rule_carries_a_given_state_as_the_step_by_step_one(length):
    generator = torch.Generator().manual_seed(length)
    q = torch.randn(1, length, 2, 8, generator=generator)
    k = F.normalize(torch.randn(1, length, 2, 8, generator=generator), dim=-1)
    v = torch.randn(1, length, 2, 4, generator=generator)
    # strong decays: a chunk's first rows are all but forgotten by its end
    g = -torch.rand(1, length, 2, generator=generator) * 4
    beta = torch.rand(1, length, 2, generator=generator)
    start = torch.randn(1, 2, 8, 4, generator=generator)
    chunked, state = torch_chunk_gated_delta_rule(q, k, v, g, beta, initial_state=start)
    stepped, last = torch_recurrent_gated_delta_rule(q, k, v, g, beta, initial_state=start)
    assert torch.allclose(chunked, stepped, atol=1e-5) and torch.allclose(state, last, atol=1e-5)


@pytest.mark.parametrize("causal", [False, True])
def test_scaled_dot_product_attention(causal):
    generator = torch.Generator().manual_seed(1)
    q, k, v = (torch.randn(2, 3, 6, 4, generator=generator) for _ in range(3))
    scores = q @ k.transpose(-1, -2) / math.sqrt(4)
    if causal:
        scores = scores.masked_fill(torch.ones(6, 6, dtype=torch.bool).triu(1), float("-inf"))
    expected = torch.softmax(scores, -1) @ v
    assert torch.allclose(scaled_dot_product_attention(q, k, v, is_causal=causal), expected, atol=1e-6)
    keep = torch.rand(6, 6, generator=generator) > 0.3
    keep[:, 0] = True
    masked = torch.softmax(scores.masked_fill(~keep, float("-inf")) if not causal else scores, -1) @ v
    if not causal:
        assert torch.allclose(scaled_dot_product_attention(q, k, v, attn_mask=keep), masked, atol=1e-6)
