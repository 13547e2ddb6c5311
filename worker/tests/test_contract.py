import pytest

from tunewick.lm import contract
from tunewick.lm.contract import (automatic_code_generation_budget, build_chat_prompt,
                                  code_generation_budget, cot_retry_seed, cot_stop_token_ids,
                                  extract_cot, inferred_duration_seconds, is_instrumental_lyric,
                                  parse_cot_metadata, plan_language_text, prepare_user_prompt,
                                  raw_music_tokens_from_ids, replace_cot_caption,
                                  replace_cot_duration, replace_cot_field, stop_token_ids,
                                  usable_caption, validate_music_tokenizer)


def test_trained_chat_prompt_bytes():
    user = prepare_user_prompt("Dream pop, airy vocals", "[Verse]\nHello night")
    assert user == "# Caption\nDream pop, airy vocals\n\n# Lyric\n[Verse]\nHello night\n"
    assert build_chat_prompt(user) == (
        "<|im_start|>system\n# Instruction\nGenerate audio semantic tokens based on the given conditions:"
        "<|im_end|>\n<|im_start|>user\n# Caption\nDream pop, airy vocals\n\n# Lyric\n[Verse]\nHello night\n"
        "<|im_end|>\n<|im_start|>assistant\n"
    )


@pytest.mark.parametrize("caption, lyrics, expected", [
    ("\ufeff  Rock  ", "\ufeffa\r\nb\rc  ", "# Caption\nRock\n\n# Lyric\na\nb\nc\n"),
    ("Rock", "  [Verse]\n\n[Chorus]  ", "# Caption\nRock\n\n# Lyric\n[Instrumental]\n"),
    ("Rock", "", "# Caption\nRock\n\n# Lyric\n[Instrumental]\n"),
    ("Rock", None, "# Caption\nRock\n\n# Lyric\n[Instrumental]\n"),
    ("Rock", "  one  \n  two", "# Caption\nRock\n\n# Lyric\none\ntwo\n"),
], ids=["bom-and-line-ends", "tags-only", "empty", "none", "lines-trimmed"])
def test_user_prompt(caption, lyrics, expected):
    assert prepare_user_prompt(caption, lyrics) == expected


def test_user_prompt_limit():
    # "# Caption\n" + c + "\n\n# Lyric\n" + l + "\n" is 21 characters of headings
    fits = prepare_user_prompt("c" * 2000, "l" * 2075, strict=True)
    assert len(fits) == 4096
    with pytest.raises(ValueError, match="^The description and lyrics must fit 4096 characters with their headings$"):
        prepare_user_prompt("c" * 2000, "l" * 2076, strict=True)
    long = "# Caption\n" + "c" * 2000 + "\n\n# Lyric\n" + "l" * 3000 + "\n"
    assert prepare_user_prompt("c" * 2000, "l" * 3000) == long[:4096]
    with pytest.raises(ValueError, match="^LM caption cannot be empty$"):
        prepare_user_prompt("\ufeff  ", "x")


@pytest.mark.parametrize("lyrics, expected", [
    ("", True),
    (" \u200b\u202e\n\u2066 ", True),
    ("[Verse]\n[Chorus]", True),
    ("[ * ]", True),
    ("[00:12][Intro]\n[1:05] [Outro]", True),
    ("[Verse] la la", False),
    ("[00:12] hello", False),
    ("hello", False),
], ids=["empty", "marks-only", "section-tags", "asterisk", "time-tags", "tag-then-words",
        "time-then-words", "words"])
def test_instrumental_lyrics(lyrics, expected):
    assert is_instrumental_lyric(lyrics) is expected


@pytest.mark.parametrize("value, expected", [
    ("  warm  ", "warm"), ("N/A", None), (" none ", None), ("NULL", None), ("", None), (3, None),
], ids=repr)
def test_usable_caption(value, expected):
    assert usable_caption(value) == expected


@pytest.mark.parametrize("code, expected", [("en", "en"), ("no", "'no'"), ("yes", "'yes'"), ("日本語", "日本語")],
                         ids=["plain", "boolean-no", "boolean-yes", "unicode"])
def test_plan_language_text(code, expected):
    assert plan_language_text(code) == expected


