"""`python -m tunewick.profile`: the measurement process of one benchmark run.

The model worker starts it after closing its own models, with the cancel
marker of the run (`--cancel <run folder>/cancel`), the launch options it
was given and, for a custom run, the validated selection. Standard output
carries the measurement events and nothing else: ordinary printing and
every library's output go to standard error, the service log. The last
event is `result`; the exit status is 0 after it, and anything else means
the run failed.
"""

import argparse
import json
import os
import sys
import tempfile
from pathlib import Path

from .. import backend
from ..host import encoding, logging_setup
from . import device, suite
from .memory import MemoryProbe
from .runner import Benchmark, Cancellation, Events, remove_scratch

DESCRIPTION = "Private measurement process, supervised by the resident model executor."


def _marker(text):
    path = Path(text).absolute()
    if not path.parent.is_dir():
        raise argparse.ArgumentTypeError(f"the run folder {path.parent} does not exist")
    return path


def _selection(text):
    try:
        value = json.loads(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(f"not JSON: {error}") from None
    if not isinstance(value, dict):
        raise argparse.ArgumentTypeError("Expected profile selection")
    return value


def parse_args(argv):
    parser = argparse.ArgumentParser(prog="python -m tunewick.profile", description=DESCRIPTION)
    backend.add_model_arguments(parser)
    parser.add_argument("--cancel", required=True, type=_marker, help="cancel marker of this run")
    parser.add_argument("--commands", help='JSON file {"lm": [argv...], "audio": [argv...]} of model processes')
    parser.add_argument("--full", action="store_true", help="measure every row of the matrix")
    parser.add_argument("--selection", type=_selection, help="a validated selection: a custom run")
    return parser.parse_args(argv)


def reserve_stdout():
    """The events' own copy of standard output; descriptor 1 then points at standard error."""
    sys.stdout.flush()
    stream = os.fdopen(os.dup(1), "w", encoding="utf-8", newline="\n")
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    return stream


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    encoding.utf8_streams()
    events = Events(reserve_stdout())
    logging_setup.configure("profile")
    scratch = Path(tempfile.mkdtemp(prefix="measure-", dir=args.cancel.parent))
    cancellation = Cancellation(args.cancel)
    cancellation.start()
    try:
        default = suite.load_suite()
        benchmark = Benchmark(args, events, cancellation, scratch, default, MemoryProbe, device.detect)
        status, picks = benchmark.run(args.selection, args.full)
        events.send("result", {"status": status, "recommendations": picks})
    finally:
        cancellation.close()
        remove_scratch(scratch)
    return 0


if __name__ == "__main__":
    sys.exit(main())
