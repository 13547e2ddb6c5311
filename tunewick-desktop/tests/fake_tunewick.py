#!/usr/bin/python3
"""A stand-in for the `tunewick` program, put beside the desktop's test programs.

It answers `service start` and `service stop` the way the desktop relies on:
`service start` starts a small detached HTTP service on the port of
TUNEWICK_HOST that announces itself in service.json and answers
/api/identity, /api/info, the studio page and POST /api/shutdown, prints
progress lines and exits; `service stop` asks it to shut down and waits until
the port refuses connections.

FAKE_TUNEWICK (a JSON object) chooses how it behaves:
  calls       file that gets one line per run: the arguments and TUNEWICK_HOST
  requests    file that the service appends each request line to
  readiness   what the service reports ("ready")
  start       "serve" (default), "fail" (an error, exit 1), "noservice" (exit 0, no service)
  lines       progress lines printed before the service starts (2)
  delay       seconds before the service listens (0)
  mute        seconds the service listens without answering (0)
  linger      seconds the start keeps printing lines after the service answers (0)
  stop        "normal" (default), "fail", "noisy" (5,000 characters, exit 3), "killed"
  busy        whether /api/info reports a song being made (false)
  script      JavaScript the studio page runs once it has loaded ("")
  exports     format -> {"body": text, "cut": whether the answer breaks off
              after promising more bytes} for /api/sessions/<id>/<format>
"""
import http.server
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.parse
import urllib.request

OPTIONS = json.loads(os.environ.get("FAKE_TUNEWICK") or "{}")
HOST = os.environ.get("TUNEWICK_HOST", "")
# The service is on loopback: no proxy of the environment applies.
LOCAL = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def note(path_key, text):
    path = OPTIONS.get(path_key)
    if path:
        with open(path, "a", encoding="utf-8") as out:
            out.write(text + "\n")


def port_of(address):
    return urllib.parse.urlsplit(address).port


def config_dir():
    xdg = os.environ.get("XDG_CONFIG_HOME")
    base = xdg if xdg else os.path.join(os.environ.get("HOME", "."), ".config")
    return os.path.join(base, "tunewick")


def answers(address, timeout=0.5):
    try:
        with LOCAL.open(address.rstrip("/") + "/api/identity", timeout=timeout) as reply:
            return reply.status == 200
    except Exception:
        return False


def refuses(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) != 0


# The page tells the service whether the desktop's command bridge reached it.
STUDIO = """<!doctype html><html><head><title>Fake studio</title></head>
<body style="margin:0;background:#1b5e20;color:#fff;font:32px sans-serif">
<p style="padding:40px">Fake studio page</p>
<script>
const handlers = window.webkit && window.webkit.messageHandlers;
fetch('/report?bridge=' + typeof window.tunewickDesktop + '&handler=' + typeof (handlers && handlers.tunewick));
</script><script>%s</script></body></html>"""


