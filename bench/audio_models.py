"""Time of the tiny DiT and decoder on this CPU, and the worker's own time per window beside them.

Writes the tiny model folders with the project's generator (as a program),
then prints:

- dit: seconds per 768-frame DiT window with the songs' default sampler
  (midpoint, 16 steps: 32 network calls), loaded as the audio process loads it;
- decoder: seconds per 128-frame decoder chunk;
- own: per window of a song run through the worker's pipeline and protocol
  writer with the real PyTorch audio process (and the tiny scripted language
  model), the window's time outside the audio process's calls. The target
  is 2% of the 1.35 s a GPU spends on a 768-frame window: 27 ms.

Every process runs the framework on OMP_NUM_THREADS threads (default 1: the
tiny networks gain nothing from more, and a busy machine makes more much
slower).

Run from the project root:  /usr/bin/python3 bench/audio_models.py [--windows N] [--songs N]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
WORKER = ROOT / "worker"
sys.path[:0] = [str(WORKER), str(WORKER / "standins"), str(ROOT / "bench")]
# the model processes find the package and the stand-ins as this process does
os.environ["PYTHONPATH"] = os.pathsep.join([str(WORKER), str(WORKER / "standins")])
os.environ.setdefault("OMP_NUM_THREADS", "1")

from worker_windows import Clock  # noqa: E402

from tunewick.options import validate_options  # noqa: E402
from tunewick.pipeline import Pipeline  # noqa: E402
from tunewick.protocol import Protocol  # noqa: E402
from tunewick.session import Computation, new_id  # noqa: E402
from tunewick.timeline import WINDOW_FRAMES  # noqa: E402

TINY_LM = WORKER / "tests" / "tiny" / "lm.py"
OWN_TARGET_MS = 27.0
CONDITION = {"caption": "benchmark song", "lyrics": "", "duration_seconds": 40}


def models_folder(folder):
    subprocess.run([sys.executable, "-m", "tinymodels", "--models", str(folder)], check=True,
                   stdout=subprocess.DEVNULL)
    return folder


def model_times(models, windows):
    import numpy as np
    import torch

    from tunewick.backend.pytorch.decoder import TunewickBrevixAudioDecoder
    from tunewick.backend.pytorch.dit_runner import TunewickBrevixDiT

    dit = TunewickBrevixDiT(models / "dit", "cpu")
    decoder = TunewickBrevixAudioDecoder(models / "decoder", "cpu")
    tokens = [int(code) for code in np.random.default_rng(0).integers(0, 32768, WINDOW_FRAMES)]
    dit.prepare_condition(CONDITION)
    dit_seconds, chunk_seconds = [], []
    with torch.no_grad():
        for index in range(windows):
            started = time.perf_counter()
            latent, _ = dit.generate(tokens, CONDITION, torch.zeros(0, 128), seed=index)
            dit_seconds.append(time.perf_counter() - started)
            for start in range(0, 4 * 128, 128):
                started = time.perf_counter()
                decoder.decode(latent[start:start + 128])
                chunk_seconds.append(time.perf_counter() - started)
    return dit_seconds, chunk_seconds


def own_times(models, songs, library):
    (library / "versions").mkdir()
    commands = {"lm": [sys.executable, str(TINY_LM), "{}"],
                "audio": [sys.executable, "-m", "tunewick.backend.pytorch.worker", "--dit", str(models / "dit"),
                          "--decoder", str(models / "decoder")]}
    own = []
    with open(os.devnull, "wb") as sink:
        pipeline = Pipeline(commands, library / "logs", quiet=True)
        protocol = Protocol(sink)
        try:
            for index in range(songs):
                clock = Clock(pipeline, protocol)
                options = validate_options({"caption": "benchmark song", "seed": 100 + index, "duration": 40,
                                            "abc": False, "fixed_window": True})
                song = Computation(library / "versions", new_id(), new_id(), options, clock.publish)
                pipeline.run(song)
                if song.status != "complete":
                    errors = [event.get("message") for event in song.events if event.get("event") == "error"]
                    raise SystemExit(f"song {index + 1} ended {song.status}: {errors[-1] if errors else ''}")
                for (start, end), seconds in clock.windows:
                    print(f"  song {index + 1} window {start:>4}-{end:<4} own {seconds * 1000:6.2f} ms", flush=True)
                # the first song also starts the processes up
                if index > 0 or songs == 1:
                    own += [seconds for _, seconds in clock.windows]
                del pipeline._render_window, pipeline.call_audio
        finally:
            pipeline.close()
    return own


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--windows", type=int, default=2, help="DiT windows to time")
    parser.add_argument("--songs", type=int, default=2, help="40-second songs to run (the first warms up)")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="audio-models-") as folder:
        models = models_folder(Path(folder) / "models")
        dit, chunks = model_times(models, args.windows)
        print(f"dit: {statistics.median(dit):.2f} s per {WINDOW_FRAMES}-frame window (32 network calls)", flush=True)
        print(f"decoder: {statistics.median(chunks) * 1000:.0f} ms per 128-frame chunk", flush=True)
        library = Path(folder) / "library"
        library.mkdir()
        own = own_times(models, args.songs, library)
    summary = {
        "dit_seconds_per_window": round(statistics.median(dit), 3),
        "decoder_ms_per_chunk": round(statistics.median(chunks) * 1000, 1),
        "own_ms_median": round(statistics.median(own) * 1000, 2),
        "own_ms_max": round(max(own) * 1000, 2),
        "own_target_ms": OWN_TARGET_MS,
        "own_within_target": max(own) * 1000 < OWN_TARGET_MS,
        "threads": int(os.environ["OMP_NUM_THREADS"]),
    }
    print(json.dumps(summary))


if __name__ == "__main__":
    main()
