"""A scriptable model worker for the service's tests.

It speaks the worker's JSON-lines framing on standard input and output, but
its operations are test levers rather than model work: each request's `op`
says what to do, so a test can make replies arrive out of order, send facts,
break the protocol or leave processes behind in its group.

Options:
  --record FILE       append every line received to FILE (as bytes)
  --ignore-shutdown   keep running after the shutdown line and end of input
"""

import json
import os
import subprocess
import sys
import threading
import time

out = sys.stdout.buffer
write_lock = threading.Lock()


def send_bytes(data):
    with write_lock:
        out.write(data)
        out.flush()


def send(message):
    # The worker's own style: a space after every comma and colon.
    text = json.dumps(message, ensure_ascii=False, separators=(", ", ": "))
    send_bytes(text.encode("utf-8") + b"\n")


def reply(number, result):
    send({"version": 1, "request": number, "result": result})


def padded_reply(number, total):
    """A reply line of exactly `total` bytes, its line feed included."""
    head = b'{"version":1,"request":%d,"result":"' % number
    tail = b'"}\n'
    send_bytes(head + b"x" * (total - len(head) - len(tail)) + tail)


def handle(number, op, data, raw):
    if op == "echo":
        reply(number, data)
    elif op == "line":
        reply(number, raw.decode("utf-8").rstrip("\n"))
    elif op == "size":
        reply(number, len(raw))
    elif op == "later":
        def finish():
            time.sleep(data["seconds"])
            reply(number, data.get("result"))
        threading.Thread(target=finish, daemon=True).start()
    elif op == "fail":
        message = {"version": 1, "request": number, "error": data["error"]}
        if "error_type" in data:
            message["error_type"] = data["error_type"]
        send(message)
    elif op == "bare":
        send({"version": 1, "request": number})
    elif op == "fact":
        send(dict({"version": 1}, **data))
        reply(number, True)
    elif op == "raw":
        send_bytes(data["text"].encode("utf-8", "surrogateescape"))
        reply(number, True)
    elif op == "raw_hex":
        send_bytes(bytes.fromhex(data["hex"]))
        reply(number, True)
    elif op == "pad":
        padded_reply(number, data["bytes"])
    elif op == "child":
        # Stays in the worker's process group, as a model process would.
        child = subprocess.Popen(["sleep", "300"])
        reply(number, child.pid)
    elif op == "env":
        reply(number, {name: os.environ.get(name) for name in data["names"]})
    elif op == "argv":
        reply(number, sys.argv[1:])
    elif op == "exit":
        out.flush()
        os._exit(data.get("code", 0))
    else:
        send({"version": 1, "request": number, "error": "unknown op " + op, "error_type": "invalid"})


def main():
    args = sys.argv[1:]
    record = args[args.index("--record") + 1] if "--record" in args else None
    ignore_shutdown = "--ignore-shutdown" in args
    for raw in sys.stdin.buffer:
        if record:
            with open(record, "ab") as f:
                f.write(raw)
        message = json.loads(raw)
        if message.get("op") == "shutdown":
            if ignore_shutdown:
                continue
            return
        handle(message["request"], message["op"], message.get("data", {}), raw)
    while ignore_shutdown:
        time.sleep(1)


if __name__ == "__main__":
    main()
