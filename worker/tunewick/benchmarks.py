"""Benchmark runs of the worker, in a measurement process of their own.

`profile` frees the resident models, runs `python -m tunewick.profile` with
the launch options the service gave explicitly, passes its lines on as
`profile` facts and restores the models afterwards, also when the run
failed. The catalogue of benchmark choices (`profile_options`,
`profile_validate`) is the benchmark runner's.
"""

import json
import subprocess
import sys
from pathlib import Path

from . import optional
from .host import encoding
from .host.logging_setup import get_logger
from .models import width
from .paths import checked_name
from .protocol import fields

log = get_logger("engine")

# Launch options a benchmark process gets when the service gave them.
PROFILE_OPTIONS = ("models", "target", "drafter", "dit", "decoder", "backend", "audio_device", "ar_python",
                   "audio_python", "kv_cache_memory_bytes", "gpu_memory_utilization", "commands")
# The measurement process runs isolated, like every Python child: no user
# site, no PYTHONPATH and no working folder on its path. What it runs is the
# package this worker runs, put first on its path by this line, whether it
# is installed in the environment or lies in a checkout.
MEASURE = ("import runpy, sys; sys.path.insert(0, sys.argv.pop(1)); "
           "runpy.run_module('tunewick.profile', run_name='__main__', alter_sys=True)")
PACKAGE_ROOT = Path(__file__).resolve().parents[1]
BENCHMARK_FAILED = "Benchmark process exited before finishing; check the service log"
RESTORE_FAILED = "Could not restore the resident models; check the service log"


def _selection():
    return optional.part("profile.selection", "The benchmark runner")


class Benchmarks:
    def __init__(self, executor):
        self.executor = executor
        # cancel marker of a running benchmark, else None
        self.cancel = None

    def profile_options(self, data):
        return _selection().catalog(self.executor.launch_args)

    def profile_validate(self, data):
        selection = _selection()
        return selection.validate(data, selection.catalog(self.executor.launch_args))

    def _command(self, marker, data):
        executor = self.executor
        command = [sys.executable, "-I", "-c", MEASURE, str(PACKAGE_ROOT), "--cancel", str(marker)]
        if data.get("selection") is not None:
            command += ["--selection", json.dumps(data["selection"], ensure_ascii=False)]
        if data.get("full"):
            command.append("--full")
        for name in PROFILE_OPTIONS:
            value = getattr(executor.launch_args, name, None)
            if name in executor.explicit and value is not None:
                command += ["--" + name.replace("_", "-"), str(value)]
        return command

    def profile(self, data):
        executor = self.executor
        data = fields(data)
        run = checked_name(data["id"], "benchmark run ID")
        if data.get("selection") is not None:
            # refused before the models are lent: a selector becomes the run's visibility variable
            _selection().checked_selector(data["selection"])
        thread = executor.thread
        if thread is not None:
            thread.join()
        folder = executor.out / "profiles" / run
        folder.mkdir(parents=True, exist_ok=True)
        marker = folder / "cancel"
        self.cancel = marker
        was_ready = executor.readiness() == "ready"
        previous = executor.document()
        if executor.pipeline is not None:
            executor.pipeline.close()
            executor.pipeline = None
        result = None
        try:
            command = self._command(marker, data)
            log.info("benchmark {} starts", run)
            process = subprocess.Popen(command, stdout=subprocess.PIPE, text=True, encoding="utf-8",
                                       errors="backslashreplace", env=encoding.child_environment())
            with process.stdout:
                for line in process.stdout:
                    try:
                        message = json.loads(line)
                    except ValueError:
                        log.info("benchmark: {}", line.rstrip())
                        continue
                    if not isinstance(message, dict):
                        continue
                    if message.get("event") == "result":
                        result = message.get("data")
                    else:
                        executor.publish({"version": 1, "kind": "profile", "id": run, "event": message.get("event"),
                                          "data": message.get("data")})
            status = process.wait()
            if status != 0 or result is None:
                log.error("benchmark {} ended with status {}", run, status)
                raise RuntimeError(BENCHMARK_FAILED)
        finally:
            self.cancel = None
            if was_ready and not executor.shutting_down.is_set():
                self._restore(run, previous)
        if was_ready and executor.readiness() != "ready":
            if not isinstance(result, dict):
                result = {"result": result}
            result["restore_error"] = RESTORE_FAILED
        return result

    def _restore(self, run, previous):
        executor = self.executor
        executor.publish({"version": 1, "kind": "profile", "id": run, "event": "progress",
                          "data": {"phase": "restore"}})
        if previous.get("lm_backend") == "mlx":
            bits = width(previous.get("brevix_precision"))
            if bits is not None:
                executor.args.bits = bits
        executor.set(readiness="warming")
        executor.restart_clock()
        executor.models.bootstrap()
