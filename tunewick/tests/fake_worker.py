"""A scriptable model worker for the service's tests.

It speaks the worker's JSON-lines framing on standard input and output, but
its operations are test levers rather than model work: each request's `op`
says what to do, so a test can make replies arrive out of order, send facts,
break the protocol or leave processes behind in its group.

It also answers the song operations the service core sends (hello,
normalize, normalize_next, start, cancel, validate, import, retake) the way
the real worker shapes its answers, with levers to change them: the `script`
op merges its data into the settings below, and `play` runs the current
assignment's versions to their end.

Options:
  --record FILE       append every line received to FILE (as bytes)
  --ignore-shutdown   keep running after the shutdown line and end of input
  --out FOLDER        the song library folder (audio, checkpoints, old songs)

Script settings (all optional):
  info                the info document of `hello` (default: readiness ready)
  protocol            the protocol number `hello` answers (default 1)
  hung                true: `hello` is never answered, as by a reading
                      thread that is stuck
  batch_count         the batch count `normalize` answers, instead of `batch`
  refuse              {op: message}: answer that op with an invalid error
  run                 true: `start` plays the assignment at once
  frames              audio frames each played version commits (default 48000)
  outcome             how played versions end (default "complete"); a
                      cancelled version pauses instead
  missing             what `validate` answers (default false)
  import_answer       what `import` answers, instead of the folders it finds
  pattern             true: committed audio holds each frame's number (both
                      channels) instead of silence
  cover_ready         what `cover_check` answers as "ready" (default false)
  score_abc           the score `score` transcribes (default a short tune)
  profile_options     what `profile_options` answers
  upload_answer       what `upload` answers (default: the file's bytes as
                      audio frames, no title)
  initialize_seconds  how long `initialize` takes (default 0)
  precision           the width `initialize` reports, instead of the asked one
  profile_events      [[event, data], ...]: the `profile` facts a benchmark
                      sends for its run before it ends
  profile_hold        true: a benchmark goes on until its cancel marker
                      exists, then sends `profile_stop_events` and ends
                      "stopped"
  profile_result      what a benchmark that is not held answers (default
                      {"status": "complete", "recommendations": {}})
  profile_error       a benchmark fails with this execution error
  restore_seconds     how long a benchmark's restore phase lasts (default 0)

The media operations (pcm, listening_mix, export, cover, cover_check, score,
profile_options, upload) write their files as the real worker does: a PCM
range is the committed audio's bytes, doubled for the track mix, written to
the service's memory file; the kept listening mix is the whole song doubled;
an export is the format's name followed by the committed frame count; a
cover is a PNG signature followed by the seed.
"""

import json
import os
import random
import struct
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


releases = {}


def handle(number, op, data, raw):
    if op == "echo":
        reply(number, data)
    elif op == "line":
        reply(number, raw.decode("utf-8").rstrip("\n"))
    elif op == "size":
        reply(number, len(raw))
    elif op == "later":
        # Answered after `seconds`, or once "release" names its `until`; with
        # `announce`, a "received" fact first tells that the request is here.
        gate = releases.setdefault(data["until"], threading.Event()) if "until" in data else None
        if data.get("announce"):
            send({"version": 1, "kind": "received", "number": number})
        def finish():
            if gate is not None:
                gate.wait()
            else:
                time.sleep(data["seconds"])
            reply(number, data.get("result"))
        threading.Thread(target=finish, daemon=True).start()
    elif op == "release":
        releases.setdefault(data["until"], threading.Event()).set()
        reply(number, True)
    elif op == "fail":
        message = {"version": 1, "request": number, "error": data["error"]}
        for key in ("error_type", "errno"):
            if key in data:
                message[key] = data[key]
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
    elif op == "stray":
        # Outside the worker's group, holding its output open, as a server
        # that made a session of its own might: killing the group leaves it.
        stray = subprocess.Popen(["sleep", "300"], stdin=subprocess.DEVNULL, start_new_session=True)
        reply(number, stray.pid)
    elif op == "env":
        reply(number, {name: os.environ.get(name) for name in data["names"]})
    elif op == "argv":
        reply(number, sys.argv[1:])
    elif op == "exit":
        out.flush()
        os._exit(data.get("code", 0))
    elif not song_op(number, op, data):
        send({"version": 1, "request": number, "error": "unknown op " + op, "error_type": "invalid"})


# ---- song operations ------------------------------------------------------

