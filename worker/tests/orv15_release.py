"""The generated Orvane 1.5 release, shared by the tests of the family, a worker argument list for it, and the
module fixtures and songs of the family's tests on the stand-in pipeline."""

import shutil

import pytest

from tunewick.engine import parse_args


def make(folder):
    from tinymodels import orv15

    orv15.generate(folder, 0)


def copied(models, destination):
    """A private copy of the release (to damage) with its catalogue."""
    for name in ("orv15", "catalogue"):
        shutil.copytree(models / name, destination / name)
    return destination


def worker_args(out, models, dit, *extra):
    return parse_args(["--out", str(out), "--models", str(models), "--orv-dit", dit, "--backend", "pytorch", *extra])


def fixtures():
    """The fixtures `release`, `generated_catalogue` and `turbo` of a module of the family's tests.

    `release` is the release the whole run shares (conftest's
    `orv15_release`: it takes half a minute to make); every test of the
    module reads the release's catalogue (`generated_catalogue`); `turbo` is
    the turbo pipeline on the release, loaded once per module. A module
    takes them all: `release, generated_catalogue, turbo = fixtures()`.
    """

    @pytest.fixture(scope="session")
    def release(orv15_release):
        return orv15_release

    @pytest.fixture(autouse=True)
    def generated_catalogue(release, monkeypatch):
        monkeypatch.setenv("TUNEWICK_CATALOGUE_DIR", str(release / "catalogue"))

    @pytest.fixture(scope="module")
    def turbo(release, tmp_path_factory):
        from tunewick.backend.orv15 import pipeline

        # the release check runs while the models load
        with pytest.MonkeyPatch.context() as patch:
            patch.setenv("TUNEWICK_CATALOGUE_DIR", str(release / "catalogue"))
            out = tmp_path_factory.mktemp("turbo-out")
            return pipeline.OrvPipeline(worker_args(out, release, "turbo"), lambda event: None)

    return release, generated_catalogue, turbo


def new_song(root, values, dit="turbo", session_class=None):
    """A song of the family in the library `root`: a calm ballad of seed 11 with `values` over it."""
    from tunewick.backend.orv15 import pipeline
    from tunewick.session import Session

    assignment = pipeline.normalize(dict({"caption": "a calm piano ballad with soft strings", "seed": 11}, **values),
                                    "4B", dit, root)
    return (session_class or Session)(root, assignment["options"])


def dit_steps(session):
    """The step count of each diffusion the song reported."""
    return [event["total"] for event in session.events if event["event"] == "generation_progress"
            and event.get("stage") == "dit" and event["current"] == event["total"]]


def pcm_of(session):
    """The song's audio file as frames of two channels."""
    import numpy as np

    return np.fromfile(session.pcm, dtype="<f4").reshape(-1, 2)
