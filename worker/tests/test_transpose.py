import pytest

from tunewick.cover.transpose import shift_vocal, transpose


@pytest.mark.parametrize("abc, semitones, expected", [
    ("X:1\nK:C\nC D E|", 2, "X:1\nK:D\nD E F|"),
    ("K:F\nF", -1, "K:E\nE"),
    ("K:C\nC", 6, "K:F#\nF"),
    ("K:C\nC", -6, "K:F#\nF,"),
    ("K:C\n^F F|F", 2, "K:D\n^G G|G"),
    ("K:C\n\"Bb\"B2", 2, "K:D\n\"C\"c2"),
    ("K:D\n\"F#m7/C#\"A", -1, "K:Db\n\"Fm7/C\"A"),
    ("K:C\n\"F#m7/C#\"A", -1, "K:B\n\"E#m7/B#\"G"),
    ("K:C\n\"^Chorus\"C \"\"D", 2, "K:D\n\"^Chorus\"D \"\"E"),
    ("K:Am\nA c e|", 2, "K:Bm\nB d f|"),
    ("K:G clef=bass\nG", 2, "K:A clef=bass\nA"),
    ("K:none\nC ^C", 2, "K:none\nD ^D"),
    ("K:C\nC [K:G] G ^F|", 2, "K:D\nD [K:A] A G|"),
    ("K:C\nc' C,, % C D E\nw: C D", 2, "K:D\nd' D,, % C D E\nw: C D"),
    ("K:C\n!trill!C +fermata+D [V:1]E", 2, "K:D\n!trill!D +fermata+E [V:1]F"),
    ("K:C\nB", 1, "K:Db\nc"),
    ("K:C\nE ^E|", 1, "K:Db\nF ^F|"),
    ("K:C\nC", 0, "K:C\nC"),
], ids=["up-2", "F-down-1", "up-6-folds", "down-6-folds", "accidental-in-bar", "chord-Bb-up-2",
        "chord-in-Db", "chord-in-B", "annotation-and-empty", "minor-mode", "key-rest-kept",
        "no-key", "inline-key", "octaves-comment-lyrics", "decorations-and-fields", "crosses-octave",
        "double-sharp-respelled", "zero"])
def test_transpose(abc, semitones, expected):
    assert transpose(abc, semitones) == expected


def test_transposing_back_sounds_the_same_pitches():
    score = "X:1\nM:4/4\nK:Eb\n\"Eb\"E G B e|\"Cm\"=B, ^c _d e|"
    there = transpose(score, 5)
    assert there.splitlines()[2] == "K:Ab"
    assert transpose(there, -5) == score


VOICES = 'X:1\nV:1 name="Piano"\nV:2 name="Vocals"\nK:C\nV:1\nC, c\nV:2\nC, c ^F\nw: C, c'


@pytest.mark.parametrize("abc, octaves, expected", [
    (VOICES, 1, 'X:1\nV:1 name="Piano"\nV:2 name="Vocals"\nK:C\nV:1\nC, c\nV:2\nC c\' ^f\nw: C, c'),
    (VOICES, -2, 'X:1\nV:1 name="Piano"\nV:2 name="Vocals"\nK:C\nV:1\nC, c\nV:2\nC,,, C, ^F,,\nw: C, c'),
    ("X:1\nT:Song C\nK:C\nC \"C\"c % c\nw: c", 1, "X:1\nT:Song C\nK:C\nc \"C\"c' % c\nw: c"),
    ("X:1\nV:S\nV:B\nK:C\nC\nV:B\nC", 1, "X:1\nV:S\nV:B\nK:C\nc\nV:B\nC"),
    (VOICES, 0, VOICES),
], ids=["vocal-up", "vocal-down-2", "no-voices", "first-voice-when-none-named", "zero"])
def test_shift_vocal(abc, octaves, expected):
    assert shift_vocal(abc, octaves) == expected
