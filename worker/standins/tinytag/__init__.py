"""Stand-in for tinytag: `TinyTag.get` reads the title, comment and lyrics of
ID3v2, FLAC, Ogg Vorbis/Opus, WAV, AIFF and MP4 files, and nothing else.

Only what the worker calls is here: `TinyTag.get(filename=None,
file_obj=None, tags=True, duration=True, image=False)` with the fields
`title`, `comment` and `other` (a dict of lists, "lyrics" among them), and the
errors `TinyTagException`, `ParseError` and `UnsupportedFormatError`.
"""

import struct
from os import fspath


class TinyTagException(Exception):
    """Any failure to read a file's tags."""


class ParseError(TinyTagException):
    """The file is of a known format but its tags cannot be read."""


class UnsupportedFormatError(TinyTagException):
    """The file is of no format this reader knows."""


class TinyTag:
    """The tags of one file."""

    def __init__(self):
        self.filename = None
        self.title = None
        self.comment = None
        self.duration = None
        self.other = {}

    @classmethod
    def get(cls, filename=None, file_obj=None, tags=True, duration=True, image=False):
        if file_obj is None:
            if filename is None:
                raise ValueError("Either filename or file_obj argument is required")
            with open(fspath(filename), "rb") as handle:
                data = handle.read()
        else:
            data = file_obj.read()
        tag = cls()
        tag.filename = None if filename is None else fspath(filename)
        if tags:
            found = _read(data)
            tag.title = found.get("title")
            tag.comment = found.get("caption")
            if found.get("lyrics"):
                tag.other["lyrics"] = [found["lyrics"]]
        return tag


def _read(data):
    offset = _id3_length(data)
    body = data[offset:]
    try:
        if body[:4] == b"fLaC":
            found = _flac_tags(body)
        elif body[:4] == b"OggS":
            found = _ogg_tags(body)
        elif body[:4] == b"RIFF" and body[8:12] == b"WAVE":
            found = _riff_tags(body)
        elif body[:4] == b"FORM" and body[8:12] in (b"AIFF", b"AIFC"):
            found = _riff_tags(body, big_endian=True)
        elif body[4:8] == b"ftyp":
            found = _mp4_tags(body)
        elif offset or _mpeg_frame(body):
            found = {}
        else:
            raise UnsupportedFormatError("No tag reader found to support file type")
        for name, value in _id3_tags(data).items():
            found.setdefault(name, value)
    except (IndexError, ValueError, struct.error) as error:
        raise ParseError(str(error)) from None
    return found


def _mpeg_frame(data):
    """Whether `data` opens with an MPEG audio frame header (an MP3 without a tag)."""
    return len(data) >= 2 and data[0] == 0xFF and data[1] & 0xE0 == 0xE0


def _synchsafe(raw):
    return (raw[0] << 21) | (raw[1] << 14) | (raw[2] << 7) | raw[3]


def _id3_text(encoding, raw):
    codec = {0: "latin-1", 1: "utf-16", 2: "utf-16-be", 3: "utf-8"}.get(encoding, "latin-1")
    return raw.decode(codec, errors="replace")


def _id3_split(encoding, raw):
    """The first terminated text of `raw` and the rest."""
    terminator = b"\0\0" if encoding in (1, 2) else b"\0"
    step = len(terminator)
    for position in range(0, len(raw) - step + 1, step):
        if raw[position:position + step] == terminator:
            return raw[:position], raw[position + step:]
    return raw, b""


def _id3_frames(data):
    """(frame id, body) of an ID3v2 tag at the start of `data`."""
    if len(data) < 10 or data[:3] != b"ID3":
        return
    major, flags, size = data[3], data[5], _synchsafe(data[6:10])
    body = data[10:10 + size]
    if flags & 0x80 and major < 4:
        body = body.replace(b"\xff\x00", b"\xff")
    position = 0
    if flags & 0x40:
        if major == 3:
            position = 4 + struct.unpack(">I", body[:4])[0]
        elif major == 4:
            position = _synchsafe(body[:4])
    width = 3 if major == 2 else 4
    head = 6 if major == 2 else 10
    while position + head <= len(body):
        frame = body[position:position + width]
        if not frame.strip(b"\0"):
            break
        if major == 2:
            length = int.from_bytes(body[position + 3:position + 6], "big")
            frame_flags = 0
        elif major == 4:
            length = _synchsafe(body[position + 4:position + 8])
            frame_flags = struct.unpack(">H", body[position + 8:position + 10])[0]
        else:
            length = struct.unpack(">I", body[position + 4:position + 8])[0]
            frame_flags = struct.unpack(">H", body[position + 8:position + 10])[0]
        content = body[position + head:position + head + length]
        position += head + length
        if major == 4:
            if frame_flags & 0x000C:  # compressed or encrypted
                continue
            if frame_flags & 0x0002:
                content = content.replace(b"\xff\x00", b"\xff")
            if frame_flags & 0x0001:
                content = content[4:]
        elif major == 3 and frame_flags & 0x00C0:
            continue
        yield frame.decode("latin-1"), content


# Some writers keep these in user text frames (TXXX) under a description.
_ID3_USER_TEXT = {"comment": "caption", "description": "caption", "lyrics": "lyrics",
                  "unsyncedlyrics": "lyrics", "uslt": "lyrics"}


