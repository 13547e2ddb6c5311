"""Stand-in `audiocpp_server`: the audio.cpp engine's HTTP interface on a Unix socket, over the generated models.

    audiocpp_server --config server.json --no-ui

The configuration is the one the worker writes: `host` "unix:<socket
path>", `backend`, `threads`, `lazy_load` and a list of exactly one model
(`family`, `mode`, `path`, `session_options`, `id`, `task`,
`model_spec_override`). The model is loaded before the socket is bound, so
a client that comes early finds no socket or a refused connection, as with
the engine. Routes:

- `GET /v1/models?include_params=true&include_spec=true`: the one model,
  its parameters and its spec (modes and tasks; a `model_spec_override`
  file may replace either);
- `POST /v1/tasks/run` {"model", "request": {"text", "options", …}}: a JSON
  object whose `audio` is a base64 WAV file of the whole recording;
- `POST /v1/tasks/stream` (the same, with `"stream_format": "sse"`), for a
  streaming model only: a comment line, "data: " lines of
  `task.stream.event` events (most with a piece of audio, some with
  progress only) and a closing `task.stream.done` event that repeats the
  whole recording.

An unknown model is answered 404, a request the model does not take 400,
both with {"error": {"message"}}. A stop is a kill: nothing survives it.
"""

import argparse
import json
import socketserver
import sys
import time
from http.server import BaseHTTPRequestHandler
from urllib.parse import parse_qs, urlsplit

from . import sound
from .families import FAMILIES

MAX_BODY = 1 << 20
PROGRESS_EVERY = 2
# latent frames (1/25 s) of audio per stream event when the family does not say
DEFAULT_EVENT_FRAMES = 64


def log(text):
    print(f"audiocpp_server (stand-in): {text}", file=sys.stderr, flush=True)


