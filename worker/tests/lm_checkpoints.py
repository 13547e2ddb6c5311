"""Tiny looped language-model checkpoints for the captured-graph runtime's tests.

`write_random` writes untrained checkpoints of random weights (every layer
active, a decay of one half at the loop boundary): what the numeric tests
compare, as the session fixture `random_models`. The taught checkpoint is the
generator's own, in the `tiny_models` folder.
"""

import os
import random
import shutil
from pathlib import Path

WORKER = Path(__file__).resolve().parents[1]
# the packed tiny checkpoints have 64-column rows
PACKED_ENV = {"TUNEWICK_NANOVLLM_CHUNK": "64"}


def write_random(folder, variants=(16, 8, 4), seed=5):
    import torch

    from tinymodels import lm as tiny

    rng = random.Random(seed)
    tokenizer = tiny.tokenizer_files(["".join(text for text, _ in tiny.song(rng)) for _ in range(60)])
    weights, loop = tiny.random_weights(tiny.vocabulary_size(tokenizer[0]), tiny.first_music_id(tokenizer[0]),
                                        seed=seed)
    names = {16: "lm", 8: "lm-int8", 4: "lm-int4"}
    for bits in variants:
        # no position table: the tests pick their own context lengths
        tiny.write_checkpoint(Path(folder) / names[bits], weights, loop, tokenizer, bits, initial_state=False)
    mask = next(entry["id"] for entry in tokenizer[0]["added_tokens"] if entry["content"] == "<|endoftext|>")
    tiny.write_drafter(Path(folder) / "drafter", weights, mask, torch.Generator().manual_seed(seed))
    return Path(folder)


def copy_checkpoint(source, target, without=()):
    """A copy of a checkpoint folder, leaving out the named relative paths."""
    shutil.copytree(source, target)
    for name in without:
        path = Path(target) / name
        if path.is_dir():
            shutil.rmtree(path)
        else:
            path.unlink()
    return Path(target)


def process_env(**extra):
    env = {key: value for key, value in os.environ.items() if not key.startswith("TUNEWICK_")}
    env["PYTHONPATH"] = f"{WORKER}{os.pathsep}{WORKER / 'standins'}"
    env.update(extra)
    return env


def record_calls(monkeypatch, module, name):
    """The keyword arguments of every call of `module.name` for the rest of the test, which still runs."""
    calls = []
    real = getattr(module, name)

    def spy(*args, **kwargs):
        calls.append(kwargs)
        return real(*args, **kwargs)

    monkeypatch.setattr(module, name, spy)
    return calls
