"""The other model families' MLX adapters as the worker runs them: built and run on one owner thread
(`MetalOwner`, as `--backend mlx` selects them), a ten-second song each with its sample count."""

import threading

import numpy as np
import pytest

from conftest import shared_folder
from orv10_release import make as make_orv10
from orv15_release import make as make_orv15
from tunewick.backend.whole_song import MetalOwner
from tunewick.engine import parse_args
from tunewick.session import Session
from yue2_release import make as make_yue2

pytestmark = pytest.mark.long


def _orv10(args):
    from tunewick.backend.orv10 import mlx

    return mlx.Pipeline(args)


def _yue2(args):
    from tunewick.backend.yue2 import mlx

    return mlx.Pipeline(args)


def _orv15(args):
    from tunewick.backend.orv15 import pipeline

    return pipeline.OrvPipeline(args, lambda event: None)


FAMILIES = {
    # model: (release maker, shared folder, adapter, family options, normalize, samples of a 10 s song)
    "orvane-1.0": (make_orv10, "orv10-release", _orv10, ("--orv10",), "orv10", 480_000),
    "yue2": (make_yue2, "yue2-release", _yue2, ("--yue2",), "yue2", 479_936),
    "orvane-1.5": (make_orv15, "orv15-release", _orv15, ("--orv-dit", "turbo", "--bits", "16"), "orv15", 480_000),
}


def _assignment(family, values):
    from tunewick.backend import orv10, yue2
    from tunewick.backend.orv15 import pipeline

    if family == "orv10":
        return orv10.normalize(values)
    if family == "yue2":
        return yue2.normalize(values)
    return pipeline.normalize(values, "4B", "turbo", None)


@pytest.mark.parametrize("model", sorted(FAMILIES))
def test_a_ten_second_song_on_the_owner_thread(tmp_path_factory, tmp_path, monkeypatch, model):
    make, name, factory, options, family, samples = FAMILIES[model]
    release = shared_folder(tmp_path_factory, name, make)
    monkeypatch.setenv("TUNEWICK_CATALOGUE_DIR", str(release / "catalogue"))
    threads = []

    def built(args):
        threads.append(threading.current_thread().name)
        return factory(args)

    owner = MetalOwner(built, parse_args(["--out", str(tmp_path / "out"), "--models", str(release), "--backend", "mlx",
                                          *options]))
    try:
        values = {"caption": "a calm piano ballad with soft strings", "lyrics": "[verse]\nnight river",
                  "duration": 10, "seed": 5}
        session = Session(tmp_path, _assignment(family, values)["options"])
        owner.run(session)
    finally:
        owner.close()
    assert threads == ["metal"] and session.status == "complete", session.events[-3:]
    pcm = np.fromfile(session.pcm, dtype="<f4").reshape(-1, 2)
    assert pcm.shape == (samples, 2) and 0 < np.abs(pcm).max() <= 1.0
