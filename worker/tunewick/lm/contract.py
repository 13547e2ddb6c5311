"""The exact texts the product's language model was trained on.

A prompt that differs by one character or line break samples differently,
so every text here is fixed byte for byte: the chat and user prompts, the
plan's YAML fields and how they are read and edited, the music-token range
and the token budgets.
"""

import math
import re

import yaml

SYSTEM_PROMPT = "# Instruction\nGenerate audio semantic tokens based on the given conditions:\n\n"
MUSIC_TOKEN_TASK_INSTRUCTION = "Generate audio semantic tokens based on the given conditions:"
MUSIC_TOKEN_RATE_HZ = 25
MUSIC_TOKEN_VOCAB = 32768
MIN_AUTOMATIC_DURATION_SECONDS = 30
MAX_DURATION_SECONDS = 600
MAX_CODE_NEW_TOKENS = MAX_DURATION_SECONDS * MUSIC_TOKEN_RATE_HZ
COT_RETRY_SEED_STRIDE = 1_000_003
MAX_PROMPT_CHARACTERS = 4096

THINK_OPEN = "<think>"
THINK_CLOSE = "</think>"
IM_END = "<|im_end|>"
BOM = "\ufeff"

PLACEHOLDERS = ("", "n/a", "none", "null")

# Invisible marks that lyric lines may carry around otherwise empty text.
INVISIBLE_MARKS = (
    "\ufeff\u200b\u200c\u200d\u200e\u200f\u061c"
    "\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069"
)
_MARKS = re.compile(f"[{INVISIBLE_MARKS}]")
_ASTERISK_LINE = re.compile(r"\[ *\* *\]")
_TAG_LINE = re.compile(r"(?:\[\d{1,2}:\d{2}\]\s*)*(?:\[[^\[\]]*\]\s*)+")

COT_FIELDS = ("caption", "bpm", "keyscale", "timesignature", "duration", "language")


def music_token(code):
    return f"<|{code:05d}|>"


def usable_caption(value):
    if not isinstance(value, str):
        return None
    text = value.strip()
    if text.lower() in PLACEHOLDERS:
        return None
    return text


def _bare(text):
    return "".join(_MARKS.sub("", text).split())


def is_instrumental_lyric(value):
    text = value if isinstance(value, str) else ""
    if not _bare(text):
        return True
    for line in text.splitlines():
        line = _MARKS.sub("", line).strip()
        if not line:
            continue
        if not (_ASTERISK_LINE.fullmatch(line) or _TAG_LINE.fullmatch(line)):
            return False
    return True


def _strip_bom(text):
    return text[1:] if text.startswith(BOM) else text


def prepare_user_prompt(caption, lyrics, strict=False):
    caption = _strip_bom(caption if isinstance(caption, str) else "").strip()
    if not caption:
        raise ValueError("LM caption cannot be empty")
    lyrics = _strip_bom(lyrics if isinstance(lyrics, str) else "")
    lyrics = lyrics.replace("\r\n", "\n").replace("\r", "\n")
    lyrics = "\n".join(line.strip() for line in lyrics.split("\n"))
    if is_instrumental_lyric(lyrics):
        lyrics = "[Instrumental]"
    prompt = "# Caption\n" + caption + "\n\n# Lyric\n" + lyrics + "\n"
    if len(prompt) > MAX_PROMPT_CHARACTERS:
        if strict:
            raise ValueError("The description and lyrics must fit 4096 characters with their headings")
        prompt = prompt[:MAX_PROMPT_CHARACTERS]
    return prompt


def _yaml_value(key, value):
    """value as a one-field YAML dump writes it, without "key: " and the line ends."""
    text = yaml.safe_dump({key: value}, allow_unicode=True, sort_keys=False)
    return text[len(key) + 2:].rstrip("\n")


def plan_language_text(code):
    # A code YAML would read as a boolean ("no") comes out quoted.
    return _yaml_value("language", code)


def build_chat_prompt(user_prompt, system_prompt=SYSTEM_PROMPT):
    # No empty think block follows: the model was trained without one, though
    # the tokenizer's own chat template would add it.
    return (
        "<|im_start|>system\n" + system_prompt.rstrip() + "<|im_end|>\n"
        "<|im_start|>user\n" + user_prompt + "<|im_end|>\n"
        "<|im_start|>assistant\n"
    )


def _token_id(tokenizer, token):
    """The id of a vocabulary token, or None when the tokenizer does not know it."""
    value = tokenizer.convert_tokens_to_ids(token)
    if value is None or isinstance(value, bool) or not isinstance(value, int) or value < 0:
        return None
    unknown = getattr(tokenizer, "unk_token_id", None)
    if unknown is not None and value == unknown and token != getattr(tokenizer, "unk_token", None):
        return None
    return value


def validate_music_tokenizer(tokenizer):
    first = _token_id(tokenizer, music_token(0))
    last = _token_id(tokenizer, music_token(MUSIC_TOKEN_VOCAB - 1))
    if first is None or last is None:
        raise ValueError(
            f"checkpoint tokenizer does not expose the complete music-token range: first={first} last={last}")
    if last - first + 1 != MUSIC_TOKEN_VOCAB:
        raise ValueError(f"music-token range is not 32768 contiguous IDs: first={first} last={last}")
    for code in (0, 1, 17, 1024, MUSIC_TOKEN_VOCAB - 1):
        found = _token_id(tokenizer, music_token(code))
        if found != first + code:
            raise ValueError(f"music token <|{code:05d}|> is not contiguous: id={found}")
    return first, last


