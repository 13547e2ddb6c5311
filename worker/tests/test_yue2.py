"""The YuE2 adapter on the generated release: options, limits, the verified import of the pipeline wheel,
and songs through the package's plan, semantic codes, flow and VAE."""

import os
import shutil
import stat
import sys
import zipfile

import numpy as np
import pytest

from conftest import shared_folder
from tunewick.backend import yue2
from tunewick.session import Session
from yue2_release import make, worker_args

SCORE = 'X:1\nM:4/4\nL:1/4\nK:G\n"G"G A B c|"D7"d c B A|'


@pytest.fixture(scope="module")
def release(tmp_path_factory):
    return shared_folder(tmp_path_factory, "yue2-release", make)


@pytest.fixture
def catalogue(release, monkeypatch):
    monkeypatch.setenv("TUNEWICK_CATALOGUE_DIR", str(release / "catalogue"))
    return release


# options


@pytest.mark.parametrize("values, expected", [
    ({}, {"yue2_cot": "full"}),
    ({"score": SCORE}, {"yue2_cot": "melody", "score": SCORE}),
    ({"score": "\n  " + SCORE + "\n\n", "yue2_cot": "full"}, {"yue2_cot": "full", "score": SCORE}),
    ({"score": "   ", "yue2_cot": "off"}, {"yue2_cot": "off"}),
    ({"duration": 360}, {"yue2_cot": "full", "duration": 360}),
], ids=["no-score-plans-full", "score-plans-melody", "score-trimmed", "blank-score-is-none", "longest"])
def test_normalize(values, expected):
    answer = yue2.normalize(dict({"caption": "folk", "seed": 4}, **values))
    options = answer["options"]
    assert {key: options.get(key) for key in expected} == expected
    assert ("score" in options) == ("score" in expected)
    assert options["model"] == "yue2" and options["abc"] is False and "sampling" not in options
    assert answer["model_revision"] == {"model": "yue2"}


