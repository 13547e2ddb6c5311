"""Stand-in for the part of pypinyin the Orvane 1.0 lyrics use (see ../README.md).

`lazy_pinyin(text, style=Style.TONE3, neutral_tone_with_five=True)`: one
syllable with its tone number per Chinese character of a small table (the
characters the tests and the demo use), a run of other characters as it
stands. A character outside the table is kept as it is, as the library
keeps what it cannot read.
"""

import enum

__version__ = "0.53.0"

# syllable and tone (5: neutral)
TABLE = {
    "你": ("ni", 3), "好": ("hao", 3), "我": ("wo", 3), "爱": ("ai", 4), "的": ("de", 5), "歌": ("ge", 1),
    "世": ("shi", 4), "界": ("jie", 4), "月": ("yue", 4), "亮": ("liang", 4), "心": ("xin", 1), "唱": ("chang", 4),
    "们": ("men", 5), "天": ("tian", 1), "夜": ("ye", 4), "风": ("feng", 1), "光": ("guang", 1), "梦": ("meng", 4),
    "雨": ("yu", 3), "家": ("jia", 1), "山": ("shan", 1), "水": ("shui", 3), "吗": ("ma", 5), "了": ("le", 5),
}


class Style(enum.IntEnum):
    NORMAL = 0
    TONE = 1
    TONE2 = 2
    TONE3 = 8


def _syllable(character, style, neutral_tone_with_five):
    syllable, tone = TABLE[character]
    if style == Style.NORMAL or (tone == 5 and not neutral_tone_with_five):
        return syllable
    return f"{syllable}{tone}"


def lazy_pinyin(hans, style=Style.NORMAL, errors="default", strict=True, v_to_u=False,
                neutral_tone_with_five=False, tone_sandhi=False):
    result, run = [], ""
    for character in hans:
        if character in TABLE:
            if run:
                result.append(run)
                run = ""
            result.append(_syllable(character, style, neutral_tone_with_five))
        else:
            run += character
    if run:
        result.append(run)
    return result