script = {}
out_folder = None
# The versions of the current assignment, by id: attempt, next sequence
# number, committed frames and whether the version has finished.
assignment = {}
assignment_lock = threading.Lock()


def refusal(number, op):
    message = script.get("refuse", {}).get(op)
    if message is None:
        return False
    send({"version": 1, "request": number, "error": message, "error_type": "invalid"})
    return True


def folder_of(job_id):
    return os.path.join(out_folder, "versions", job_id)


def committed_frames(job_id):
    try:
        return os.path.getsize(os.path.join(folder_of(job_id), "audio.f32")) // 8
    except OSError:
        return 0


def seed_of(request):
    seed = request.get("seed")
    if isinstance(seed, int) and not isinstance(seed, bool) and seed >= 0:
        return seed
    return random.getrandbits(32)


def assignment_of(request, seed):
    """What normalisation answers; `group_key` and `capacity` of the request
    are levers that pass through."""
    options = {k: v for k, v in request.items() if k not in ("batch", "reference_id", "group_key", "capacity")}
    options["seed"] = seed
    batch = request.get("batch")
    answer = {
        "options": options,
        "batch_count": script.get("batch_count", int(batch) if batch else 1),
        "schema": 1,
        "model_revision": {"precision": "4-bit", "loop_depth": 2},
        "group_key": request.get("group_key", "a" * 64),
        "capacity": request.get("capacity", 1),
    }
    if request.get("group_key") is False:
        del answer["group_key"]
    return answer


def fact(kind, job_id, **keys):
    """One execution fact of a version of the assignment, numbered in turn."""
    entry = assignment[job_id]
    entry["sequence"] += 1
    message = {"version": 1, "kind": kind, "job": job_id, "attempt": entry["attempt"],
               "sequence": entry["sequence"], "elapsed": float(entry["sequence"])}
    message.update(keys)
    send(message)


def commit_audio(job_id, frames):
    entry = assignment[job_id]
    start = entry["committed"]
    os.makedirs(folder_of(job_id), exist_ok=True)
    with open(os.path.join(folder_of(job_id), "audio.f32"), "ab") as f:
        if script.get("pattern"):
            f.write(b"".join(struct.pack("<ff", n, n) for n in range(start, start + frames)))
        else:
            f.write(b"\0" * (8 * frames))
    entry["committed"] = start + frames
    fact("progress", job_id, data={"event": "audio", "elapsed": 0.5, "start": start, "end": start + frames})


def checkpoint(job_id, status):
    entry = assignment[job_id]
    name = "compute-%s.npz" % entry["attempt"]
    with open(os.path.join(folder_of(job_id), name), "wb") as f:
        f.write(b"checkpoint")
    fact("checkpoint", job_id, file=name, samples=entry["committed"], status=status)


def end(job_id, outcome):
    """Checkpoint and finished of one version; idle once none is left."""
    entry = assignment[job_id]
    if entry["finished"]:
        return
    checkpoint(job_id, outcome)
    fact("finished", job_id, outcome=outcome)
    entry["finished"] = True
    if all(e["finished"] for e in assignment.values()):
        # Held back when scripted, as a busy worker may be slow to say it.
        if script.get("hold_idle"):
            script["idle_held"] = True
        else:
            send({"version": 1, "kind": "idle"})


def play(outcome=None, frames=None):
    outcome = outcome or script.get("outcome", "complete")
    frames = script.get("frames", 48000) if frames is None else frames
    with assignment_lock:
        for job_id, entry in list(assignment.items()):
            if entry["finished"]:
                continue
            if not entry["started"]:
                fact("started", job_id, seed=entry["seed"])
                entry["started"] = True
            if entry["cancelled"]:
                # Cancelled: pauses at its next safe point.
                end(job_id, "paused")
                continue
            if frames:
                commit_audio(job_id, frames)
            end(job_id, outcome)


