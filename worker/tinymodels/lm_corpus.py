"""The synthetic songs the tiny language model is taught on.

`song(rng)` writes one song as the stage driver builds it, as (text,
learned) pieces: the prompts and the glue between stages are the driver's
own texts (the product's prompt contract), the plan, the score and the
music are what the model learns to write. Plans hold every field in range,
scores sit between their markers, and the music is one run of codes
counting down to 0 (see `lm_shapes.MUSIC_LONGEST`). Every plan is one the
stage driver reads back with all its fields. The same random generator gives
the same songs.
"""

import unicodedata

from tunewick.lm.contract import build_chat_prompt, parse_cot_metadata, prepare_user_prompt

from .lm_shapes import MUSIC_LONGEST

# examples hold this many codes of a run: its start, or a stretch further on
MUSIC_WINDOW = 24

WORDS = ("bright", "gentle", "dark", "warm", "slow", "fast", "dreamy", "pop", "rock", "jazz", "folk", "piano",
         "guitar", "synth", "ballad", "song", "beat", "female", "male", "vocal", "strings", "drums", "soft",
         "electric", "acoustic", "night", "city", "summer", "rain", "love", "heart", "light", "road", "home",
         "fire", "sky", "river", "dance", "sing", "hold", "run", "stay", "dream", "world", "time", "star")
TONICS = ("C", "C#", "Db", "D", "Eb", "E", "F", "F#", "Gb", "G", "Ab", "A", "Bb", "B")
LANGUAGES = ("en", "zh", "ja", "es", "fr", "de", "ko", "pt", "ru", "it")
SIGNATURES = ("2", "3", "4", "6")
NOTES = "CDEFGABcdefg"
TAGS = ("[Verse]", "[Chorus]", "[Bridge]", "[Intro]", "[Outro]")

# where the characters of made-up words come from: printable ASCII, then blocks whose UTF-8 forms hold
# every lead byte that text uses (C2 to DF, E0 to EF, F0, F3, F4) and every continuation byte. A byte the examples
# never hold keeps the untaught embedding of its token, and a prompt in a script that needs it (Hindi,
# Thai, Greek, Vietnamese, a dash or a fullwidth comma) would derail the model's plan.
_ALPHABET = "abcdefghijklmnopqrstuvwxyz" * 3 + "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-'&.,!?" + '"$%()*+;=@\\^`{}~'
_BLOCKS = ((0xA1, 0x7FF), (0x800, 0xFFF), (0x1000, 0x1FFF), (0x2010, 0x2FFF), (0x3001, 0x30FF), (0x4E00, 0x9FFF),
           (0xAC00, 0xD7A3), (0xE000, 0xFFEF), (0x1F300, 0x1FAFF), (0xF0000, 0xFFFFD), (0x100000, 0x10FFFD))
# letters, marks, digits, punctuation and symbols (and private use, category "Co"): no spaces,
# controls or format marks, which would split or hide a word
_KINDS = ("L", "M", "N", "P", "S")


def _word(rng):
    if rng.random() < 0.6:
        return rng.choice(WORDS)
    # words no list holds, so that any caption or lyric reads as one
    if rng.random() < 0.8:
        return "".join(rng.choice(_ALPHABET) for _ in range(rng.randint(1, 9)))
    low, high = rng.choice(_BLOCKS)
    return "".join(_character(rng, low, high) for _ in range(rng.randint(1, 4)))


def _character(rng, low, high):
    while True:
        character = chr(rng.randint(low, high))
        kind = unicodedata.category(character)
        if kind == "Co" or kind[0] in _KINDS:
            return character


def _phrase(rng, low, high):
    return " ".join(_word(rng) for _ in range(rng.randint(low, high)))


def _lyrics(rng):
    if rng.random() < 0.2:
        return rng.choice(("", "[Instrumental]"))
    lines = []
    for _ in range(rng.randint(1, 2)):
        lines.append(rng.choice(TAGS))
        lines.extend(_phrase(rng, 2, 5) for _ in range(rng.randint(1, 2)))
    return "\n".join(lines)


def _duration(rng):
    # song lengths, and the short or fractional ones a request can fix
    choice = rng.random()
    if choice < 0.6:
        return rng.randint(30, 240)
    if choice < 0.85:
        return rng.randint(1, 600)
    return round(rng.uniform(1, 60), rng.choice((1, 2)))


def _plan(rng):
    """A plan that the stage driver reads back whole. A made-up word may begin with a mark that YAML
    reads as syntax ("'", "&", "?", ","), and a model taught such captions writes plans that do not
    parse: a caption that would not stay plain text is drawn again."""
    while True:
        fields = [("bpm", str(rng.randint(40, 220))), ("caption", _phrase(rng, 2, 6)),
                  ("duration", str(_duration(rng))),
                  ("keyscale", f"{rng.choice(TONICS)} {rng.choice(('major', 'minor'))}"),
                  ("language", rng.choice(LANGUAGES)), ("timesignature", rng.choice(SIGNATURES))]
        plan = "<think>\n" + "".join(f"{name}: {value}\n" for name, value in fields) + "</think>"
        try:
            read = parse_cot_metadata(plan)
        except (TypeError, ValueError):
            continue
        if read.get("caption") == fields[1][1]:
            return plan


def _score(rng, plan):
    key = plan.split("keyscale: ")[1].split(" ")[0]
    lines = ["X:1", "M:4/4", "L:1/8", f"K:{key}"]
    for _ in range(rng.randint(1, 2)):
        bars = ["".join(rng.choice(NOTES) for _ in range(4)) for _ in range(rng.randint(2, 4))]
        lines.append("|".join(bars) + "|")
    return "\n".join(lines)


def _codes(first, count):
    codes = range(first, max(first - count, -1), -1)
    text = "".join(f"<|{code:05d}|>" for code in codes)
    return text + ("<|im_end|>" if first - count < 0 else "")


def _music(rng):
    """The music pieces after the glue: the run's start, or a stretch of it after an unlearned code."""
    start = MUSIC_LONGEST - 1
    if rng.random() < 0.3:
        return [(_codes(start, MUSIC_WINDOW), True)]
    # the end of the run comes up often enough to be learned
    at = rng.randint(0, min(start, 2 * MUSIC_WINDOW)) if rng.random() < 0.3 else rng.randint(0, start)
    return [(f"<|{at:05d}|>", False), (_codes(at - 1, MUSIC_WINDOW) if at else "<|im_end|>", True)]


def song(rng):
    """One song as the stage driver builds it, as (text, learned) pieces: the prompts and the glue
    between stages come from the driver, the plan, the score and the music from the model."""
    use_abc = rng.random() < 0.4
    user = prepare_user_prompt(_phrase(rng, 2, 6), _lyrics(rng))
    chat = build_chat_prompt(user + "\n\n# Reference\nnone\nuse_abc: " + ("true" if use_abc else "false"))
    plan = _plan(rng)
    pieces = [(chat, False), (plan, True)]
    if use_abc:
        pieces += [("\n<abc>\n", False), (_score(rng, plan) + "\n</abc>", True)]
    return pieces + [("\n\n", False)] + _music(rng)
