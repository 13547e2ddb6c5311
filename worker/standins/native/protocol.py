"""What both stand-in programs share of the line protocol: the real standard output and a command's words."""

import os
import sys


def output():
    """The real standard output for protocol lines; whatever else is printed goes to standard error."""
    sys.stdout.flush()
    out = os.fdopen(os.dup(1), "wb")
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    return out


def split(line):
    """Words separated by white space; a word in double quotes keeps its spaces, a backslash there escapes."""
    words, word, quoted, index = [], None, False, 0
    while index < len(line):
        character = line[index]
        if quoted:
            if character == "\\" and index + 1 < len(line):
                index += 1
                word.append(line[index])
            elif character == '"':
                quoted = False
            else:
                word.append(character)
        elif character.isspace():
            if word is not None:
                words.append("".join(word))
                word = None
        elif character == '"':
            word = word if word is not None else []
            quoted = True
        else:
            word = word if word is not None else []
            word.append(character)
        index += 1
    if quoted:
        raise ValueError("an unterminated quoted word")
    if word is not None:
        words.append("".join(word))
    return words
