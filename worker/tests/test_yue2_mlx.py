"""YuE2 on MLX (the NumPy stand-in) on the generated release: its networks against the package's PyTorch ones,
the prompt layout against the package's plan, and songs: their sample count, planning off, a given score,
a resumed song and a cancelled one."""

import numpy as np
import pytest
import torch

import mlx.core as mx
from conftest import shared_folder
from tunewick.backend import yue2
from tunewick.backend.whole_song import Interrupted
from tunewick.backend.yue2 import mlx as yue2_mlx
from tunewick.engine import parse_args
from tunewick.session import Session
from yue2_release import make

pytestmark = pytest.mark.long

SCORE = 'X:1\nM:4/4\nL:1/4\nK:G\n"G"G A B c|"D7"d c B A|'


@pytest.fixture(scope="module")
def release(tmp_path_factory):
    return shared_folder(tmp_path_factory, "yue2-release", make)


@pytest.fixture(scope="module")
def pipeline(release, tmp_path_factory):
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("TUNEWICK_CATALOGUE_DIR", str(release / "catalogue"))
        out = tmp_path_factory.mktemp("yue2-mlx")
        return yue2_mlx.Pipeline(parse_args(["--out", str(out), "--models", str(release), "--yue2", "--backend",
                                             "mlx"]))


@pytest.fixture(scope="module")
def package(pipeline, release):
    """The package's own PyTorch pipeline on the same release."""
    root = release / "yue2"
    return pipeline.package.pipeline.YuE2Pipeline(root, root / "vae", device="cpu",
                                                  generation_config=pipeline.protocol.GenerationConfig(ode_steps=16))


@torch.no_grad()
def test_the_networks_are_the_packages(pipeline, package):
    protocol = pipeline.protocol
    prompt = pipeline._prefix(protocol.SongRequest("calm piano ballad", "[verse]\nnight river", cot="full"), [65, 66])
    from mlx_lm.models.cache import KVCache

    caches = [KVCache() for _ in range(pipeline.model.layers)]
    mine = [np.array(pipeline.model.forward(mx.array([prompt]), caches))[0]]
    mine.append(np.array(pipeline.model.forward(mx.array([[protocol.CODEC_OFFSET + 3]]), caches))[0])
    logits, past = package._step(prompt, None)
    theirs = [logits[0, -1].numpy(), package._step([protocol.CODEC_OFFSET + 3], past)[0][0, -1].numpy()]
    for a, b in zip(mine, theirs):
        assert np.allclose(a, b, atol=1e-4)
    codes = np.arange(40) % protocol.CODEC_SIZE
    x = np.random.default_rng(0).standard_normal((40, 8)).astype(np.float32)
    expected = package._load_flow()(torch.from_numpy(x), torch.from_numpy(codes), torch.tensor(0.25)).numpy()
    assert np.allclose(np.array(pipeline.flow.velocity(mx.array(x), mx.array(codes, mx.int32), 0.25)), expected,
                       atol=1e-5)
    assert np.allclose(np.array(pipeline.vae.decode(mx.array(x))), package.decode(torch.from_numpy(x)), atol=1e-5)


@pytest.mark.parametrize("cot, abc", [("off", None), ("melody", SCORE)], ids=["planning-off", "given-score"])
def test_the_prompt_is_the_packages_plan(pipeline, package, cot, abc):
    request = pipeline.protocol.SongRequest("folk guitar tune", "[verse]\nhome", seed=3, cot=cot, abc=abc)
    plan = package.plan(request=request)
    state = pipeline.plan(request, lambda: False)
    assert state["prefix"] == plan.prefix and state["abc_ids"] == plan.abc_ids
    assert state["abc"] == (plan.abc if abc else None) and state["abc_truncated"] is False


def _song(root, values):
    assignment = yue2.normalize(dict({"caption": "calm piano ballad with soft strings", "seed": 7, "duration": 10},
                                     **values))
    return Session(root, assignment["options"])


def _spy_samplers(pipeline, monkeypatch):
    calls = []
    real = type(pipeline.model).sample

    def sample(model, prompt, allowed, *args, **kwargs):
        calls.append(allowed)
        return real(model, prompt, allowed, *args, **kwargs)

    monkeypatch.setattr(type(pipeline.model), "sample", sample)
    return calls


def test_ten_seconds_of_codes_give_479936_samples(pipeline, tmp_path, monkeypatch):
    calls = _spy_samplers(pipeline, monkeypatch)
    session = _song(tmp_path, {})
    pipeline.run(session)
    assert session.status == "complete", session.events[-3:]
    protocol = pipeline.protocol
    codes = session.state["codes"]
    assert len(codes) == 250 and all(0 <= code < protocol.CODEC_SIZE for code in codes)
    assert np.fromfile(session.pcm, dtype="<f4").reshape(-1, 2).shape == (479_936, 2)
    # a score sampled over the text ids, then the codes over the codec
    assert [allowed.start for allowed in calls] == [0, protocol.CODEC_OFFSET]
    assert session.state["abc"] is not None and session.state["prefix"][-1] == protocol.MUSIC_START


@pytest.mark.parametrize("values, score_sampled", [({"yue2_cot": "off"}, False), ({"score": SCORE}, False)],
                         ids=["planning-off", "given-score"])
def test_planning_off_or_a_given_score_samples_no_score(pipeline, tmp_path, monkeypatch, values, score_sampled):
    calls = _spy_samplers(pipeline, monkeypatch)
    session = _song(tmp_path, values)
    pipeline.run(session)
    assert session.status == "complete"
    assert [allowed.start for allowed in calls] == [pipeline.protocol.CODEC_OFFSET]
    if "score" in values:
        given = yue2.song_request(pipeline.protocol, session.options).abc
        assert session.state["abc"] == given and session.state["abc_truncated"] is False
    else:
        assert session.state["abc"] is None and session.state["abc_ids"] == []


def test_a_song_whose_state_holds_codes_only_synthesises_and_decodes(pipeline, tmp_path, monkeypatch):
    first = _song(tmp_path, {"yue2_cot": "off"})
    pipeline.run(first)
    calls = _spy_samplers(pipeline, monkeypatch)
    again = _song(tmp_path, {"yue2_cot": "off"})
    again.state = dict(first.state)
    pipeline.run(again)
    assert again.status == "complete" and calls == []
    assert np.array_equal(np.fromfile(again.pcm, dtype="<f4"), np.fromfile(first.pcm, dtype="<f4"))


def test_the_latent_is_the_packages_flow_from_the_same_noise(pipeline, package, tmp_path, monkeypatch):
    session = _song(tmp_path, {"yue2_cot": "off"})
    session.state = {"codes": list(np.arange(100) % pipeline.protocol.CODEC_SIZE)}
    latent = np.array(pipeline.synthesize(session))
    drawn = torch.from_numpy(yue2_mlx.noise(7, 100, 8))
    monkeypatch.setattr(torch, "randn", lambda *args, **kwargs: drawn.clone())
    plan = package.plan(request=yue2.song_request(pipeline.protocol, session.options))
    tokens = [code + pipeline.protocol.CODEC_OFFSET for code in session.state["codes"]]
    expected = package.synthesize(pipeline.package.pipeline.SemanticResult(plan, tokens, {}, False)).numpy()
    assert np.allclose(latent, expected, atol=1e-4)


def test_a_cancelled_song_pauses_in_its_sampler(pipeline, tmp_path):
    session = _song(tmp_path, {"yue2_cot": "off"})
    session.cancelled.set()
    with pytest.raises(Interrupted):
        pipeline.render(session)
