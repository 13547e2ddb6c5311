"""Requests, sampling settings, the token layout and the prompt of the YuE2 models.

Ids 0 to 255 are bytes of UTF-8 text (the ranks of `qwen.tiktoken`), then
`EOD` and the control tokens, then `CODEC_SIZE` semantic codes from
`CODEC_OFFSET`. A prompt reads: mode, caption, lyrics, the ABC score
between its two marks (no score with the mode "off"), the music start; the
codes follow until `MUSIC_END`.

The acoustic model sees the prompt, one chunk of codes and the chunk's
latent frames at once, so a song's codes are synthesised in chunks that fit
the context (`chunk_ranges`).
"""

from dataclasses import dataclass, field

CONTEXT = 9216
EOD = 256
CAPTION = 257
LYRICS = 258
ABC_START = 259
ABC_END = 260
MUSIC_START = 261
MUSIC_END = 262
MODES = {"full": 263, "melody": 264, "off": 265}
CODEC_OFFSET = 272
CODEC_SIZE = 64
VOCABULARY = CODEC_OFFSET + CODEC_SIZE
SPECIAL_TOKENS = {"<|endoftext|>": EOD, "<|caption|>": CAPTION, "<|lyrics|>": LYRICS, "<|abc|>": ABC_START,
                  "<|/abc|>": ABC_END, "<|music|>": MUSIC_START, "<|/music|>": MUSIC_END,
                  "<|full|>": MODES["full"], "<|melody|>": MODES["melody"], "<|off|>": MODES["off"]}
# the longest chunk of codes the acoustic model synthesises at once (a minute)
CHUNK_CODES = 1500
LATENT_CHANNELS = 64
CODE_RATE = 25
SAMPLES_PER_CODE = 1920
SAMPLE_RATE = 48000


@dataclass(frozen=True)
class SongRequest:
    caption: str
    lyrics: str
    seed: int = 0
    cot: str = "full"
    abc: str = None
    # text guidance of the codes: the prompt against the negative prompt (1 turns it off)
    guidance: float = 1.5


@dataclass(frozen=True)
class Sampling:
    min_tokens: int
    max_tokens: int
    temperature: float = 0.8
    top_k: int = 8
    top_p: float = 0.95
    repetition_penalty: float = 1.0
    penalty_window: int = None


@dataclass(frozen=True)
class GenerationConfig:
    ode_steps: int = 16
    abc: Sampling = field(default_factory=lambda: Sampling(min_tokens=8, max_tokens=1024, temperature=0.7))
    semantic: Sampling = field(default_factory=lambda: Sampling(min_tokens=250, max_tokens=9000))


def _text(tokenizer, value):
    return list(tokenizer.encode(value or ""))


def token_prefixes(request, tokenizer, abc_ids=None):
    """The ids the model continues: up to the ABC mark while the score is still to be written, else up to
    the music mark (a score given here is closed, finished or cut)."""
    prompt = [MODES[request.cot], CAPTION, *_text(tokenizer, request.caption), LYRICS,
              *_text(tokenizer, request.lyrics)]
    if request.cot == "off":
        return prompt + [MUSIC_START]
    if abc_ids is None:
        return prompt + [ABC_START]
    return prompt + [ABC_START, *abc_ids, ABC_END, MUSIC_START]


def negative_prefix(request, tokenizer):
    """The prompt the codes are guided away from: no caption, no lyrics, no score."""
    return [MODES["off"], CAPTION, LYRICS, MUSIC_START]


def chunk_ranges(codes, prefix_length):
    """[(start, end)] of equal chunks of the codes, each short enough that prompt, codes and frames fit."""
    room = (CONTEXT - prefix_length - 3) // 2
    longest = max(1, min(CHUNK_CODES, room))
    count = max(1, -(-codes // longest))
    size = -(-codes // count)
    return [(start, min(start + size, codes)) for start in range(0, codes, size)]
