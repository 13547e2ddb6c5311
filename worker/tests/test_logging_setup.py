"""Log lines as another process sees them: run a real worker process."""

import os
import re
import subprocess
import sys

import pytest

from tunewick.host import logging_setup

LINE = re.compile(r"^(\d\d:\d\d:\d\d\.\d{3}) \| (.{7}) \| ([^|]+) \| (.*)$")
FILE_LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \| (.{7}) \| ([^|]+) \| (.*)$")


def run(worker_root, code, **env):
    environment = {k: v for k, v in os.environ.items() if k != "TUNEWICK_LOG_LEVEL"}
    environment.update(env)
    environment["PYTHONPATH"] = str(worker_root)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=environment, timeout=60, check=True)
    return done.stdout, done.stderr.splitlines()


SCRIPT = """
from tunewick.host.logging_setup import configure, get_logger
log = configure("engine", logfile={logfile!r})
log.debug("hidden unless debug")
log.info("service said héllo")
get_logger("loader").warning("bound to its module")
log.error("broken | pipe")
"""


def test_terminal_and_file_formats(worker_root, tmp_path):
    logfile = tmp_path / "logs" / "lm.log"
    stdout, lines = run(worker_root, SCRIPT.format(logfile=str(logfile)))
    assert stdout == ""  # standard output carries protocol lines only
    parsed = [LINE.match(line).groups()[1:] for line in lines]
    assert parsed == [
        ("INFO   ", "engine", "service said héllo"),
        ("WARNING", "loader", "bound to its module"),
        ("ERROR  ", "engine", "broken | pipe"),
    ]
    assert "\x1b[" not in "".join(lines)  # no colour when standard error is a pipe
    in_file = [FILE_LINE.match(line).groups() for line in logfile.read_text(encoding="utf-8").splitlines()]
    assert in_file == parsed


@pytest.mark.parametrize("level, shown", [
    ("DEBUG", ["hidden unless debug", "service said héllo", "bound to its module", "broken | pipe"]),
    ("error", ["broken | pipe"]),
], ids=["debug", "lower-case-error"])
def test_level_from_the_environment(worker_root, tmp_path, level, shown):
    _, lines = run(worker_root, SCRIPT.format(logfile=str(tmp_path / "x.log")), TUNEWICK_LOG_LEVEL=level)
    assert [LINE.match(line).group(4) for line in lines] == shown


def test_unknown_level_falls_back_to_info(worker_root, tmp_path):
    _, lines = run(worker_root, SCRIPT.format(logfile=str(tmp_path / "x.log")), TUNEWICK_LOG_LEVEL="LOUD")
    messages = [LINE.match(line).group(4) for line in lines]
    assert messages[0] == "Unknown log level LOUD; using INFO"
    assert "hidden unless debug" not in messages


def test_unconfigured_process_prints_nothing(worker_root):
    stdout, lines = run(worker_root, (
        "from tunewick.host import loading, logging_setup\n"
        "from loguru import logger\n"
        "logger.error('nobody asked')\n"
        "with loading.model_load('DiT', '/m'):\n    pass\n"))
    assert stdout == "" and lines == []


def test_quiet_keeps_only_the_file(worker_root, tmp_path):
    logfile = tmp_path / "audio.log"
    code = f"from tunewick.host.logging_setup import configure\nconfigure('audio/pytorch', logfile={str(logfile)!r}, quiet=True).info('x')"
    _, lines = run(worker_root, code)
    assert lines == []
    assert FILE_LINE.match(logfile.read_text()).groups() == ("INFO   ", "audio/pytorch", "x")


def test_terminal_format_colours():
    assert logging_setup.TERMINAL_FORMAT == (
        "<green>{time:HH:mm:ss.SSS}</green> | <level>{level: <7}</level> | "
        "<cyan>{extra[component]}</cyan> | <level>{message}</level>")