def serve(port, readiness, mute):
    record = os.path.join(config_dir(), "service.json")

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def reply(self, status, body, kind="application/json"):
            data = body.encode()
            self.send_response(status)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            note("requests", "GET " + self.path)
            path = urllib.parse.urlsplit(self.path).path
            if path == "/api/identity":
                self.reply(200, json.dumps({"service": "tunewick", "version": "0.3.2"}))
            elif path == "/api/info":
                busy = bool(OPTIONS.get("busy"))
                self.reply(200, json.dumps({"readiness": readiness, "busy": busy, "queued": []}))
            elif path in ("/", "/index.html"):
                self.reply(200, STUDIO % OPTIONS.get("script", ""), "text/html; charset=utf-8")
            elif path.startswith("/api/sessions/") and path.rsplit("/", 1)[-1] in OPTIONS.get("exports", {}):
                self.export(OPTIONS["exports"][path.rsplit("/", 1)[-1]])
            else:
                self.reply(404, json.dumps({"error": "not found"}))

        def export(self, how):
            data = how["body"].encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            # A cut answer promises more than it sends, then the connection ends.
            self.send_header("Content-Length", str(len(data) + (100 if how.get("cut") else 0)))
            self.end_headers()
            self.wfile.write(data)
            if how.get("cut"):
                self.wfile.flush()
                self.close_connection = True

        def do_POST(self):
            note("requests", "POST " + self.path)
            if self.path == "/api/shutdown":
                self.reply(202, "{}")
                threading.Thread(target=server.shutdown).start()
            else:
                self.reply(404, json.dumps({"error": "not found"}))

    class Server(http.server.ThreadingHTTPServer):
        allow_reuse_address = True

    server = Server(("127.0.0.1", port), Handler, bind_and_activate=False)
    server.server_bind()
    server.server_activate()
    os.makedirs(config_dir(), exist_ok=True)
    with open(record + ".tmp", "w") as out:
        json.dump({"url": "http://127.0.0.1:%d" % port, "port": port, "pid": os.getpid()}, out)
    os.replace(record + ".tmp", record)
    time.sleep(mute)  # bound and listening, but not answering yet
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=server.shutdown).start())
    server.serve_forever()
    server.server_close()
    try:
        with open(record) as f:
            if json.load(f).get("pid") == os.getpid():
                os.remove(record)
    except (OSError, ValueError):
        pass


def start():
    mode = OPTIONS.get("start", "serve")
    for i in range(OPTIONS.get("lines", 2)):
        print("line %d" % (i + 1), flush=True)
    if mode == "fail":
        print("Error: The service did not start: no models", file=sys.stderr, flush=True)
        return 1
    if mode == "noservice":
        return 0
    print("Starting Tunewick in the background…", flush=True)
    time.sleep(OPTIONS.get("delay", 0))
    subprocess.Popen([sys.executable, os.path.abspath(__file__), "_serve", str(port_of(HOST)),
                      OPTIONS.get("readiness", "ready"), str(OPTIONS.get("mute", 0))],
                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                     start_new_session=True)
    deadline = time.time() + 30
    while not answers(HOST):
        if time.time() > deadline:
            print("Error: The service did not answer", file=sys.stderr, flush=True)
            return 1
        time.sleep(0.05)
    end = time.time() + OPTIONS.get("linger", 0)
    while time.time() < end:
        print("Waiting for the models to load…", file=sys.stderr, flush=True)
        time.sleep(0.1)
    print("Tunewick is ready at %s" % HOST, flush=True)
    return 0


def stop():
    mode = OPTIONS.get("stop", "normal")
    if mode == "fail":
        sys.stderr.write("Shutting down the service…\r\nError: first problem\r\n"
                         "Error: Could not request service shutdown: connection refused\r\n\r\n")
        return 1
    if mode == "noisy":
        sys.stderr.write("  " + "é" * 5000 + "  \n")
        return 3
    if mode == "killed":
        os.kill(os.getpid(), signal.SIGKILL)
    port = port_of(HOST)
    if not answers(HOST):
        print("No Tunewick service answers at %s." % HOST)
        return 0
    print("Shutting down the service; waiting for model processes to exit…", file=sys.stderr, flush=True)
    request = urllib.request.Request(HOST.rstrip("/") + "/api/shutdown", data=b"{}", method="POST")
    LOCAL.open(request, timeout=5).close()
    deadline = time.time() + 45
    while not refuses(port):
        if time.time() > deadline:
            print("Error: Shutdown was requested, but the service still answers at %s after 45 seconds" % HOST,
                  file=sys.stderr)
            return 1
        time.sleep(0.2)
    print("Service stopped at %s." % HOST)
    return 0


def main(argv):
    if argv[:1] == ["_serve"]:
        serve(int(argv[1]), argv[2], float(argv[3]))
        return 0
    note("calls", " ".join(argv) + " " + HOST)
    if argv == ["service", "start"]:
        return start()
    if argv == ["service", "stop"]:
        return stop()
    print("Error: fake tunewick does not know %s" % " ".join(argv), file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