def _id3_tags(data):
    found, comments, user = {}, [], {}
    for frame, content in _id3_frames(data):
        if not content:
            continue
        encoding, rest = content[0], content[1:]
        if frame in ("TIT2", "TT2") and "title" not in found:
            found["title"] = _id3_text(encoding, _id3_split(encoding, rest)[0])
        elif frame in ("COMM", "COM", "USLT", "ULT"):
            description, text = _id3_split(encoding, rest[3:])
            description, text = _id3_text(encoding, description), _id3_text(encoding, text)
            if frame in ("USLT", "ULT"):
                found.setdefault("lyrics", text)
            else:
                comments.append((description, text))
        elif frame in ("TXXX", "TXX"):
            description, text = _id3_split(encoding, rest)
            name = _ID3_USER_TEXT.get(_id3_text(encoding, description).strip().lower())
            if name:
                user.setdefault(name, _id3_text(encoding, _id3_split(encoding, text)[0]))
    # Players keep their own data in described comments (iTunNORM and the like).
    plain = [text for description, text in comments if not description]
    if plain or comments:
        found["caption"] = plain[0] if plain else comments[0][1]
    for name, text in user.items():
        found.setdefault(name, text)
    return found


def _vorbis_comments(block):
    (vendor,) = struct.unpack("<I", block[:4])
    position = 4 + vendor
    (count,) = struct.unpack("<I", block[position:position + 4])
    position += 4
    fields = {}
    for _ in range(count):
        (length,) = struct.unpack("<I", block[position:position + 4])
        entry = block[position + 4:position + 4 + length].decode("utf-8", errors="replace")
        position += 4 + length
        key, _, value = entry.partition("=")
        fields.setdefault(key.upper(), value)
    found = {}
    for name, keys in (("title", ("TITLE",)), ("caption", ("DESCRIPTION", "COMMENT")),
                       ("lyrics", ("LYRICS", "UNSYNCEDLYRICS"))):
        for key in keys:
            if fields.get(key):
                found[name] = fields[key]
                break
    return found


def _id3_length(data):
    return 10 + _synchsafe(data[6:10]) if data[:3] == b"ID3" and len(data) >= 10 else 0


def _flac_tags(data):
    position = 4
    while position + 4 <= len(data):
        header = data[position]
        length = int.from_bytes(data[position + 1:position + 4], "big")
        if header & 0x7F == 4:
            return _vorbis_comments(data[position + 4:position + 4 + length])
        if header & 0x80:
            break
        position += 4 + length
    return {}


def _ogg_packets(data):
    """The first packets of the first logical stream of an Ogg file."""
    position, serial, packet = 0, None, b""
    while data[position:position + 4] == b"OggS":
        segments = data[position + 26]
        page_serial = struct.unpack("<I", data[position + 14:position + 18])[0]
        lacing = data[position + 27:position + 27 + segments]
        body = position + 27 + segments
        if serial is None:
            serial = page_serial
        for size in lacing:
            if page_serial == serial:
                packet += data[body:body + size]
                if size < 255:
                    yield packet
                    packet = b""
            body += size
        position = body


def _ogg_tags(data):
    for packet in _ogg_packets(data):
        if packet.startswith(b"\x03vorbis"):
            return _vorbis_comments(packet[7:])
        if packet.startswith(b"OpusTags"):
            return _vorbis_comments(packet[8:])
    return {}


def _riff_tags(data, big_endian=False):
    """RIFF INFO (WAV) or AIFF text chunks, and an ID3 chunk in either."""
    order = ">" if big_endian else "<"
    found, position = {}, 12
    while position + 8 <= len(data):
        kind = data[position:position + 4]
        (size,) = struct.unpack(order + "I", data[position + 4:position + 8])
        content = data[position + 8:position + 8 + size]
        position += 8 + size + (size & 1)
        if kind in (b"id3 ", b"ID3 "):
            for name, value in _id3_tags(content).items():
                found.setdefault(name, value)
        elif not big_endian and kind == b"LIST" and content[:4] == b"INFO":
            inner = 4
            while inner + 8 <= len(content):
                field = content[inner:inner + 4]
                (length,) = struct.unpack("<I", content[inner + 4:inner + 8])
                value = content[inner + 8:inner + 8 + length].split(b"\0")[0].decode("utf-8", errors="replace")
                inner += 8 + length + (length & 1)
                name = {b"INAM": "title", b"ICMT": "caption"}.get(field)
                if name and value:
                    found.setdefault(name, value)
        elif big_endian and kind in (b"NAME", b"ANNO"):
            value = content.split(b"\0")[0].decode("latin-1")
            found.setdefault("title" if kind == b"NAME" else "caption", value)
    return found


def _mp4_tags(data):
    found = {}
    names = {b"\xa9nam": "title", b"\xa9cmt": "caption", b"desc": "caption", b"\xa9lyr": "lyrics"}

    def atoms(start, end):
        position = start
        while position + 8 <= end:
            (size,) = struct.unpack(">I", data[position:position + 4])
            kind = data[position + 4:position + 8]
            head = 8
            if size == 1:
                (size,) = struct.unpack(">Q", data[position + 8:position + 16])
                head = 16
            elif size == 0:
                size = end - position
            if size < head:
                return
            yield kind, position + head, min(position + size, end)
            position += size

    def walk(start, end):
        for kind, body, stop in atoms(start, end):
            if kind in (b"moov", b"udta", b"ilst"):
                walk(body, stop)
            elif kind == b"meta":
                walk(body + 4, stop)
            elif kind in names:
                for inner, value, finish in atoms(body, stop):
                    if inner == b"data":
                        found.setdefault(names[kind], data[value + 8:finish].decode("utf-8", errors="replace"))

    walk(0, len(data))
    return found