def song_op(number, op, data):
    """Answers a song operation; False when `op` is not one."""
    global assignment
    if op in ("hello", "normalize", "normalize_next", "start", "cancel", "validate", "import", "retake") \
            and refusal(number, op):
        return True
    if op == "script":
        script.update(data)
        reply(number, True)
    elif op == "hello":
        if script.get("hung"):
            return True
        reply(number, {"protocol": script.get("protocol", 1), "info": script.get("info", {"readiness": "ready"})})
    elif op == "normalize":
        reply(number, assignment_of(data, seed_of(data)))
    elif op == "normalize_next":
        seed = seed_of(data["input"])
        if seed == data["first_seed"]:
            seed += data["index"]
        reply(number, assignment_of(data["input"], seed))
    elif op == "start":
        with assignment_lock:
            assignment = {}
            for job in data["jobs"]:
                assignment[job["id"]] = {"attempt": job["attempt"], "sequence": 0, "started": False,
                                         "finished": False, "cancelled": False, "seed": job["options"].get("seed"),
                                         "committed": committed_frames(job["id"])}
        reply(number, {"accepted": True})
        cancelled = [job["id"] for job in data["jobs"] if job.get("cancel")]
        with assignment_lock:
            # Started already cancelled: paused as soon as it runs.
            for job_id in cancelled:
                fact("started", job_id, seed=assignment[job_id]["seed"])
                assignment[job_id]["started"] = True
                end(job_id, "paused")
        if script.get("run"):
            play()
        else:
            with assignment_lock:
                for job_id, entry in assignment.items():
                    if not entry["finished"]:
                        fact("started", job_id, seed=entry["seed"])
                        entry["started"] = True
    elif op == "play":
        reply(number, True)
        play(data.get("outcome"), data.get("frames"))
    elif op == "release_idle":
        reply(number, True)
        if script.pop("idle_held", False):
            send({"version": 1, "kind": "idle"})
    elif op == "cancel":
        reply(number, {"accepted": True})
        # Takes effect when the assignment is played, as a real worker
        # stops a version only at its next safe point.
        with assignment_lock:
            entry = assignment.get(data["id"])
            if entry and entry["attempt"] == data["attempt"]:
                entry["cancelled"] = True
    elif op == "validate":
        reply(number, {"missing": bool(script.get("missing", False))})
    elif op == "import" and "import_answer" in script:
        reply(number, script["import_answer"])
    elif op == "import":
        # Old songs: every versions/<name>/state.npz, here a JSON header.
        root = os.path.join(out_folder, "versions")
        after = data.get("after") or ""
        names = sorted(n for n in os.listdir(root)
                       if n > after and os.path.isfile(os.path.join(root, n, "state.npz")))
        records = []
        for name in names[:32]:
            path = os.path.join(root, name, "state.npz")
            with open(path) as f:
                header = json.load(f)
            header["state"] = None
            header["updated"] = os.path.getmtime(path)
            records.append(header)
        reply(number, {"records": records, "next": names[31] if len(names) > 32 else None})
    elif op == "retake":
        # The branch keeps the source's audio up to `seconds`, then reports
        # it, its fork mark and its first checkpoint before the answer.
        source = data["source"]
        branch = data["id"]
        kept = min(int(float(data.get("seconds", 0)) * 48000), committed_frames(source["id"]))
        with assignment_lock:
            assignment[branch] = {"attempt": data["attempt"], "sequence": 0, "started": True, "finished": True,
                                  "cancelled": False, "seed": data.get("seed"), "committed": 0}
            if kept:
                commit_audio(branch, kept)
            fact("progress", branch, data={"event": "fork", "elapsed": 0.0, "source": source["id"]})
            checkpoint(branch, "created")
            del assignment[branch]
        options = dict(source["options"], seed=data.get("seed", source["options"].get("seed")))
        reply(number, {"options": options, "checkpoint": "compute-%s.npz" % data["attempt"], "samples": kept})
    elif media_op(number, op, data):
        pass
    elif model_op(number, op, data):
        pass
    elif benchmark_op(number, op, data):
        pass
    else:
        return False
    return True


def doubled(pcm):
    """The float samples of `pcm`, each doubled.

    Whole-array arithmetic: this worker answers one request at a time, and a
    loop over the samples of a long song took seconds on a busy machine,
    long enough for a range asked meanwhile to pass its deadline.
    """
    import numpy  # only the operations that double a mix need it

    return (numpy.frombuffer(pcm, dtype="<f4") * numpy.float32(2)).astype("<f4").tobytes()