class Tokenizer:
    """The few calls the contract makes of a Transformers tokenizer."""

    def __init__(self, first=1000, gap_at=None, think_pieces=None):
        self.vocab = {"<|im_end|>": 7, "</think>": 8, "<unk>": 0}
        for code in range(contract.MUSIC_TOKEN_VOCAB):
            self.vocab[contract.music_token(code)] = first + code + (1 if gap_at is not None and code >= gap_at else 0)
        self.unk_token, self.unk_token_id, self.eos_token_id = "<unk>", 0, 2
        self.think_pieces = think_pieces

    def convert_tokens_to_ids(self, token):
        return self.vocab.get(token, self.unk_token_id)

    def encode(self, text, add_special_tokens=True):
        if self.think_pieces is not None:
            return self.think_pieces
        return [self.vocab[text]]


def test_music_tokenizer_range():
    assert validate_music_tokenizer(Tokenizer(first=500)) == (500, 500 + 32767)


@pytest.mark.parametrize("tokenizer, message", [
    (Tokenizer(gap_at=17), "music-token range is not 32768 contiguous IDs: first=1000 last=33768"),
], ids=["gap"])
def test_music_tokenizer_refusals(tokenizer, message):
    with pytest.raises(ValueError) as caught:
        validate_music_tokenizer(tokenizer)
    assert str(caught.value) == message


def test_music_tokenizer_missing_and_non_contiguous():
    missing = Tokenizer()
    del missing.vocab["<|32767|>"]
    with pytest.raises(ValueError, match=r"^checkpoint tokenizer does not expose the complete music-token range: first=1000 last=None$"):
        validate_music_tokenizer(missing)
    shuffled = Tokenizer()
    shuffled.vocab["<|01024|>"], shuffled.vocab["<|01025|>"] = 2025, 2024
    with pytest.raises(ValueError, match=r"^music token <\|01024\|> is not contiguous: id=2025$"):
        validate_music_tokenizer(shuffled)


def test_stop_tokens():
    assert stop_token_ids(Tokenizer()) == {2, 7}
    assert cot_stop_token_ids(Tokenizer()) == {2, 7, 8}
    with pytest.raises(ValueError, match=r"^checkpoint tokenizer must encode </think> as one exact special token: encoded=\[3, 4\] converted=8$"):
        cot_stop_token_ids(Tokenizer(think_pieces=[3, 4]))


def test_music_codes_from_ids():
    assert raw_music_tokens_from_ids([999, 1000, 1005, 33767, 33768], 1000, 33767) == [0, 5, 32767]


PLAN = (
    "<think>\nbpm: 92\ncaption: A hazy dream-pop song with reverb-drenched guitars, soft female vocals and\n"
    "  a slow, swaying groove\nduration: 185\nkeyscale: D major\nlanguage: en\ntimesignature: 4\n"
    "</think>\n\n<abc>"
)


def test_extract_and_parse_plan():
    assert extract_cot(PLAN) == (PLAN[:PLAN.index("</think>") + 8], True)
    assert extract_cot("<think>\nbpm: 9") == ("<think>\nbpm: 9", False)
    assert parse_cot_metadata(extract_cot(PLAN)[0]) == {
        "caption": "A hazy dream-pop song with reverb-drenched guitars, soft female vocals and a slow, swaying groove",
        "bpm": 92, "keyscale": "D major", "timesignature": "4", "duration": 185, "language": "en",
    }
    assert parse_cot_metadata("<think>\ncaption: N/A\nbpm: null\nkeyscale: ''\nduration: 30\n</think>") == {"duration": 30}


@pytest.mark.parametrize("plan, kind, message", [
    ("<think>\nbpm: [1\n</think>", ValueError, "CoT is not valid YAML: "),
    ("<think>\n- a\n- b\n</think>", TypeError, "CoT YAML must be a mapping, got list"),
    ("<think>\n</think>", TypeError, "CoT YAML must be a mapping, got NoneType"),
], ids=["broken", "list", "empty"])
def test_parse_plan_refusals(plan, kind, message):
    with pytest.raises(kind) as caught:
        parse_cot_metadata(plan)
    assert type(caught.value) is kind and str(caught.value).startswith(message)


def test_replacing_the_duration_keeps_every_other_byte():
    edited = replace_cot_duration(PLAN, 200.5, 1)
    assert edited == PLAN.replace("duration: 185\n", "duration: 200.5\n")
    assert replace_cot_duration(PLAN, 60, 2) == PLAN.replace("duration: 185\n", "duration: 120\n")