def stop_token_ids(tokenizer):
    ids = set()
    eos = getattr(tokenizer, "eos_token_id", None)
    if isinstance(eos, int) and not isinstance(eos, bool) and eos >= 0:
        ids.add(eos)
    end = _token_id(tokenizer, IM_END)
    if end is not None:
        ids.add(end)
    return ids


def cot_stop_token_ids(tokenizer):
    encoded = list(tokenizer.encode(THINK_CLOSE, add_special_tokens=False))
    converted = _token_id(tokenizer, THINK_CLOSE)
    if converted is None or encoded != [converted]:
        raise ValueError(
            f"checkpoint tokenizer must encode </think> as one exact special token: "
            f"encoded={encoded} converted={converted}")
    return stop_token_ids(tokenizer) | {converted}


def raw_music_tokens_from_ids(ids, offset, max):
    """Music codes of the ids in [offset, max] (the first and last music-token ids)."""
    return [token - offset for token in ids if offset <= token <= max]


def extract_cot(text):
    end = text.find(THINK_CLOSE)
    if end < 0:
        return text, False
    return text[:end + len(THINK_CLOSE)], True


def _load_yaml(text):
    try:
        return yaml.safe_load(text)
    except yaml.YAMLError as error:
        raise ValueError(f"CoT is not valid YAML: {error}") from None


def _left_out(value):
    return value is None or (isinstance(value, str) and value.strip() in ("", "N/A"))


def parse_cot_metadata(plan):
    body = plan.replace(THINK_OPEN, "").replace(THINK_CLOSE, "").strip()
    data = _load_yaml(body)
    if not isinstance(data, dict):
        raise TypeError(f"CoT YAML must be a mapping, got {type(data).__name__}")
    fields = {}
    for key in COT_FIELDS:
        value = data.get(key)
        if key == "caption":
            value = usable_caption(value)
        if _left_out(value):
            continue
        fields[key] = str(value) if key == "timesignature" else value
    return fields


def code_generation_budget(duration, configured_max=MAX_CODE_NEW_TOKENS):
    if (isinstance(duration, bool) or not isinstance(duration, (int, float))
            or not math.isfinite(duration) or not 0 < duration <= MAX_DURATION_SECONDS):
        raise ValueError("duration_seconds must be finite and in (0, 600]")
    # Exact: no allowance for a tail or a stop token.
    tokens = math.floor(duration * MUSIC_TOKEN_RATE_HZ)
    if tokens < 2:
        raise ValueError("duration_seconds must allow at least one music-token pair")
    if tokens > configured_max:
        raise ValueError(f"duration requires {tokens} tokens, exceeds configured_max={configured_max}")
    return tokens


def _check_units(units):
    if isinstance(units, bool) or units not in (1, 2):
        raise ValueError("cot_duration_units_per_second must be 1 or 2")


def inferred_duration_seconds(fields, units_per_second):
    _check_units(units_per_second)
    value = fields.get("duration")
    if isinstance(value, bool):
        raise TypeError("CoT duration must be a finite number")
    if not isinstance(value, (int, float)) or not math.isfinite(value):
        raise ValueError("CoT duration must be a finite number")
    # Some checkpoints wrote doubled durations.
    return value // 2 if units_per_second == 2 else value


def automatic_code_generation_budget(fields, units_per_second=1, configured_max=MAX_CODE_NEW_TOKENS):
    ceiling = min(MAX_DURATION_SECONDS, configured_max / MUSIC_TOKEN_RATE_HZ)
    planned = inferred_duration_seconds(fields, units_per_second)
    seconds = max(MIN_AUTOMATIC_DURATION_SECONDS, min(planned, ceiling))
    return code_generation_budget(ceiling, configured_max), seconds


def _plan_body(plan):
    """(start, end) of the YAML between <think> and </think>."""
    opening = plan.find(THINK_OPEN)
    start = 0 if opening < 0 else opening + len(THINK_OPEN)
    closing = plan.find(THINK_CLOSE, start)
    end = len(plan) if closing < 0 else closing
    return start, end


def replace_cot_field(plan, key, value):
    """Set one plan field, keeping every other byte of the plan as it was."""
    start, end = _plan_body(plan)
    body = plan[start:end]
    try:
        root = yaml.compose(body, Loader=yaml.SafeLoader)
    except yaml.YAMLError as error:
        raise ValueError(f"CoT is not valid YAML: {error}") from None
    if not isinstance(root, yaml.MappingNode):
        raise TypeError("CoT YAML must be a mapping")
    matches = [(k, v) for k, v in root.value if isinstance(k, yaml.ScalarNode) and k.value == key]
    if len(matches) > 1:
        raise ValueError(f"CoT YAML has duplicate {key} fields")
    line = f"{key}:" if value == "" else f"{key}: {value}"
    if not matches:
        return plan[:start] + body.rstrip() + "\n" + line + "\n" + plan[end:]
    key_node, value_node = matches[0]
    span_start, span_end = key_node.start_mark.index, value_node.end_mark.index
    if body[span_start:span_end].endswith("\n"):
        # a block value's span ends with its line break
        line += "\n"
    return plan[:start] + body[:span_start] + line + body[span_end:] + plan[end:]


def replace_cot_caption(plan, caption):
    # As a one-field dump writes it, so long captions wrap and quote the way
    # the model writes them.
    return replace_cot_field(plan, "caption", _yaml_value("caption", caption))


def replace_cot_duration(plan, seconds, units_per_second):
    _check_units(units_per_second)
    code_generation_budget(seconds)
    return replace_cot_field(plan, "duration", f"{seconds * units_per_second:.15g}")


def cot_retry_seed(seed, retry):
    if retry < 0:
        raise ValueError(f"retry_index must be non-negative, got {retry}")
    return seed + retry * COT_RETRY_SEED_STRIDE
