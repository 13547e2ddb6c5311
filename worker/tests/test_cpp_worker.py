"""The native audio process, run as the program it is, over scripted `tunewick-audio` and `tunewick-lm`."""

import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from cpp_fakes import write_program
from tunewick.backend.cpp import engine
from tunewick.backend.cpp.worker import Audio
from tunewick.solver import evaluations

WORKER = Path(__file__).resolve().parents[1]
LIMIT = 60

AUDIO = """
import os
import numpy as np
from cpp_fakes import log_line
LOG = {log!r}
log_line(LOG, "argv " + " ".join(sys.argv[1:]))
print({ready!r}, flush=True)
for line in sys.stdin:
    log_line(LOG, line)
    words = line.split()
    if words[0] == "condition":
        lengths = [len(np.load(name)) for name in words[1:3]]
        log_line(LOG, "lengths " + " ".join(map(str, lengths)))
        print({condition!r}, flush=True)
    elif words[0] == "dit":
        tokens = np.load(words[1])
        assert tokens.dtype == np.int32 and np.load(words[4]).dtype == np.float32
        np.save(words[5], np.full((len(tokens), 128), 0.25, dtype=np.float32))
        answer = {dit!r}
        print(answer if words[6] != "4" else "ok 1 2 3 4", flush=True)
    elif words[0] == "decode":
        latent = np.load(words[1])
        frames = len(latent) * 1920 // (2 if words[4] == "1" else 1)
        np.save(words[2], np.arange(frames * 2, dtype=np.float32).reshape(frames, 2))
        print("ok", flush=True)
"""

LM = """
from cpp_fakes import serve_lm
serve_lm("ready vocabulary")
"""


def programs(folder, log, ready="ready Vulkan0 midpoint", condition="ok 0.125 1 0",
             dit="ok 12 12 0.5 1.5 1"):
    write_program(folder, "tunewick-audio", AUDIO.format(log=str(log), ready=ready, condition=condition, dit=dit))
    write_program(folder, "tunewick-lm", LM)


class Process:
    """`python -m tunewick.backend.cpp.worker` with the scripted programs."""

    def __init__(self, tmp_path, *extra):
        env = dict(os.environ, PYTHONPATH=f"{WORKER}{os.pathsep}{WORKER / 'standins'}",
                   TUNEWICK_CPP_DIR=str(tmp_path / "programs"), TMPDIR=str(tmp_path / "scratch"))
        (tmp_path / "scratch").mkdir(exist_ok=True)
        self.scratch = tmp_path / "scratch"
        self.process = subprocess.Popen(
            [sys.executable, "-m", "tunewick.backend.cpp.worker", "--dit", "dit.gguf", "--decoder", "decoder.gguf",
             "--lm", "lm.gguf", *extra], cwd=tmp_path, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL, text=True)
        self.events = []

    def message(self):
        """The next line that is no load or warm-up report."""
        while True:
            line = self.process.stdout.readline()
            assert line, "the audio process ended"
            message = json.loads(line)
            if message.get("event") in ("model_load", "model_warmup"):
                self.events.append(message)
                continue
            return message

    def ask(self, request):
        self.process.stdin.write(json.dumps(request) + "\n")
        self.process.stdin.flush()
        return self.message()

    def close(self):
        self.process.stdin.close()
        return self.process.wait(LIMIT)


@pytest.fixture
def process(tmp_path):
    started = []

    def start(*extra, **script):
        programs(tmp_path / "programs", tmp_path / "commands", **script)
        running = Process(tmp_path, *extra)
        started.append(running)
        return running

    yield start
    for running in started:
        if running.process.poll() is None:
            running.process.kill()
            running.process.wait()


def commands(tmp_path):
    return (tmp_path / "commands").read_text().splitlines()


CONDITION = {"caption": "a song", "lyrics": "la la", "duration_seconds": 10.0, "bpm": 90,
             "timesignature": "4", "keyscale": "C major", "vocal_language": "en", "caption_source": "cot"}


def test_start_up_reports_the_loads_and_the_programs_device(process, tmp_path):
    audio = process()
    assert audio.message() == {"ready": "audio", "backend": "cpp", "device": "Vulkan0"}
    loads = [(event["name"], event["status"], event["backend"]) for event in audio.events]
    assert loads == [("DiT + audio decoder (combined)", "loading", "cpp"),
                     ("DiT + audio decoder (combined)", "loaded", "cpp"),
                     ("Audio text tokenizer", "loading", "cpp"), ("Audio text tokenizer", "loaded", "cpp")]
    assert audio.events[0]["path"] == f"{tmp_path / 'dit.gguf'}; {tmp_path / 'decoder.gguf'}"
    assert commands(tmp_path)[0] == f"argv --dit {tmp_path / 'dit.gguf'} --decoder {tmp_path / 'decoder.gguf'}"
    assert audio.close() == 0
    # both programs ended with the process, and its working folder is gone
    assert list(audio.scratch.iterdir()) == []


def test_the_condition_texts_are_cut_to_their_limits(process, tmp_path):
    audio = process()
    audio.message()
    condition = dict(CONDITION, caption="x" * 700, lyrics="y" * 3000)
    reply = audio.ask({"prepare_condition": condition})
    result = reply["result"]
    assert result["seconds"] == 0.125 and result["cache_hits"] == {"prompt": True, "lyric": False}
    assert isinstance(result["finished_at"], float)
    assert "lengths 512 2048" in commands(tmp_path)
    short = audio.ask({"prepare_condition": dict(CONDITION)})
    assert "result" in short and commands(tmp_path)[-1] != "lengths 512 2048"


