"""Requests, sampling settings and the token layout shared by the YuE2 models.

Ids 0 to 255 are bytes of UTF-8 text (the ranks of `qwen.tiktoken`), then
the control tokens, then `CODEC_SIZE` semantic codes from `CODEC_OFFSET`.
A prompt reads: mode, caption, lyrics, the ABC plan between its two marks,
the music start; the codes follow until `MUSIC_END`.
"""

from dataclasses import dataclass, field

CONTEXT = 9216
CAPTION = 256
LYRICS = 257
ABC_START = 258
ABC_END = 259
MUSIC_START = 260
MUSIC_END = 261
MODES = {"full": 262, "melody": 263, "off": 264}
CODEC_OFFSET = 272
CODEC_SIZE = 64
VOCABULARY = CODEC_OFFSET + CODEC_SIZE
SPECIAL_TOKENS = {"<|caption|>": CAPTION, "<|lyrics|>": LYRICS, "<|abc|>": ABC_START, "<|/abc|>": ABC_END,
                  "<|music|>": MUSIC_START, "<|/music|>": MUSIC_END, "<|full|>": MODES["full"],
                  "<|melody|>": MODES["melody"], "<|off|>": MODES["off"]}
# the plan closes after this many ABC tokens, finished or not
ABC_BUDGET = 1024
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


@dataclass(frozen=True)
class SemanticSampling:
    min_tokens: int = 250
    max_tokens: int = 9000
    temperature: float = 0.8
    top_k: int = 8
    # tokens less likely than this share of the likeliest one are never drawn
    min_p: float = 0.05


@dataclass(frozen=True)
class GenerationConfig:
    ode_steps: int = 16
    semantic: SemanticSampling = field(default_factory=SemanticSampling)
