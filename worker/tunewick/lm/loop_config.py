"""Configuration of the looped language model: depth, injection, position table and draft view."""

import json
import math
import os
import shutil
import tempfile
from pathlib import Path

CORE_LAYERS = 16
LAYERS_PER_DEPTH = 8
INITIAL_STATE_SEED = 42


def loop_depth():
    """How many times the looped model's core layers are visited."""
    value = os.environ.get("TUNEWICK_LOOP_DEPTH", "2")
    if value not in ("1", "2", "3"):
        raise ValueError("TUNEWICK_LOOP_DEPTH must be 1, 2 or 3")
    return int(value)


def logical_layers(depth):
    return CORE_LAYERS + LAYERS_PER_DEPTH * depth


def initial_state_table(context, width):
    """The loop's position table when the checkpoint carries none: [context, width] float32.

    Standard normal values drawn by PyTorch's CPU generator seeded with 42,
    divided by the square root of the width. Every runtime of the looped
    model builds its table here, so a position starts from the same state
    whichever runtime decodes it.
    """
    import torch

    generator = torch.Generator(device="cpu").manual_seed(INITIAL_STATE_SEED)
    table = torch.randn(context, width, generator=generator, dtype=torch.float32)
    return table / math.sqrt(width)


def _config(folder):
    path = Path(folder) / "config.json"
    if not path.is_file():
        return path, {}
    with open(path, encoding="utf-8") as handle:
        return path, json.load(handle)


def ortho_epsilon(folder):
    """The orthogonal-injection constant, or None for additive injection."""
    path, config = _config(folder)
    if not isinstance(config, dict) or config.get("injection") != "orthoinj":
        return None
    value = config.get("ortho_eps")
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value) or value <= 0:
        raise ValueError(f"Expected a positive finite ortho_eps in {path}")
    return value


def _valid_taps(taps, count, depth):
    if not isinstance(taps, list) or not taps or len(taps) != count:
        return False
    top = logical_layers(depth) - 1
    return all(type(tap) is int and 0 <= tap <= top for tap in taps)


class DraftCheckpoint:
    """The folder a runtime loads the speculative draft model from, or path None.

    The draft model taps target layers that depend on the loop depth. When its
    saved configuration does not match this depth, a private folder links the
    drafter's files beside a rewritten config.json: the inference engine's
    loader needs a folder path, and engines at different depths can share one
    release of the drafter.
    """

    def __init__(self, target, drafter, depth):
        self.path = None
        self._temporary = None
        if drafter is None:
            return
        drafter = Path(drafter)
        config_path = drafter / "config.json"
        if not config_path.is_file():
            return
        with open(config_path, encoding="utf-8") as handle:
            config = json.load(handle)
        by_depth = config.get("target_layer_ids_by_depth") if isinstance(config, dict) else None
        if ortho_epsilon(Path(target) / "loop") is None:
            # additive injection: the release was made for depth 2 only
            if depth == 2 and not by_depth:
                self.path = drafter
            return
        taps = by_depth.get(str(depth)) if isinstance(by_depth, dict) else None
        if taps is None:
            return
        current = config.get("target_layer_ids")
        count = len(current) if isinstance(current, list) else -1
        if not _valid_taps(taps, count, depth):
            raise ValueError(f"Invalid RIduve taps for depth {depth} in {config_path}")
        layers = logical_layers(depth)
        if taps == current and config.get("num_target_layers") == layers:
            self.path = drafter
            return
        self._temporary = Path(tempfile.mkdtemp(prefix="tunewick-draft-"))
        try:
            for entry in sorted(drafter.iterdir()):
                if entry.name == "config.json" or entry.name.startswith("."):
                    continue
                source = entry.resolve()
                link = self._temporary / entry.name
                try:
                    os.symlink(source, link)
                except OSError:
                    if not source.is_file():
                        raise
                    os.link(source, link)
            rewritten = dict(config, target_layer_ids=list(taps), num_target_layers=layers)
            with open(self._temporary / "config.json", "w", encoding="utf-8") as handle:
                json.dump(rewritten, handle, indent=2)
        except BaseException:
            self.close()
            raise
        self.path = self._temporary

    def close(self):
        if self._temporary is not None:
            # rmtree unlinks the links themselves, never what they point at
            shutil.rmtree(self._temporary, ignore_errors=True)
            self._temporary = None
            self.path = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
