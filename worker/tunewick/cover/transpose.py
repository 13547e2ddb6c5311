"""Two text transformations of an ABC score that let a cover be sung by another voice.

`shift_vocal` moves only the vocal voice by whole octaves and leaves the key,
chords and accompaniment alone; `transpose` moves everything by semitones as
a singer changes key: the K: field, every note of every voice and the chord
names, spelled in the new key.
"""

import re

LETTERS = "CDEFGAB"
NATURAL = {"C": 0, "D": 2, "E": 4, "F": 5, "G": 7, "A": 9, "B": 11}
FIFTHS_ORDER = "FCGDAEB"
TONIC_FIFTHS = {"F": -1, "C": 0, "G": 1, "D": 2, "A": 3, "E": 4, "B": 5}
ACCIDENTALS = {"^^": 2, "^": 1, "=": 0, "_": -1, "__": -2}
ACCIDENTAL_TEXT = {value: text for text, value in ACCIDENTALS.items()}

MODE_OFFSETS = {"": 0, "maj": 0, "major": 0, "ion": 0, "m": -3, "min": -3, "minor": -3,
                "aeo": -3, "dor": -2, "phr": -4, "lyd": 1, "mix": -1, "loc": -5}

_TOKEN = re.compile(
    r'(?P<quote>"[^"]*")'
    r"|(?P<decoration>![^!]*!|\+[^+]*\+)"
    r"|(?P<field>\[[A-Za-z]:[^\]]*\])"
    r"|(?P<bar>\|)"
    r"|(?P<note>(?P<accidental>\^\^|__|\^|_|=)?(?P<letter>[A-Ga-g])(?P<octave>[,']*))"
    r"|(?P<comment>%.*)"
    r"|(?P<other>.)",
    re.DOTALL,
)
_KEY = re.compile(r"(?P<lead>\s*)(?P<letter>[A-G])(?P<accidental>[#b]?)(?P<space>\s*)(?P<mode>[A-Za-z]*)(?P<rest>.*)",
                  re.DOTALL)
_FIELD_LINE = re.compile(r"[A-Za-z]:")
_VOCAL = re.compile(r"vocal|voice", re.IGNORECASE)
_CHORD_ROOT = re.compile(r"(^|/)([A-G])([#b]?)")


# -- notes -------------------------------------------------------------------

def _height(letter, octave):
    return (1 if letter.islower() else 0) + octave.count("'") - octave.count(",")


def _spell(letter, height):
    if height >= 1:
        return letter.lower() + "'" * (height - 1)
    return letter.upper() + "," * (-height)


# -- keys --------------------------------------------------------------------

class Key:
    """A K: value: tonic in fifths (None for K:none and the like) and how it is written."""

    def __init__(self, value):
        self.value = value
        match = _KEY.fullmatch(value)
        if match is None:
            self.tonic = None
            self.signature = {}
            return
        fifths = TONIC_FIFTHS[match["letter"]] + {"": 0, "#": 7, "b": -7}[match["accidental"]]
        mode = match["mode"]
        offset = MODE_OFFSETS.get(mode.lower(), MODE_OFFSETS.get(mode[:3].lower(), 0))
        self.tonic = fifths
        self.offset = offset
        self.space = match["space"]
        self.mode = mode
        self.rest = match["rest"]
        self.signature = _signature(fifths + offset)

    @property
    def letter(self):
        return FIFTHS_ORDER[(self.tonic + 1) % 7]

    def moved(self, semitones):
        if self.tonic is None:
            return self
        fifths = (self.tonic + self.offset + 7 * semitones + 5) % 12 - 5
        tonic = fifths - self.offset
        sign = (tonic + 1) // 7
        accidental = "#" * sign if sign > 0 else "b" * -sign
        letter = FIFTHS_ORDER[(tonic + 1) % 7]
        return Key(letter + accidental + self.space + self.mode + self.rest)


def _signature(fifths):
    signature = {}
    order, sign = (FIFTHS_ORDER, 1) if fifths > 0 else (FIFTHS_ORDER[::-1], -1)
    for i in range(abs(fifths)):
        letter = order[i % 7]
        signature[letter] = signature.get(letter, 0) + sign
    return signature


