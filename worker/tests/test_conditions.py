import math

import pytest

from tunewick.lm.conditions import Condition, dit_language, format_condition


def test_condition_prompt_bytes():
    caption, lyric = format_condition(Condition(
        caption="Dream pop, airy vocals", lyrics="[Verse]\nHello night", duration_seconds=30.2,
        bpm=None, keyscale=-1, timesignature="4", vocal_language="en"))
    assert caption == (
        "# Instruction\nGenerate audio semantic tokens based on the given conditions:\n\n"
        "# Caption\nDream pop, airy vocals\n\n"
        "# Metas\n- bpm: N/A\n- timesignature: 4\n- keyscale: N/A\n- duration: 31 seconds\n<|endoftext|>\n"
    )
    assert lyric == "# Languages\nen\n\n# Lyric\n[Verse]\nHello night<|endoftext|>\n"


@pytest.mark.parametrize("field, value, written", [
    ("bpm", 120, "- bpm: 120\n"),
    ("bpm", math.nan, "- bpm: N/A\n"),
    ("bpm", " 96 ", "- bpm: 96\n"),
    ("keyscale", "None", "- keyscale: N/A\n"),
    ("keyscale", "", "- keyscale: N/A\n"),
    ("keyscale", "B♭ major", "- keyscale: B♭ major\n"),
    ("timesignature", "3 time signature", "- timesignature: 3\n"),
    ("timesignature", "Time Signature", "- timesignature: N/A\n"),
    ("timesignature", "null", "- timesignature: N/A\n"),
    ("duration_seconds", 30.0, "- duration: 30 seconds\n"),
], ids=lambda case: repr(case)[:30])
def test_metadata_lines(field, value, written):
    fields = {"caption": "c", "lyrics": "la la la", "duration_seconds": 10, "vocal_language": "en", field: value}
    caption, _ = format_condition(fields)
    assert written in caption


@pytest.mark.parametrize("planned, lyrics, expected", [
    ("en, zh", "hello", "en"),
    (" ko ", "hello", "ko"),
    ("fr", "[Verse]\n[Chorus]", "zxx"),
    (None, "", "zxx"),
    ("unknown", "I love you and the night is young", "en"),
    ("N/A", "Je t'aime mon amour, pour toujours dans la nuit", "fr"),
    (None, "사랑해 너를", "ko"),
    ("", "[Verse]\nこんにちは世界", "ja"),
], ids=["first-of-list", "trimmed", "tags-only", "empty", "identified-en", "identified-fr",
        "identified-ko", "planned-empty"])
def test_dit_language(planned, lyrics, expected):
    assert dit_language(planned, lyrics) == expected