def media_op(number, op, data):
    """Answers a media operation; False when `op` is not one."""
    if op in ("pcm", "listening_mix", "export", "cover", "cover_check", "score", "profile_options",
              "upload") and refusal(number, op):
        return True
    if op == "listening_mix":
        # The track mix doubles every sample.
        try:
            with open(os.path.join(folder_of(data["id"]), "audio.f32"), "rb") as f:
                pcm = f.read(8 * data["samples"])
        except FileNotFoundError:
            pcm = b""
        # Moved into place whole, as the worker's atomic writer does.
        target = os.path.join(folder_of(data["id"]), data["file"])
        with open(target + ".tmp", "wb") as f:
            f.write(doubled(pcm))
        os.replace(target + ".tmp", target)
        reply(number, None)
    elif op == "pcm":
        try:
            with open(os.path.join(folder_of(data["id"]), "audio.f32"), "rb") as f:
                f.seek(8 * data["start"])
                pcm = f.read(8 * (data["end"] - data["start"]))
        except FileNotFoundError:
            pcm = b""
        if data["track"]:
            pcm = doubled(pcm)
        with open(data["into"], "wb") as f:
            f.write(pcm)
        reply(number, None)
    elif op == "export":
        with open(os.path.join(folder_of(data["id"]), data["file"]), "wb") as f:
            f.write(("%s %d" % (data["format"], data["samples"])).encode())
        reply(number, None)
    elif op == "cover":
        with open(os.path.join(folder_of(data["id"]), data["file"]), "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + json.dumps([data["seed"], data["samples"]]).encode())
        reply(number, None)
    elif op == "cover_check":
        ready = bool(script.get("cover_ready", False))
        reply(number, {"folder": os.path.abspath(data["folder"]), "python": "/usr/bin/python3", "ready": ready,
                       "error": None if ready else "Missing runner"})
    elif op == "score":
        reply(number, {"abc": script.get("score_abc", "X:1\nK:C\nCDEF|"), "source": "sheetsage2",
                       "seconds": data["samples"] / 48000, "transcribe_seconds": 1.5})
    elif op == "profile_options":
        reply(number, script.get("profile_options", {"selections": []}))
    elif op == "upload":
        # The received file's bytes become its audio, as if it held raw PCM.
        folder = folder_of(data["id"])
        with open(os.path.join(folder, "upload"), "rb") as f:
            pcm = f.read()
        with open(os.path.join(folder, "audio.f32"), "wb") as f:
            f.write(pcm)
        reply(number, script.get("upload_answer", {"options": {"upload": data["name"]}, "samples": len(pcm) // 8}))
    else:
        return False
    return True


def model_op(number, op, data):
    """Answers wake and initialize as the real worker ends them: the models
    come up, a capabilities fact says so, then the reply; False for other ops."""
    if op in ("wake", "initialize") and refusal(number, op):
        return True
    if op == "wake":
        reply(number, {"accepted": True})
        send({"version": 1, "kind": "capabilities", "data": dict(script.get("info", {}), readiness="ready")})
    elif op == "initialize":
        def finish():
            time.sleep(script.get("initialize_seconds", 0))
            bits = data["weight_bits"]
            precision = script.get("precision", "BF16" if bits == 16 else "%d-bit" % bits)
            info = dict(script.get("info", {}), readiness="ready", brevix_precision=precision)
            send({"version": 1, "kind": "capabilities", "data": info})
            reply(number, info)
        threading.Thread(target=finish, daemon=True).start()
    else:
        return False
    return True


def benchmark_op(number, op, data):
    """Checks a selection (its answer is the selection, marked as checked)
    and runs a benchmark as the real worker reports one: its facts, the
    restore phase, then the result; False for other ops."""
    if op in ("profile_validate", "profile") and refusal(number, op):
        return True
    if op == "profile_validate":
        reply(number, dict(data, checked=True))
    elif op == "profile":
        threading.Thread(target=run_benchmark, args=(number, data), daemon=True).start()
    else:
        return False
    return True


def run_benchmark(number, data):
    run = data["id"]

    def publish(event, value):
        send({"version": 1, "kind": "profile", "id": run, "event": event, "data": value})

    for event, value in script.get("profile_events", []):
        publish(event, value)
    result = script.get("profile_result", {"status": "complete", "recommendations": {}})
    if script.get("profile_hold"):
        marker = os.path.join(out_folder, "profiles", run, "cancel")
        while not os.path.exists(marker):
            time.sleep(0.02)
        for event, value in script.get("profile_stop_events", []):
            publish(event, value)
        result = {"status": "stopped", "recommendations": {}}
    publish("progress", {"phase": "restore"})
    time.sleep(script.get("restore_seconds", 0))
    if "profile_error" in script:
        send({"version": 1, "request": number, "error": script["profile_error"], "error_type": "execution"})
    else:
        reply(number, result)


def main():
    global out_folder
    args = sys.argv[1:]
    out_folder = args[args.index("--out") + 1] if "--out" in args else None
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