@pytest.mark.parametrize("plan, key, value, expected", [
    ("<think>\nbpm: 90\n</think>", "keyscale", "A minor", "<think>\nbpm: 90\nkeyscale: A minor\n</think>"),
    ("<think>\nbpm: 90\n\n  </think>", "keyscale", "A minor", "<think>\nbpm: 90\nkeyscale: A minor\n</think>"),
    ("<think>\nbpm: 90\nkeyscale: C\n</think>", "keyscale", "", "<think>\nbpm: 90\nkeyscale:\n</think>"),
    ("<think>\ncaption: |\n  two\n  lines\nbpm: 1\n</think>", "caption", "one",
     "<think>\ncaption: one\nbpm: 1\n</think>"),
    ("<think>\nbpm: 90\nduration: 30</think>", "duration", "40", "<think>\nbpm: 90\nduration: 40</think>"),
], ids=["insert", "insert-trims-tail", "empty-value", "block-value", "no-line-break"])
def test_replace_field(plan, key, value, expected):
    assert replace_cot_field(plan, key, value) == expected


def test_replace_field_refusals():
    with pytest.raises(ValueError, match="^CoT YAML has duplicate bpm fields$"):
        replace_cot_field("<think>\nbpm: 1\nbpm: 2\n</think>", "bpm", "3")
    with pytest.raises(TypeError, match="^CoT YAML must be a mapping$"):
        replace_cot_field("<think>\n- 1\n</think>", "bpm", "3")
    with pytest.raises(ValueError, match="^CoT is not valid YAML: "):
        replace_cot_field("<think>\nbpm: {\n</think>", "bpm", "3")


def test_replace_caption_wraps_as_the_model_writes():
    caption = "A hazy dream-pop song with reverb-drenched guitars, soft female vocals and a slow, swaying groove"
    assert replace_cot_caption(PLAN.replace(caption[:70], "short"), caption) == PLAN
    assert replace_cot_caption(PLAN, "café: night") == PLAN.replace(
        PLAN[PLAN.index("caption:"):PLAN.index("duration:")], "caption: 'café: night'\n")


@pytest.mark.parametrize("seconds, tokens", [(0.08, 2), (600, 15000), (30.2, 755), (1, 25)], ids=str)
def test_budget(seconds, tokens):
    assert code_generation_budget(seconds) == tokens


@pytest.mark.parametrize("seconds, configured, message", [
    (0.07, 15000, "duration_seconds must allow at least one music-token pair"),
    (0, 15000, "duration_seconds must be finite and in (0, 600]"),
    (600.5, 15000, "duration_seconds must be finite and in (0, 600]"),
    (float("nan"), 15000, "duration_seconds must be finite and in (0, 600]"),
    (100, 2000, "duration requires 2500 tokens, exceeds configured_max=2000"),
], ids=["0.07", "zero", "over-600", "nan", "over-configured"])
def test_budget_refusals(seconds, configured, message):
    with pytest.raises(ValueError) as caught:
        code_generation_budget(seconds, configured)
    assert str(caught.value) == message


def test_planned_durations():
    assert inferred_duration_seconds({"duration": 121}, 2) == 60
    assert inferred_duration_seconds({"duration": 90.5}, 1) == 90.5
    with pytest.raises(TypeError, match="^CoT duration must be a finite number$"):
        inferred_duration_seconds({"duration": True}, 1)
    with pytest.raises(ValueError, match="^CoT duration must be a finite number$"):
        inferred_duration_seconds({"duration": "90"}, 1)
    with pytest.raises(ValueError, match="^cot_duration_units_per_second must be 1 or 2$"):
        inferred_duration_seconds({"duration": 90}, 3)
    assert automatic_code_generation_budget({"duration": 800}) == (15000, 600)
    assert automatic_code_generation_budget({"duration": 12}) == (15000, 30)
    assert automatic_code_generation_budget({"duration": 200}, configured_max=2500) == (2500, 100)


def test_retry_seed():
    assert cot_retry_seed(7, 0) == 7
    assert cot_retry_seed(7, 3) == 7 + 3 * 1_000_003
    with pytest.raises(ValueError, match="^retry_index must be non-negative, got -1$"):
        cot_retry_seed(7, -1)
