import pytest

from tunewick.lm.stages import completed_abc_prefix


@pytest.mark.parametrize("text, expected", [
    ("X:1\nK:C\nCDEF|GABc|de", "X:1\nK:C\nCDEF|GABc|"),
    ("X:1\nK:C\nCDEF|]", "X:1\nK:C\nCDEF|]"),
    ("K:C\nCDEF:|GA", "K:C\nCDEF:|"),
    ("K:C\nCDEF|:GA", "K:C\nCDEF|:"),
    ("K:C\nCDEF||G", "K:C\nCDEF||"),
    ("K:C\nz4|x", "K:C\nz4|"),
    ("K:C\nCD \"A|m\" EF", ""),
    ("K:C\nCDEF % bar | here\nGA", ""),
    ("K:C\nCDEF\nw: la | la\nV:1 | x", ""),
    ("K:C\n|", ""),
    ("K:C\nx4|", ""),
    ("CDEF|GABc|", ""),
    ("K:C", ""),
    ("T:A|B\nK:C\nCD|", "T:A|B\nK:C\nCD|"),
], ids=["cut-after-last-bar", "final-bar", "repeat-end", "repeat-start", "double-bar", "rest-counts",
        "bar-inside-chord", "bar-inside-comment", "bars-in-field-lines", "bar-without-note",
        "invisible-rest-only", "no-key", "key-only", "header-bars-ignored"])
def test_completed_abc_prefix(text, expected):
    assert completed_abc_prefix(text) == expected