def window(tmp_path, sampler, seed=7):
    reference = tmp_path / "reference.npy"
    np.save(reference, np.zeros((4, 128), dtype=np.float32))
    return {"music_tokens": list(range(12)), "condition": CONDITION, "reference": str(reference),
            "out": str(tmp_path / "latent.npy"), "seed": seed, "redo": 2, "steps": 8, "cfg_scale": 1.0,
            "sampler": sampler, "full_context": False}


def test_a_program_without_midpoint_fails_only_the_midpoint_request(process, tmp_path):
    audio = process(ready="ready CPU")
    audio.message()
    assert audio.ask(window(tmp_path, "midpoint")) == {"error": "Rebuild tunewick-audio for midpoint support"}
    reply = audio.ask(window(tmp_path, "ab3"))["result"]
    assert reply == {"frames": 12, "model_frames": 12, "steps": 8, "nfe": evaluations("ab3", 8), "sampler": "ab3",
                     "condition_cache_hit": True, "condition_seconds": 0.5, "seconds": 1.5, "gdn_backend": "ggml",
                     "guidance": "none", "cfg_scale": 1.0, "backend": "cpp"}
    assert commands(tmp_path)[-1] == "dit music_tokens.npy prompt.npy lyric.npy reference.npy latent.npy 7 2 8 ab3 0"
    # the latent comes back as the program wrote it
    assert np.array_equal(np.load(tmp_path / "latent.npy"), np.full((12, 128), 0.25, dtype=np.float32))


@pytest.mark.parametrize("script, request_of, message", [
    ({}, lambda tmp_path: window(tmp_path, "midpoint", seed=4), "The C++ program failed on: dit"),
    ({"dit": "error no model"}, lambda tmp_path: window(tmp_path, "midpoint"), "The C++ program failed on: dit"),
    ({"condition": "error x"}, lambda tmp_path: {"prepare_condition": CONDITION},
     "The C++ program failed on: condition"),
    ({"condition": "ok 0.1 1"}, lambda tmp_path: {"prepare_condition": CONDITION},
     "The C++ program failed on: condition"),
], ids=["four-dit-words", "dit-error", "condition-error", "two-condition-words"])
def test_answers_that_fail_the_request(process, tmp_path, script, request_of, message):
    audio = process(**script)
    audio.message()
    assert audio.ask(request_of(tmp_path)) == {"error": message}
    # the next request is served
    assert "result" in audio.ask({"latent": str(write_latent(tmp_path)), "out": str(tmp_path / "pcm.npy")})


def write_latent(tmp_path):
    path = tmp_path / "decode-in.npy"
    np.save(path, np.ones((3, 128), dtype=np.float32))
    return path


@pytest.mark.parametrize("first_piece, flag, samples", [(True, "1", 3 * 960), (False, "0", 3 * 1920)],
                         ids=["first-piece", "whole"])
def test_decoding_passes_the_audio_on_unchanged(process, tmp_path, first_piece, flag, samples):
    audio = process()
    audio.message()
    out = tmp_path / "pcm.npy"
    reply = audio.ask({"latent": str(write_latent(tmp_path)), "out": str(out), "pcm_start": 1920,
                       "first_piece": first_piece})["result"]
    assert (reply["samples"], reply["pcm_start"], reply["codec_tail"], reply["backend"]) == (samples, 1920, 0, "cpp")
    assert commands(tmp_path)[-1] == f"decode decode.npy pcm.npy 1920 {flag}"
    assert np.array_equal(np.load(out), np.arange(samples * 2, dtype=np.float32).reshape(samples, 2))


def test_the_program_must_acknowledge_the_expected_refiner(process, tmp_path):
    audio = process("--expected-refiner", "f00d", ready="ready CPU midpoint beef")
    assert audio.message() == {"error": "The C++ audio binary needs an update for this refiner DiT"}
    assert audio.process.wait(LIMIT) == 1
    assert list(audio.scratch.iterdir()) == []
    assert [(event["name"], event["status"]) for event in audio.events] == [
        ("DiT + audio decoder (combined)", "loading"), ("DiT + audio decoder (combined)", "failed")]


def test_an_acknowledged_refiner_and_a_chosen_device(process, tmp_path):
    audio = process("--expected-refiner", "f00d", "--device", "CUDA1", ready="ready CUDA1 midpoint f00d")
    assert audio.message() == {"ready": "audio", "backend": "cpp", "device": "CUDA1"}
    assert commands(tmp_path)[0].endswith("--expected-refiner f00d --device CUDA1")
    assert audio.close() == 0


def test_a_window_decodes_to_exactly_one_piece(tmp_path, monkeypatch):
    programs(tmp_path / "programs", tmp_path / "commands")
    monkeypatch.setenv(engine.FOLDER_ENV, str(tmp_path / "programs"))
    program = engine.Program(["tunewick-audio"], cwd=tmp_path)
    try:
        pieces = list(Audio(program, None, tmp_path).iter_pcm(np.ones((2, 128), dtype=np.float32), 0))
        assert len(pieces) == 1 and pieces[0].shape == (1920, 2)
        assert [line for line in commands(tmp_path) if line.startswith("decode")] == ["decode decode.npy pcm.npy 0 1"]
    finally:
        program.close()
