"""Stand-in for py3langid.langid: scripts and common words instead of a model.

Only the calls the worker makes exist: `LanguageIdentifier.from_pickled_model`,
`set_languages` and `classify`.
"""

import math
import re
import unicodedata

MODEL_FILE = "stand-in model"

# Languages told apart by script alone (first match wins).
_SCRIPTS = (
    ("ko", re.compile(r"[\uac00-\ud7af\u1100-\u11ff]")),
    ("ja", re.compile(r"[\u3040-\u30ff]")),
    ("zh", re.compile(r"[\u4e00-\u9fff]")),
    ("th", re.compile(r"[\u0e00-\u0e7f]")),
    ("hi", re.compile(r"[\u0900-\u097f]")),
    ("bn", re.compile(r"[\u0980-\u09ff]")),
    ("pa", re.compile(r"[\u0a00-\u0a7f]")),
    ("ta", re.compile(r"[\u0b80-\u0bff]")),
    ("te", re.compile(r"[\u0c00-\u0c7f]")),
    ("he", re.compile(r"[\u0590-\u05ff]")),
    ("el", re.compile(r"[\u0370-\u03ff]")),
    ("ar", re.compile(r"[\u0600-\u06ff]")),
    ("ru", re.compile(r"[\u0400-\u04ff]")),
)

# A few very common words per language written in Latin script.
_WORDS = {
    "en": "the and you i to a of in is it my me love your we on for with all be that this",
    "es": "el la de que y en los las un una por con mi tu amor es para no se",
    "pt": "o a de que e em os as um uma por com meu você amor é para não se",
    "fr": "le la les de et un une je tu il est que dans pour pas mon amour",
    "de": "der die das und ich du nicht ist ein eine mit mein dich liebe zu",
    "it": "il la di che e un una per con mio tu amore non sono è",
    "nl": "de het een en ik je niet is van mijn liefde met",
    "sv": "och jag du att det är en inte min kärlek med",
    "tr": "ve bir bu ben sen aşk için çok ne",
    "id": "dan yang aku kamu di ini itu cinta tidak",
    "pl": "i w nie się to jest na że ja ty miłość",
    "vi": "và của là em anh không có một tình yêu",
    "la": "et in est non ad cum sed amor",
}
_WORD_SETS = {code: set(words.split()) for code, words in _WORDS.items()}
_TOKEN = re.compile(r"\w+")


class LanguageIdentifier:
    def __init__(self, norm_probs):
        self.norm_probs = norm_probs
        self.languages = None

    @classmethod
    def from_pickled_model(cls, pickled_file, norm_probs=False):
        return cls(norm_probs)

    def set_languages(self, langs=None):
        self.languages = None if langs is None else list(langs)

    def _allowed(self, code):
        return self.languages is None or code in self.languages

    def _scores(self, text):
        scores = {}
        for code, pattern in _SCRIPTS:
            count = len(pattern.findall(text))
            if count and self._allowed(code):
                scores[code] = scores.get(code, 0) + count
        words = [unicodedata.normalize("NFC", w.lower()) for w in _TOKEN.findall(text)]
        for code, known in _WORD_SETS.items():
            hits = sum(word in known for word in words)
            if hits and self._allowed(code):
                scores[code] = scores.get(code, 0) + hits
        return scores

    def classify(self, text):
        scores = self._scores(text)
        if not scores:
            fallback = "en" if self._allowed("en") else (self.languages or ["en"])[0]
            return fallback, (1.0 if self.norm_probs else 0.0)
        best = max(scores, key=lambda code: (scores[code], -list(scores).index(code)))
        if not self.norm_probs:
            return best, float(scores[best])
        total = sum(math.exp(min(value, 50)) for value in scores.values())
        return best, math.exp(min(scores[best], 50)) / total
