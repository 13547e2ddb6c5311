"""Scripted audio.cpp servers for the tests of the worker's server client and adapter.

`write_server(folder, body)` writes an executable `audiocpp_server` whose
body is Python run by this interpreter, with this folder importable; the
body calls `serve(answer)`, which reads the configuration the worker wrote,
listens on its Unix socket and answers every request with the raw bytes
`answer(method, target, body)` gives (or yields, a piece at a time), then
closes the connection. So a case can send exactly the reply it is about,
malformed ones included. `reply`, `listing`, `event`, `wav` and `stream_head`
build the usual pieces; `STANDIN` is the project's own stand-in server.
"""

import base64
import io
import json
import socket
import sys
import textwrap
import time
from pathlib import Path

TESTS = Path(__file__).resolve().parent
STANDIN = TESTS.parent / "standins" / "audiocpp" / "audiocpp_server"


def write_server(folder, body):
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / "audiocpp_server"
    path.write_text(f"#!{sys.executable}\nimport sys\nsys.path.insert(0, {str(TESTS)!r})\n"
                    "from audiocpp_fakes import *\n" + textwrap.dedent(body), encoding="utf-8")
    path.chmod(0o755)
    return path


def reply(status, body, content_type="application/json"):
    data = body if isinstance(body, bytes) else json.dumps(body).encode()
    return (f"HTTP/1.1 {status} X\r\nContent-Type: {content_type}\r\nContent-Length: {len(data)}\r\n"
            "Connection: close\r\n\r\n").encode() + data


def stream_head():
    return b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n"


def param(name, kind, **fields):
    return {"name": name, "type": kind, **fields}


def listing(params, spec=None, family="tunewick", id="output", count=1):
    model = {"id": id, "family": family, "params": params}
    if spec is not None:
        model["spec"] = spec
    return {"object": "list", "data": [model] * count}


def wav(frames, rate=48_000, channels=2):
    """Base64 of a float WAV file of `frames` (a numpy array, frames × channels, or frames for mono)."""
    import soundfile

    buffer = io.BytesIO()
    soundfile.write(buffer, frames, rate, format="WAV", subtype="FLOAT")
    return base64.b64encode(buffer.getvalue()).decode()


def event(payload):
    return b"data: " + json.dumps(payload).encode() + b"\n\n"


def config():
    arguments = sys.argv[1:]
    with open(arguments[arguments.index("--config") + 1], encoding="utf-8") as handle:
        return json.load(handle)


def _read_request(connection):
    data = b""
    while b"\r\n\r\n" not in data:
        more = connection.recv(65536)
        if not more:
            return None
        data += more
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    method, target, _ = lines[0].split(" ", 2)
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value)
    while len(body) < length:
        body += connection.recv(65536)
    return method, target, json.loads(body) if body else None


def serve(answer, delay=0.0):
    """Binds the configured socket after `delay` seconds and answers requests until killed."""
    time.sleep(delay)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(config()["host"][len("unix:"):])
    server.listen(8)
    while True:
        connection, _ = server.accept()
        try:
            request = _read_request(connection)
            if request is None:
                continue
            answered = answer(*request)
            for piece in [answered] if isinstance(answered, bytes) else answered:
                connection.sendall(piece)
        except (BrokenPipeError, ConnectionResetError):
            pass
        finally:
            connection.close()
