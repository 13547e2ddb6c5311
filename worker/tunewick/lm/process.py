"""The resident language-model process: one runtime on standard streams.

`serve(load, checkpoint, backend, apc)` loads a runtime (an `LMStages`
subclass), writes its ready line, then runs one job or group per input line
and writes their events as JSON lines on standard output. Control lines
(pause, resume, cancel) are read on their own thread and take effect at once,
while a job runs. The worker's pipeline is the other end of this exchange.
"""

import json
import queue
import sys
import threading

from ..host import logging_setup

log = logging_setup.logger

LOAD_NAME = "Language model (including optional drafter)"


class _ProtocolStream:
    """The real standard output; one whole line per write, under one lock."""

    def __init__(self, stream):
        self.stream = stream
        self.lock = threading.Lock()

    def write(self, text):
        with self.lock:
            self.stream.write(text)
            self.stream.flush()

    def flush(self):
        pass

    def event(self, kind, **fields):
        message = {"event": kind}
        message.update(fields)
        self.write(json.dumps(message, ensure_ascii=False, separators=(",", ":")) + "\n")


_END = object()


def _read_input(stream, controls, jobs, protocol):
    for line in stream:
        line = line.strip()
        if not line:
            continue
        try:
            message = json.loads(line)
        except ValueError as error:
            log.error("ignored an input line that is not JSON: {}", error)
            continue
        if not isinstance(message, dict):
            log.error("ignored an input line that is not an object")
            continue
        if "control" in message:
            kind = message["control"]
            if kind == "pause":
                controls.pause()
            elif kind == "resume":
                controls.resume()
            elif kind == "cancel":
                controls.cancel(message.get("job_id"))
            else:
                protocol.event("error", message=f"Unknown control message: {kind}")
            continue
        jobs.put(message)
    jobs.put(_END)


def serve(load, checkpoint, backend, apc=False):
    """Run one resident language-model process until its input ends."""
    from ..host import encoding, loading, triton_debug

    encoding.utf8_streams()
    protocol = _ProtocolStream(sys.stdout)
    # Whatever a library prints lands in the log, never in the protocol.
    sys.stdout = sys.stderr
    logging_setup.configure(f"lm/{backend}")
    triton_debug.install()
    try:
        with loading.report_model_loads(protocol, backend):
            if backend == "mlx":
                runtime = load()
            else:
                with loading.model_load(LOAD_NAME, checkpoint):
                    runtime = load()
    except Exception as error:
        protocol.event("error", message=str(error))
        return 1
    protocol.event("ready", worker="lm", apc=apc, backend=backend, weight_precision=runtime.weight_precision,
                   loop_depth=runtime.loop_depth or 2, max_batch=runtime.max_batch)
    jobs = queue.Queue()
    reader = threading.Thread(target=_read_input, args=(sys.stdin, runtime.controls, jobs, protocol),
                              name="lm-input", daemon=True)
    reader.start()
    warmup = loading.WarmupTimer(protocol)
    while True:
        job = jobs.get()
        if job is _END:
            break
        if "group" in job:
            try:
                runtime.run_group(job["group"], protocol.event)
            except Exception as error:
                protocol.event("error", message=str(error))
            protocol.event("group_end")
            continue
        try:
            with warmup.measure("lm", bool(job.get("_warmup"))):
                result = runtime.run(job, protocol.event)
        except Exception as error:
            log.error("job failed: {}", error)
            protocol.event("error", message=str(error))
        else:
            protocol.event("result", **result)
    runtime.close()
    return 0
