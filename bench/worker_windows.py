"""How much time the worker itself spends on each audio window of a song.

Runs a 60-second song with the tiny model processes of the worker's tests
through the worker's own pipeline and protocol writer (facts are serialised
and written to /dev/null exactly as to the service), and prints per window:

- own: the window's time outside the model processes' calls (scratch files,
  acceptance, the append to audio.f32, events and facts);
- pcm→fact: from the decoder's reply (its PCM is on disk) to the window's
  `audio` progress fact leaving the worker.

Run from the project root:  /usr/bin/python3 bench/worker_windows.py [--songs N]
"""

import argparse
import json
import statistics
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "worker"), str(ROOT / "worker" / "standins")]

from tunewick.protocol import Protocol  # noqa: E402
from tunewick.options import validate_options  # noqa: E402
from tunewick.pipeline import Pipeline  # noqa: E402
from tunewick.session import Computation, new_id  # noqa: E402

TINY = ROOT / "worker" / "tests" / "tiny"
OWN_TARGET_MS = 5.0
FACT_TARGET_MS = 2.0


class Clock:
    """Wraps the pipeline's model calls and the fact writer with time stamps."""

    def __init__(self, pipeline, protocol):
        self.windows = []
        self.calls = 0.0
        self.decoded_at = None
        self.fact_delays = []
        original_window, original_call = pipeline._render_window, pipeline.call_audio

        def render_window(song, window):
            self.calls = 0.0
            started = time.perf_counter()
            original_window(song, window)
            self.windows.append(((window.start, window.end), time.perf_counter() - started - self.calls))

        def call_audio(name, request):
            started = time.perf_counter()
            try:
                return original_call(name, request)
            finally:
                now = time.perf_counter()
                self.calls += now - started
                if name == "decoder" and not request.get("first_piece"):
                    self.decoded_at = now

        def publish(message):
            protocol.publish(message)
            data = message.get("data")
            if message.get("kind") == "progress" and isinstance(data, dict) and data.get("event") == "audio":
                if self.decoded_at is not None:
                    self.fact_delays.append(time.perf_counter() - self.decoded_at)
                    self.decoded_at = None

        pipeline._render_window = render_window
        pipeline.call_audio = call_audio
        self.publish = publish


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--songs", type=int, default=3, help="songs to run (the first warms the processes up)")
    args = parser.parse_args()
    commands = {"lm": [sys.executable, str(TINY / "lm.py"), "{}"],
                "audio": [sys.executable, str(TINY / "audio.py"), "{}"]}
    own, delays = [], []
    with tempfile.TemporaryDirectory(prefix="worker-windows-") as folder, open("/dev/null", "wb") as sink:
        library = Path(folder)
        (library / "versions").mkdir()
        pipeline = Pipeline(commands, library / "logs", quiet=True)
        protocol = Protocol(sink)
        try:
            for index in range(args.songs):
                clock = Clock(pipeline, protocol)
                options = validate_options({"caption": "benchmark song", "seed": 100 + index, "duration": 60,
                                            "abc": False})
                song = Computation(library / "versions", new_id(), new_id(), options, clock.publish)
                pipeline.run(song)
                if song.status != "complete":
                    raise SystemExit(f"song {index + 1} ended {song.status}")
                print(f"song {index + 1}:")
                for (start, end), seconds in clock.windows:
                    print(f"  window {start:>4}-{end:<4} own {seconds * 1000:6.2f} ms")
                print("  pcm→fact " + ", ".join(f"{delay * 1000:.2f} ms" for delay in clock.fact_delays))
                if index > 0 or args.songs == 1:
                    own += [seconds for _, seconds in clock.windows]
                    delays += clock.fact_delays
                # the next song measures its own windows
                del pipeline._render_window, pipeline.call_audio
        finally:
            pipeline.close()
    summary = {
        "windows": len(own),
        "own_ms_median": round(statistics.median(own) * 1000, 2),
        "own_ms_max": round(max(own) * 1000, 2),
        "pcm_to_fact_ms_median": round(statistics.median(delays) * 1000, 2),
        "pcm_to_fact_ms_max": round(max(delays) * 1000, 2),
        "targets_ms": {"own": OWN_TARGET_MS, "pcm_to_fact": FACT_TARGET_MS},
    }
    print(json.dumps(summary))


if __name__ == "__main__":
    main()
