"""The complete part of a score in ABC notation written so far.

A leaf of the package: the option checks and the language-model stages both
cut a score at its last complete bar, and neither imports the other for it.
"""

import re

_KEY_LINE = re.compile(r"^K:.*(?:\n|$)", re.MULTILINE)
# Lines that may hold bar characters without being music.
_NOT_MUSIC_LINE = re.compile(r"^(?:%|[A-Za-z]:).*$", re.MULTILINE)
_QUOTED = re.compile(r'"[^"\n]*"?')
_COMMENT = re.compile(r"%.*$", re.MULTILINE)
_NOTE = re.compile(r"[A-Ga-gzZ]")


def _blank(match):
    return " " * len(match.group())


def completed_abc_prefix(text):
    """The score up to its last complete bar, or "" without a K: line and a bar."""
    key = _KEY_LINE.search(text)
    if key is None:
        return ""
    start = key.end()
    body = _NOT_MUSIC_LINE.sub(_blank, text[start:])
    body = _QUOTED.sub(_blank, body)
    body = _COMMENT.sub(_blank, body)
    last = body.rfind("|")
    if last < 0:
        return ""
    # "|]", "|:" and "||" end after their second character; ":|" at the bar.
    end = last + 2 if body[last + 1:last + 2] in ("]", ":") else last + 1
    if not _NOTE.search(body[:last]):
        return ""
    return text[:start + end]