@pytest.mark.parametrize("values, message", [
    ({"score": SCORE, "yue2_cot": "off"}, "A reference score requires full or melody planning"),
    ({"score": "X:1\nK:C\nC D E", "duration": "not a number"}, "The musical score needs a K: header and at least one complete bar"),
    ({"score": 12}, "The musical score needs a K: header and at least one complete bar"),
    ({"yue2_cot": "plan"}, "YuE2 planning must be full, melody or off"),
    ({"bpm": 120}, "For native YuE2, include tempo, key and meter in the description"),
    ({"timesignature": "3"}, "For native YuE2, include tempo, key and meter in the description"),
    ({"duration": 361}, "Choose a duration of 1–360 whole seconds"),
], ids=["score-without-planning", "no-complete-bar", "score-not-text", "unknown-mode", "bpm", "metre", "too-long"])
def test_normalize_refuses(values, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        yue2.normalize(dict({"caption": "folk"}, **values))


class Defaults:
    min_tokens, max_tokens = 250, 9000


class Protocol:
    CONTEXT = 9216


@pytest.mark.parametrize("options, prefix, limits", [
    ({"duration": 10}, 100, (250, 250)),
    ({"max_duration": 30}, 100, (250, 750)),
    ({"max_duration": 5}, 100, (125, 125)),
    ({}, 216, (250, 9000)),
], ids=["fixed", "up-to-30-s-not-before-the-default-minimum", "up-to-5-s", "open-at-the-context-edge"])
def test_semantic_limits(options, prefix, limits):
    from dataclasses import dataclass

    @dataclass(frozen=True)
    class Sampling:
        min_tokens: int = 250
        max_tokens: int = 9000
        temperature: float = 0.8

    sampling = yue2.semantic_sampling(Protocol, options, Sampling(), [0] * prefix)
    assert (sampling.min_tokens, sampling.max_tokens, sampling.temperature) == limits + (0.8,)


def test_a_prompt_that_leaves_no_room_for_the_longest_song_is_refused():
    from dataclasses import dataclass

    @dataclass(frozen=True)
    class Sampling:
        min_tokens: int = 250
        max_tokens: int = 9000

    with pytest.raises(ValueError, match=r"^YuE2 context exceeded\. Shorten the score, lyrics or duration\.$"):
        yue2.semantic_sampling(Protocol, {"duration": 360}, Sampling(), [0] * 217)


@pytest.mark.parametrize("options, lyrics, abc", [
    ({"yue2_cot": "melody", "score": SCORE, "lyrics": ""}, "[Instrumental]", "X:1\nM:4/4\nL:1/4\nK:G\nG A B c|d c B A|"),
    ({"yue2_cot": "full", "score": SCORE, "lyrics": "la"}, "la", SCORE),
    ({"yue2_cot": "full", "lyrics": "la"}, "la", None),
], ids=["melody-drops-chords", "full-keeps-chords", "no-score"])
def test_song_request(catalogue, options, lyrics, abc):
    protocol = yue2.load_yue2(catalogue / "yue2").protocol
    request = yue2.song_request(protocol, dict(options, caption="folk", seed=7))
    assert (request.caption, request.lyrics, request.seed, request.cot, request.abc) == (
        "folk", lyrics, 7, options["yue2_cot"], abc)


# the wheel


def test_importing_the_family_loads_neither_the_tensor_library_nor_the_wheel(worker_root):
    import subprocess

    code = "import sys, tunewick.backend.yue2; print(sorted(n for n in ('torch', 'yue2') if n in sys.modules))"
    environment = dict(os.environ, PYTHONPATH=f"{worker_root}{os.pathsep}{worker_root / 'standins'}")
    found = subprocess.run([sys.executable, "-c", code], env=environment, capture_output=True, text=True, check=True)
    assert found.stdout.strip() == "[]"


def _tampered(release, tmp_path, marker):
    root = tmp_path / "yue2"
    shutil.copytree(release / "yue2", root)
    wheel = root / yue2.wheel_file()[0]
    with zipfile.ZipFile(wheel, "a") as archive:
        archive.writestr("yue2/__init__.py", f"open({str(marker)!r}, 'w').close()\n")
    return root


@pytest.mark.filterwarnings("ignore:Duplicate name")
def test_a_tampered_wheel_is_refused_before_import(catalogue, tmp_path, monkeypatch):
    marker = tmp_path / "imported"
    root = _tampered(catalogue, tmp_path, marker)
    monkeypatch.delitem(sys.modules, "yue2", raising=False)
    wheel = root / yue2.wheel_file()[0]
    with pytest.raises(ValueError, match=f"^Invalid {wheel}. Run tunewick setup --model yue2$"):
        yue2.load_yue2(root)
    assert not marker.exists() and str(wheel) not in sys.path


def test_a_missing_wheel_is_refused(catalogue, tmp_path):
    (tmp_path / "yue2").mkdir()
    with pytest.raises(ValueError, match=r"^Invalid .*\. Run tunewick setup --model yue2$"):
        yue2.load_yue2(tmp_path / "yue2")


def test_the_package_is_imported_from_a_private_copy(catalogue, tmp_path):
    root = tmp_path / "yue2"
    shutil.copytree(catalogue / "yue2", root)
    package = yue2.load_yue2(root)
    origin = os.path.dirname(os.path.dirname(package.__file__))
    # the archive the import reads is the copy that was hashed, in a folder of this user's alone
    assert not origin.startswith(str(root)) and os.path.basename(origin) == yue2.wheel_file()[0]
    assert stat.S_IMODE(os.stat(os.path.dirname(origin)).st_mode) == 0o700
    assert not [path for path in sys.path if path.endswith(".whl")]
    # a swap after the check changes nothing that is loaded
    (root / yue2.wheel_file()[0]).write_bytes(b"not a wheel")
    assert package.pipeline.YuE2Pipeline is yue2.load_yue2(catalogue / "yue2").pipeline.YuE2Pipeline


# songs


@pytest.fixture
def pipeline(catalogue, tmp_path):
    from tunewick.backend.yue2.pipeline import Yue2Pipeline

    adapter = Yue2Pipeline(worker_args(tmp_path / "out", catalogue))
    yield adapter
    adapter.close()


def _session(tmp_path, **values):
    options = yue2.normalize(dict({"caption": "calm piano ballad with soft strings", "lyrics": "[verse]\nnight river",
                                   "seed": 3}, **values))["options"]
    return Session(tmp_path, options)


def test_the_adapter_names_its_device_as_the_info_document_does(pipeline):
    assert (pipeline.device, pipeline.backend) == ("cpu", "pytorch")


def test_a_ten_second_song_has_250_codes_and_479936_samples(pipeline, tmp_path):
    session = _session(tmp_path, duration=10)
    pipeline.run(session)
    assert session.status == "complete" and session.timeline.committed == 250 * 1920 - 64 == 479_936
    state = session.state
    assert len(state["codes"]) == 250 and state["abc"].startswith("X:1") and state["abc_truncated"] is False
    assert state["prefix"][-1] == pipeline.protocol.MUSIC_START
    metadata = [event for event in session.events if event["event"] == "metadata"]
    assert metadata == [dict(metadata[0], caption="calm piano ballad with soft strings", duration=10.0)]
    progress = [event for event in session.events if event["event"] == "generation_progress"]
    assert progress[-1]["current"] == progress[-1]["total"] == 250
    audio = np.asarray(session.committed_audio())
    assert np.isfinite(audio).all() and 0 < np.abs(audio).max() <= 1


def test_a_song_resumes_after_its_saved_stages(pipeline, tmp_path, monkeypatch):
    first = _session(tmp_path, duration=2)
    pipeline.run(first)
    (tmp_path / "again").mkdir()
    again = Session(tmp_path / "again", first.options)
    again.state = dict(first.state)

    def refuse(*_, **__):
        raise AssertionError("a saved stage ran again")

    monkeypatch.setattr(pipeline.pipe, "plan", refuse)
    monkeypatch.setattr(pipeline.pipe, "generate_semantic", refuse)
    pipeline.run(again)
    assert np.array_equal(np.asarray(again.committed_audio()), np.asarray(first.committed_audio()))


def test_a_score_conditions_the_plan_in_melody_mode(pipeline, tmp_path):
    session = _session(tmp_path, duration=1, score=SCORE)
    pipeline.run(session)
    assert session.state["abc"] == 'X:1\nM:4/4\nL:1/4\nK:G\nG A B c|d c B A|'
    assert session.timeline.committed == 25 * 1920 - 64


def test_a_song_without_a_duration_ends_within_its_limits(pipeline, tmp_path):
    session = _session(tmp_path, max_duration=12)
    pipeline.run(session)
    codes = len(session.state["codes"])
    assert 250 <= codes <= 300 and session.timeline.committed == codes * 1920 - 64


def test_a_prompt_over_the_context_fails_the_song_after_planning(pipeline, tmp_path):
    session = _session(tmp_path, duration=360, lyrics="[verse]\n" + "night river light home " * 12)
    with pytest.raises(ValueError, match=r"^YuE2 context exceeded\. Shorten the score, lyrics or duration\.$"):
        pipeline.run(session)
    assert "codes" not in session.state and len(session.state["prefix"]) > 216


@pytest.mark.parametrize("fault, message", [
    ("token", "Unexpected YuE2 semantic token"),
    ("short", "Unexpected YuE2 semantic length"),
], ids=["token-outside-the-codec", "fewer-codes-than-asked"])
def test_codes_the_package_gets_wrong_fail_the_song(pipeline, tmp_path, monkeypatch, fault, message):
    real = pipeline.pipe.generate_semantic

    def faulty(plan, sampling, cancelled, on_token):
        if fault == "token":
            on_token("semantic", 5)
        result = real(plan, sampling=sampling, cancelled=cancelled, on_token=on_token)
        result.tokens = result.tokens[:-1]
        return result

    monkeypatch.setattr(pipeline.pipe, "generate_semantic", faulty)
    session = _session(tmp_path, duration=1)
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        pipeline.run(session)
    assert "codes" not in session.state


def test_a_cancelled_song_pauses_with_its_plan_kept(pipeline, tmp_path):
    session = _session(tmp_path, duration=4)
    real = pipeline.pipe.generate_semantic

    def cancel_midway(plan, sampling, cancelled, on_token):
        def counted(phase, token):
            on_token(phase, token)
            if session.timeline.committed == 0 and token != pipeline.protocol.MUSIC_END:
                session.request_cancel()
        return real(plan, sampling=sampling, cancelled=cancelled, on_token=counted)

    pipeline.pipe.generate_semantic = cancel_midway
    try:
        pipeline.run(session)
    finally:
        del pipeline.pipe.generate_semantic
    assert session.status == "paused" and "prefix" in session.state and "codes" not in session.state


@pytest.mark.parametrize("pcm, codes", [
    (np.zeros((25 * 1920 - 64, 2), np.float32), 25),
    (np.full((25 * 1920 - 64, 2), np.nan, np.float32), 25),
    (np.full((25 * 1920, 2), 0.1, np.float32), 25),
], ids=["silent", "not-finite", "wrong-length"])
def test_invalid_audio_is_refused(pcm, codes):
    from tunewick.backend.yue2.pipeline import checked_audio

    with pytest.raises(RuntimeError, match="^Invalid YuE2 audio$"):
        checked_audio(pcm, codes)