def _letter_steps(old, new, semitones):
    if old.tonic is None or new.tonic is None:
        return round(semitones * 7 / 12)
    d = (LETTERS.index(new.letter) - LETTERS.index(old.letter)) % 7
    target = semitones * 7 / 12
    candidates = [d + 7 * (semitones // 12 + k) for k in (-1, 0, 1)]
    return min(candidates, key=lambda steps: abs(steps - target))


# -- lines -------------------------------------------------------------------

def _voice_id(line):
    words = line[2:].split()
    return words[0] if words else ""


def _classify(lines):
    """For each line: ("header" | "field" | "voice" | "key" | "music", voice id or None)."""
    declared = []
    for line in lines:
        if line.startswith("V:") and _voice_id(line) not in declared:
            declared.append(_voice_id(line))
    first = declared[0] if declared else None
    kinds = []
    in_body = False
    current = first
    for line in lines:
        if line.startswith("V:"):
            current = _voice_id(line)
            kinds.append(("voice", current))
        elif line.startswith("K:"):
            kinds.append(("key", current))
            if not in_body:
                in_body = True
                current = first
        elif _FIELD_LINE.match(line):
            kinds.append(("field", current))
        elif not in_body:
            kinds.append(("header", current))
        else:
            kinds.append(("music", current))
    return declared, kinds


def _vocal_voice(lines, declared):
    if not declared:
        return None
    for voice in declared:
        text = " ".join(line[2:] for line in lines if line.startswith("V:") and _voice_id(line) == voice)
        if _VOCAL.search(voice) or _VOCAL.search(text):
            return voice
    return declared[0]


def shift_vocal(abc, octaves):
    if octaves == 0:
        return abc
    lines = abc.split("\n")
    declared, kinds = _classify(lines)
    vocal = _vocal_voice(lines, declared)
    out = []
    for line, (kind, voice) in zip(lines, kinds):
        if kind == "music" and (vocal is None or voice == vocal):
            line = _shift_line(line, octaves)
        out.append(line)
    return "\n".join(out)


def _shift_line(line, octaves):
    parts = []
    for token in _TOKEN.finditer(line):
        if token["note"]:
            height = _height(token["letter"], token["octave"]) + octaves
            parts.append((token["accidental"] or "") + _spell(token["letter"], height))
        else:
            parts.append(token.group())
    return "".join(parts)


# -- transposition -----------------------------------------------------------

class _VoiceState:
    def __init__(self, old, new, steps):
        self.old, self.new, self.steps = old, new, steps
        self.read = {}
        self.written = {}

    def set_key(self, old, new, steps):
        self.old, self.new, self.steps = old, new, steps
        self.read.clear()
        self.written.clear()


def _move_note(token, state, semitones):
    letter = token["letter"].upper()
    height = _height(token["letter"], token["octave"])
    spot = (letter, height)
    if token["accidental"]:
        accidental = ACCIDENTALS[token["accidental"]]
        state.read[spot] = accidental
    else:
        accidental = state.read.get(spot, state.old.signature.get(letter, 0))
    pitch = 12 * height + NATURAL[letter] + accidental + semitones
    degree = 7 * height + LETTERS.index(letter) + state.steps

    def spelled(step):
        new_height, index = divmod(step, 7)
        new_letter = LETTERS[index]
        return new_letter, new_height, pitch - 12 * new_height - NATURAL[new_letter]

    choice = spelled(degree)
    if abs(choice[2]) >= 2:
        for step in (degree - 1, degree, degree + 1):
            if abs(spelled(step)[2]) <= 1:
                choice = spelled(step)
                break
    new_letter, new_height, new_accidental = choice
    spot = (new_letter, new_height)
    in_force = state.written.get(spot, state.new.signature.get(new_letter, 0))
    text = ""
    if new_accidental != in_force:
        text = ACCIDENTAL_TEXT.get(new_accidental, "")
        state.written[spot] = new_accidental
    return text + _spell(new_letter, new_height)


def _move_chord(text, steps, semitones):
    inner = text[1:-1]
    if not inner or inner[0] in "^_<>@":
        return text

    def root(match):
        letter, accidental = match[2], match[3]
        old_pitch = NATURAL[letter] + {"": 0, "#": 1, "b": -1}[accidental]
        new_letter = LETTERS[(LETTERS.index(letter) + steps) % 7]
        shift = (old_pitch + semitones - NATURAL[new_letter] + 6) % 12 - 6
        if abs(shift) > 2:
            return match.group()
        return match[1] + new_letter + ("#" * shift if shift > 0 else "b" * -shift)

    return '"' + _CHORD_ROOT.sub(root, inner) + '"'


def _transpose_line(line, state, semitones):
    parts = []
    for token in _TOKEN.finditer(line):
        if token["quote"]:
            parts.append(_move_chord(token.group(), state.steps, semitones))
        elif token["field"]:
            field = token.group()
            if field.startswith("[K:"):
                old = Key(field[3:-1])
                new = old.moved(semitones)
                state.set_key(old, new, _letter_steps(old, new, semitones))
                field = "[K:" + new.value + "]"
            parts.append(field)
        elif token["bar"]:
            state.read.clear()
            state.written.clear()
            parts.append("|")
        elif token["note"]:
            parts.append(_move_note(token, state, semitones))
        else:
            parts.append(token.group())
    return "".join(parts)


def transpose(abc, semitones):
    if semitones == 0:
        return abc
    lines = abc.split("\n")
    _, kinds = _classify(lines)
    old = Key("C")
    new = old.moved(semitones)
    steps = _letter_steps(old, new, semitones)
    voices = {}
    out = []
    for line, (kind, voice) in zip(lines, kinds):
        if kind == "key" and not line.startswith("|"):
            old = Key(line[2:].lstrip())
            new = old.moved(semitones)
            steps = _letter_steps(old, new, semitones)
            voices.clear()
            out.append("K:" + new.value)
        elif kind == "music":
            if voice not in voices:
                voices[voice] = _VoiceState(old, new, steps)
            out.append(_transpose_line(line, voices[voice], semitones))
        else:
            out.append(line)
    return "\n".join(out)
