"""The worker's side of the JSON-lines exchange with the resident service.

Requests arrive one a line on standard input; replies and unsolicited facts
leave one a line on a private copy of standard output, each written whole
under one write lock. `read_requests` is the reading loop: it checks the
framing, hands the shutdown line back to its caller and sends every other
request to the thread the protocol names for its operation.
"""

import functools
import json
import re
import threading

from .host.logging_setup import get_logger

log = get_logger("engine")

PROTOCOL = 1
# One line, its line feed included.
MAX_LINE = 4 * 1024 * 1024
# How deeply a request may nest arrays and objects. The operations copy,
# walk and write their data by recursion, which a deeper request would turn
# into a RecursionError anywhere in the worker; the service never sends one
# this deep, whatever a client asks of it.
MAX_DEPTH = 128

# Where an operation runs: PCM ranges on the playback pool; these on the
# media pool, the first group one at a time under the media lock; every
# other operation inline on the reading thread.
MEDIA_LOCKED = ("cover_check", "upload", "listening_mix", "export", "cover", "score")
MEDIA_UNLOCKED = ("initialize", "profile")
INVALID_ERRORS = (ValueError, KeyError, TypeError)


class ProtocolEnd(Exception):
    """Input the worker cannot read on from: the exchange is over."""


class BadRequest(Exception):
    """One request the worker cannot take; the ones after it are read as usual.

    `number` is the request's number when the line still shows it, so that
    its caller gets an answer rather than waiting for one.
    """

    def __init__(self, message, number=None):
        super().__init__(message)
        self.number = number


# The head of every request line as the service writes it.
_HEAD = re.compile(rb'\s*\{\s*"version"\s*:\s*1\s*,\s*"request"\s*:\s*(\d+)\s*[,}]')


def _number_in(line):
    """The request number at the head of a line that could not be read whole."""
    match = _HEAD.match(line)
    return int(match.group(1)) if match else None


def too_deep(value, limit=MAX_DEPTH):
    """Whether `value` nests arrays and objects more than `limit` deep; walked without recursion."""
    pending = [(value, 1)]
    while pending:
        item, depth = pending.pop()
        if isinstance(item, dict):
            children = item.values()
        elif isinstance(item, list):
            children = item
        else:
            continue
        if depth > limit:
            return True
        pending.extend((child, depth + 1) for child in children if isinstance(child, (dict, list)))
    return False


def error_text(error):
    return str(error) or type(error).__name__


def system_error_number(error):
    """The errno of the operating-system failure that `error` is, or that
    caused it; None when there is none. The service tells a full disk by it,
    not by the words of the message."""
    seen = set()
    while error is not None and id(error) not in seen:
        seen.add(id(error))
        if isinstance(error, OSError) and isinstance(error.errno, int) and error.errno > 0:
            return error.errno
        error = error.__cause__ or error.__context__
    return None


def error_reply(number, error):
    kind = "invalid" if isinstance(error, INVALID_ERRORS) else "execution"
    reply = {"version": 1, "request": number, "error": error_text(error), "error_type": kind}
    code = system_error_number(error)
    if code is not None:
        reply["errno"] = code
    return reply


def fields(data):
    """An operation's data, which must be an object."""
    if not isinstance(data, dict):
        raise TypeError("data must be an object")
    return data


class Protocol:
    """The private protocol stream: whole lines, checked, under one write lock."""

    def __init__(self, stream):
        self.stream = stream
        self.lock = threading.Lock()
        self._broken = False

    @staticmethod
    def line(message):
        # A space after every comma and colon; NaN and infinities are refused.
        text = json.dumps(message, ensure_ascii=False, allow_nan=False)
        data = text.encode("utf-8", "backslashreplace") + b"\n"
        if len(data) > MAX_LINE:
            raise ValueError("Engine message exceeds 4 MiB")
        return data

    def _write(self, data):
        with self.lock:
            try:
                self.stream.write(data)
                self.stream.flush()
            except (OSError, ValueError) as error:
                # The service is gone; the parent watch or the end of input ends us.
                if not self._broken:
                    self._broken = True
                    log.error("cannot write to the service: {}", error)

    def publish(self, message):
        """Write one fact; a message that cannot be sent fails its caller."""
        self._write(self.line(message))

    def fact(self, kind, **values):
        message = {"version": 1, "kind": kind}
        message.update(values)
        self.publish(message)

    def answer(self, number, produce):
        """Run `produce` and write its outcome as the reply to request `number`."""
        try:
            message = {"version": 1, "request": number, "result": produce()}
        except Exception as error:
            message = error_reply(number, error)
        try:
            data = self.line(message)
        except (ValueError, TypeError, RecursionError) as error:
            # too long, not finite, nested too deeply or not JSON at all: the
            # refusal is the reply
            data = self.line(error_reply(number, ValueError(error_text(error))))
        self._write(data)


def _request(line):
    """(number, op, data) of one request line; None for the shutdown line."""
    try:
        message = json.loads(line)
    except RecursionError:
        raise BadRequest(f"Engine request nests JSON deeper than {MAX_DEPTH} levels", _number_in(line)) from None
    except ValueError as error:
        raise BadRequest(f"Engine request is not JSON: {error}", _number_in(line)) from None
    if not isinstance(message, dict):
        raise BadRequest("Engine request is not a JSON object")
    version = message.get("version")
    if type(version) is not int or version != PROTOCOL:
        raise ProtocolEnd("Incompatible engine protocol")
    op = message.get("op")
    if op == "shutdown":
        return None
    number = message.get("request")
    if type(number) is not int or number < 0:
        raise ProtocolEnd("Engine request without a request number")
    if too_deep(message):
        raise BadRequest(f"Engine request nests JSON deeper than {MAX_DEPTH} levels", number)
    return number, op, message.get("data", {})


def _refuse(message):
    raise ValueError(message)


def read_requests(stream, protocol, handle, media, playback):
    """Read requests until the shutdown line or the end of input; 0, or 1 for broken input.

    `handle(op, data)` runs one operation; `media` and `playback` are the
    thread pools the protocol names.
    """
    while True:
        line = stream.readline(MAX_LINE + 1)
        if not line:
            log.info("the request stream ended")
            return 0
        if len(line) > MAX_LINE:
            log.error("Engine request exceeds 4 MiB")
            return 1
        if not line.strip():
            continue
        try:
            request = _request(line)
        except ProtocolEnd as error:
            log.error("{}", error)
            return 1
        except BadRequest as error:
            # One bad request costs only its own answer.
            log.error("{}", error)
            if error.number is not None:
                protocol.answer(error.number, functools.partial(_refuse, str(error)))
            continue
        if request is None:
            log.info("shutting down at the service's request")
            return 0
        number, op, data = request
        produce = functools.partial(handle, op, data)
        if op == "pcm":
            playback.submit(protocol.answer, number, produce)
        elif op in MEDIA_LOCKED or op in MEDIA_UNLOCKED:
            media.submit(protocol.answer, number, produce)
        else:
            protocol.answer(number, produce)