class Refused(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


def _valid(param, value):
    kind = param["type"]
    if kind == "bool":
        return isinstance(value, bool)
    if kind == "string":
        return isinstance(value, str)
    if kind == "enum":
        return value in param["values"]
    if kind in ("int", "float"):
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            return False
        if kind == "int" and not isinstance(value, int):
            return False
        return param["min"] <= value <= param["max"]
    return False


class Engine:
    """The one loaded model of a configuration."""

    def __init__(self, config):
        models = config.get("models")
        if not isinstance(models, list) or len(models) != 1:
            raise SystemExit("the stand-in serves exactly one model")
        entry = models[0]
        name = entry.get("family")
        if name not in FAMILIES:
            raise SystemExit(f"no model family {name!r} in this build")
        self.id = entry.get("id")
        self.name = name
        self.family = FAMILIES[name]
        self.mode = entry.get("mode", "offline")
        if self.mode not in self.family.modes:
            raise SystemExit(f"{name} has no {self.mode} mode")
        self.spec = {"modes": list(self.family.modes), "tasks": list(self.family.tasks)}
        override = entry.get("model_spec_override")
        if override:
            with open(override, encoding="utf-8") as handle:
                given = json.load(handle)
            self.spec.update({key: given[key] for key in ("modes", "tasks") if key in given})
        log(f"loading {name} from {entry.get('path')}")
        self.model = sound.Model(entry["path"])

    def listing(self, params, spec):
        model = {"id": self.id, "object": "model", "family": self.name}
        if params:
            model["params"] = [dict(param) for param in self.family.params]
        if spec:
            model["spec"] = self.spec
        return {"object": "list", "data": [model]}

    def options(self, request):
        options = request.get("options", {})
        if not isinstance(options, dict):
            raise Refused(400, "options must be an object")
        options = dict(options)
        if "voice_id" in request:
            options["voice_id"] = request["voice_id"]
        for key, value in options.items():
            param = self.family.param(key)
            if param is None:
                raise Refused(400, f"unknown option {key}")
            if not _valid(param, value):
                raise Refused(400, f"invalid value for {key}")
        for param in self.family.params:
            if param.get("required") and not options.get(param["name"]):
                raise Refused(400, f"{param['name']} is required")
        return options

    def seconds(self, text, options):
        words = len(text.split()) + len(str(options.get("lyrics", "")).split())
        if "duration_sec" in options:
            return float(options["duration_sec"])
        if options.get("natural_duration"):
            return min(600.0, 4.0 + 0.25 * words)
        if self.family.seconds_per_word:
            return max(0.5, self.family.seconds_per_word * words / float(options.get("speed", 1.0)))
        duration = self.family.param("duration_sec")
        return float(duration["default"]) if duration else self.family.seconds

    def render(self, request):
        """(samples, rate) of one request."""
        if not isinstance(request, dict) or not isinstance(request.get("text"), str):
            raise Refused(400, "a request needs its text")
        options = self.options(request)
        seed = sound.key([self.name, request["text"]], options)
        samples = self.model.sound(seed, self.seconds(request["text"], options), self.family.rate,
                                   self.family.channels)
        return samples, self.family.rate, options


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "audiocpp-standin"

    def address_string(self):
        return "local"

    def log_message(self, format, *args):
        log(format % args)

    def _json(self, status, value):
        body = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        route = urlsplit(self.path)
        if route.path != "/v1/models":
            self._json(404, {"error": {"message": f"no route {route.path}"}})
            return
        query = parse_qs(route.query)
        wanted = {name: query.get(name, ["false"])[0] == "true" for name in ("include_params", "include_spec")}
        self._json(200, self.server.engine.listing(wanted["include_params"], wanted["include_spec"]))

    def do_POST(self):
        engine = self.server.engine
        try:
            length = int(self.headers.get("Content-Length", "0"))
            if not 0 < length <= MAX_BODY:
                raise Refused(400, "a task needs a JSON body")
            body = json.loads(self.rfile.read(length))
            if not isinstance(body, dict) or body.get("model") != engine.id:
                raise Refused(404, "unknown model")
            if self.path == "/v1/tasks/run":
                samples, rate, _ = engine.render(body.get("request"))
                self._json(200, {"model": engine.id, "sample_rate": rate, "audio": sound.wav(samples, rate)})
            elif self.path == "/v1/tasks/stream":
                if engine.mode != "streaming" or body.get("stream_format") != "sse":
                    raise Refused(400, "this model does not stream")
                self._stream(*engine.render(body.get("request")))
            else:
                raise Refused(404, f"no route {self.path}")
        except Refused as refusal:
            self._json(refusal.status, {"error": {"message": str(refusal)}})
        except (ValueError, KeyError) as error:
            self._json(400, {"error": {"message": f"bad request: {error}"}})

    def _stream(self, samples, rate, options):
        engine = self.server.engine
        declared = engine.family.param("stream_frames_per_event")
        frames = options.get("stream_frames_per_event", declared["default"] if declared else DEFAULT_EVENT_FRAMES)
        piece = max(1, round(frames * rate / 25))
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        try:
            self.wfile.write(b": stand-in stream\n\n")
            for index, start in enumerate(range(0, len(samples), piece)):
                time.sleep(engine.model.pace)
                if index % PROGRESS_EVERY == 1:
                    self._event({"type": "task.stream.event", "event": {"progress": start / len(samples)}})
                self._event({"type": "task.stream.event",
                             "event": {"index": index, "audio": sound.wav(samples[start:start + piece], rate)}})
            self._event({"type": "task.stream.done", "result": {"audio": sound.wav(samples, rate)}})
        except (BrokenPipeError, ConnectionResetError):
            log("the client left the stream")

    def _event(self, event):
        self.wfile.write(b"data: " + json.dumps(event).encode() + b"\n\n")
        self.wfile.flush()


class UnixServer(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True


def main(argv=None):
    parser = argparse.ArgumentParser(prog="audiocpp_server")
    parser.add_argument("--config", required=True)
    parser.add_argument("--no-ui", action="store_true")
    args = parser.parse_args(sys.argv[1:] if argv is None else argv)
    with open(args.config, encoding="utf-8") as handle:
        config = json.load(handle)
    host = config.get("host", "")
    if not host.startswith("unix:"):
        log("the stand-in listens on a Unix socket only")
        return 2
    engine = Engine(config)
    with UnixServer(host[len("unix:"):], Handler) as server:
        server.engine = engine
        log(f"serving {engine.name} on {host}")
        server.serve_forever()
    return 0
