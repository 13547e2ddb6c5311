"""Configuration of the looped language model: depth, injection, position table and draft view.

What every runtime of the looped model reads of its checkpoint's `loop/`
folder is decided here once: the names and shapes the injection weights
must have (`check_injection`), the position table when the checkpoint
carries none (`initial_state_table`, `initial_state_values`) and the shape a
stored one must have (`check_table`), the injection kind
(`ortho_epsilon`), and the draft model's view of the loop (`DraftCheckpoint`).
"""

import json
import math
import os
import shutil
import tempfile
from pathlib import Path

CORE_LAYERS = 16
LAYERS_PER_DEPTH = 8
INITIAL_STATE_SEED = 42
INJECTION_NAMES = ("projection.weight", "log_a", "dt_bias")
# PyTorch's CPU generator fills a float32 tensor of at least this many values in blocks of this many
NORMAL_BLOCK = 16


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
    whichever runtime decodes it (the released model was taught with it).
    """
    import torch

    generator = torch.Generator(device="cpu").manual_seed(INITIAL_STATE_SEED)
    table = torch.randn(context, width, generator=generator, dtype=torch.float32)
    return table / math.sqrt(width)


def initial_state_values(context, width):
    """`initial_state_table` as a NumPy float32 array, for runtimes that do not run on PyTorch.

    PyTorch's own table where PyTorch imports; elsewhere the same draws
    replayed (`replayed_normal`), which match it to a few float32 units in
    the last place.
    """
    try:
        import torch  # noqa: F401
    except ImportError:
        import numpy as np

        return (replayed_normal(context * width, INITIAL_STATE_SEED).reshape(context, width)
                / np.float32(math.sqrt(width)))
    return initial_state_table(context, width).numpy()


def replayed_normal(count, seed):
    """`count` (at least 16) float32 standard normal values as PyTorch's CPU generator draws them for
    `torch.randn` from `manual_seed(seed)`.

    The generator is the 32-bit Mersenne Twister seeded as `init_genrand`
    seeds it; each value starts as 24 random bits over 2^24, and each block of
    16 becomes normal values by the Box-Muller transform (u1 = 1 - the first
    eight, u2 = the last eight; radius·cos θ fills the first half, radius·sin θ
    the second), the last block drawn afresh over the final 16 places when
    the count is not a multiple of 16. PyTorch computes the transform with
    the machine's float32 functions; these are rounded from float64.
    """
    import numpy as np

    if count < NORMAL_BLOCK:
        raise ValueError(f"the replayed table needs at least {NORMAL_BLOCK} values")
    bits = np.random.MT19937(0)
    bits._legacy_seeding(int(seed))
    extra = NORMAL_BLOCK if count % NORMAL_BLOCK else 0
    raw = bits.random_raw(count + extra).astype(np.uint64)
    uniform = ((raw & np.uint64((1 << 24) - 1)).astype(np.float64) * 2.0 ** -24).astype(np.float32)
    values = uniform[:count].copy()
    whole = count - count % NORMAL_BLOCK
    values[:whole] = _box_muller(values[:whole])
    if extra:
        values[-NORMAL_BLOCK:] = _box_muller(uniform[count:])
    return values


def _box_muller(uniform):
    import numpy as np

    blocks = uniform.reshape(-1, NORMAL_BLOCK)
    half = NORMAL_BLOCK // 2
    u1 = (np.float32(1) - blocks[:, :half]).astype(np.float64)
    theta = (2.0 * math.pi * blocks[:, half:].astype(np.float64)).astype(np.float32).astype(np.float64)
    radius = np.sqrt(np.float32(-2) * np.log(u1).astype(np.float32)).astype(np.float32)
    cos = np.cos(theta).astype(np.float32)
    sin = np.sin(theta).astype(np.float32)
    return np.concatenate([radius * cos, radius * sin], axis=1).reshape(-1)


def check_injection(path, shapes, finite, width):
    """Refuse injection weights ({name: shape} read from `path`) that the loop cannot use.

    `finite` says whether every value is finite; it is asked only of weights
    whose names and shapes fit.
    """
    if set(shapes) != set(INJECTION_NAMES):
        raise ValueError(f"unexpected Brevix injection names in {path}: {sorted(shapes)}")
    expected = {"projection.weight": (width, width), "log_a": (width,), "dt_bias": (width,)}
    if any(tuple(shapes[name]) != shape for name, shape in expected.items()):
        raise ValueError("the Brevix injection dimensions differ from the decoder")
    if not finite():
        raise ValueError("the saved Brevix injection contains nonfinite weights")


def check_table(shape, context, width):
    """Refuse a stored position table of another shape than [context, width]."""
    if tuple(shape) != (context, width):
        raise ValueError(f"the initial loop state must be ({context}, {width}), not {tuple(shape)}")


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
