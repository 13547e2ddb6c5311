import io
import json
import threading

import pytest

from tunewick.host.loading import WarmupTimer, model_load, report_model_loads
from tunewick.host.logging_setup import configure


def test_successful_load_to_a_stream():
    stream = io.StringIO()
    with report_model_loads(stream, "pytorch"):
        with model_load("Audio decoder", "/models/décodeur"):
            pass
    lines = stream.getvalue().splitlines()
    assert "décodeur" in lines[0]  # non-ASCII kept
    loading, loaded = map(json.loads, lines)
    assert loading == {"event": "model_load", "name": "Audio decoder", "path": "/models/décodeur",
                       "backend": "pytorch", "status": "loading"}
    assert loaded["status"] == "loaded" and loaded["seconds"] >= 0 and "error" not in loaded


def test_failed_load_reports_and_raises():
    events = []
    with report_model_loads(events.append, "mlx"):
        with pytest.raises(RuntimeError, match="out of memory"):
            with model_load("DiT", "/models/dit"):
                raise RuntimeError("out of memory")
    assert [e["status"] for e in events] == ["loading", "failed"]
    assert events[1]["error"] == "out of memory" and events[1]["seconds"] >= 0


def test_no_events_outside_the_reporting_context():
    events = []
    with report_model_loads(events.append, "pytorch"):
        thread = threading.Thread(target=lambda: model_load("DiT", "/m").__enter__())
        thread.start()
        thread.join()
    with model_load("DiT", "/m"):
        pass
    assert events == []


def test_debug_lines_only_at_debug(capsys, monkeypatch):
    monkeypatch.setenv("TUNEWICK_LOG_LEVEL", "DEBUG")
    configure("engine")
    with model_load("DiT", "/models/dit"):
        pass
    assert "| loader | loading DiT from /models/dit" in capsys.readouterr().err
    monkeypatch.delenv("TUNEWICK_LOG_LEVEL")
    configure("engine")
    with model_load("DiT", "/models/dit"):
        pass
    assert "loading DiT" not in capsys.readouterr().err
    configure("engine", quiet=True)


def test_warmups_accumulate_per_component():
    stream = io.StringIO()
    timer = WarmupTimer(stream)
    with timer.measure("dit", True):
        pass
    with pytest.raises(ValueError):
        with timer.measure("dit", True):
            raise ValueError("bad window ü")
    with timer.measure("decoder", False):
        pass
    raw = stream.getvalue()
    assert "\\u00fc" in raw  # ASCII-escaped
    events = [json.loads(line) for line in raw.splitlines()]
    assert [(e["component"], e["status"]) for e in events] == [
        ("dit", "warming"), ("dit", "warmed"), ("dit", "warming"), ("dit", "failed")]
    first_total = events[1]["seconds"]
    assert events[0]["seconds"] == 0.0
    assert events[2]["seconds"] == first_total
    assert events[3]["seconds"] >= first_total and events[3]["error"] == "bad window ü"
