"""The handle on one model process, against small real child processes."""

import signal
import sys
import time

import pytest

from tunewick.process import Worker


def _child(code):
    return [sys.executable, "-c", "import json, sys\n" + code]


def test_reads_skip_library_noise_and_hand_load_reports_on(tmp_path):
    loads = []
    code = (
        "print('loading some library', flush=True)\n"
        "print(json.dumps({'event': 'model_load', 'name': 'DiT', 'path': '/m', 'status': 'loading'}), flush=True)\n"
        "print(json.dumps([1, 2]), flush=True)\n"
        "print(json.dumps({'ready': 'audio', 'backend': 'tiny'}), flush=True)\n"
        "for line in sys.stdin:\n"
        "    print(json.dumps({'result': json.loads(line)['x'] * 2}), flush=True)\n"
    )
    worker = Worker(_child(code), tmp_path / "audio.log", loads.append, name="audio")
    try:
        assert worker.call({"x": 21}) == 42
        assert worker.ready == {"ready": "audio", "backend": "tiny"}
        assert [load["name"] for load in loads] == ["DiT"]
    finally:
        worker.close()
    assert "loading some library" in (tmp_path / "audio.log").read_text()


@pytest.mark.parametrize("code, message", [
    ("print(json.dumps({'event': 'error', 'message': 'no weights'}), flush=True)",
     "worker startup failed: no weights"),
    ("sys.exit(3)", "model worker exited: 3 (see {log}); the next song starts it again"),
    ("print(json.dumps({'ready': 'audio'}), flush=True)\nsys.stdin.readline()\n"
     "print(json.dumps({'error': 'bad request'}), flush=True)\nsys.stdin.readline()",
     "bad request"),
], ids=["error-before-ready", "exit-status", "error-reply"])
def test_failures_carry_the_process_text(tmp_path, code, message):
    log = tmp_path / "lm.log"
    worker = Worker(_child(code), log, name="lm")
    try:
        with pytest.raises(RuntimeError) as raised:
            worker.call({"x": 1})
        assert str(raised.value) == message.format(log=log)
    finally:
        worker.close()


def test_diagnostics_are_copied_into_the_log_when_not_quiet(tmp_path, capfd):
    code = "sys.stderr.write('warming B\u266d major\\n'); sys.stderr.flush()\nprint(json.dumps({'ready': 1}), flush=True)"
    worker = Worker(_child(code), tmp_path / "lm.log", quiet=False, name="lm")
    worker.wait_ready()
    worker.close()
    assert "warming B\u266d major" in (tmp_path / "lm.log").read_text(encoding="utf-8")
    assert "warming B\u266d major" in capfd.readouterr().err


READY = "print(json.dumps({'ready': 'audio'}), flush=True)\n"


@pytest.mark.parametrize("code, status", [
    (READY + "sys.stdin.read()", 0),
    (READY + "import time\nwhile True: time.sleep(1)", -signal.SIGTERM),
    (READY + "import signal, time\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\nwhile True: time.sleep(1)",
     -signal.SIGKILL),
], ids=["ends-with-its-input", "ignores-its-input", "ignores-sigterm"])
def test_close_ends_a_process_that_does_not_leave_on_its_own(tmp_path, code, status):
    worker = Worker(_child(code), tmp_path / "lm.log", name="lm")
    worker.wait_ready()
    started = time.monotonic()
    worker.close(wait=0.3)
    assert worker.process.returncode == status
    assert time.monotonic() - started < 4  # its own waits, not the default's 5 s each
