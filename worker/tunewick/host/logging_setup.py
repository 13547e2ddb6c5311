"""One log format for every worker process.

Lines read "time | level | component | message"; the time of day carries
milliseconds on standard error and the full date in log files. Standard output
is never a sink: it carries protocol lines only.
"""

import os
import sys
from pathlib import Path

from loguru import logger

TERMINAL_FORMAT = (
    "<green>{time:HH:mm:ss.SSS}</green> | <level>{level: <7}</level> | "
    "<cyan>{extra[component]}</cyan> | <level>{message}</level>"
)
FILE_FORMAT = "{time:YYYY-MM-DD HH:mm:ss.SSS} | {level: <7} | {extra[component]} | {message}"
DEFAULT_LEVEL = "INFO"

# A process that never configures logging must print nothing, so the
# library's own standard-error sink goes at import.
logger.remove()


def _level(level):
    name = level or os.environ.get("TUNEWICK_LOG_LEVEL") or DEFAULT_LEVEL
    name = name.strip().upper()
    try:
        logger.level(name)
    except ValueError:
        # A mistyped variable must not keep the worker from starting.
        return DEFAULT_LEVEL, name
    return name, None


def configure(component, level=None, logfile=None, quiet=False):
    """Route every record to standard error (unless quiet) and to logfile.

    Records logged without a component get this one. quiet serves a model
    process whose parent already copies its standard error.
    """
    logger.remove()
    logger.configure(extra={"component": component})
    name, unknown = _level(level)
    if not quiet:
        logger.add(
            sys.stderr,
            format=TERMINAL_FORMAT,
            level=name,
            colorize=_is_terminal(sys.stderr),
            backtrace=False,
            diagnose=False,
        )
    if logfile is not None:
        path = Path(logfile)
        path.parent.mkdir(parents=True, exist_ok=True)
        logger.add(
            str(path),
            format=FILE_FORMAT,
            level=name,
            colorize=False,
            encoding="utf-8",
            enqueue=False,
            backtrace=False,
            diagnose=False,
        )
    if unknown is not None:
        logger.warning("Unknown log level {}; using {}", unknown, DEFAULT_LEVEL)
    return logger


def get_logger(component):
    return logger.bind(component=component)


def _is_terminal(stream):
    try:
        return stream.isatty()
    except (AttributeError, ValueError, OSError):
        return False
