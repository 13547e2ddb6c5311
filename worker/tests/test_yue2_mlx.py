"""YuE2 on MLX (the NumPy stand-in) on the generated release: the joint tower, the acoustic flow and the
VAE against the package's PyTorch pipeline, the score and the codes it samples for one seed, the chunks of
the flow, the quantised layers, and songs: their sample count, planning off, a given score, a resumed
song and a cancelled one."""

from dataclasses import replace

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
CAPTION = "calm piano ballad with soft strings"


@pytest.fixture(scope="module")
def release(tmp_path_factory):
    return shared_folder(tmp_path_factory, "yue2-release", make)


def _pipeline(release, tmp_path_factory, *extra):
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("TUNEWICK_CATALOGUE_DIR", str(release / "catalogue"))
        out = tmp_path_factory.mktemp("yue2-mlx")
        return yue2_mlx.Pipeline(parse_args(["--out", str(out), "--models", str(release), "--yue2", "--backend",
                                             "mlx", *extra]))


@pytest.fixture(scope="module")
def pipeline(release, tmp_path_factory):
    """The adapter as the worker builds it: the autoregressive layers at 4 bits."""
    return _pipeline(release, tmp_path_factory)


@pytest.fixture(scope="module")
def exact(release, tmp_path_factory):
    """The adapter with every layer at 16 bits, to compare with the package's own pipeline."""
    return _pipeline(release, tmp_path_factory, "--bits", "16")


@pytest.fixture(scope="module")
def package(exact, release):
    """The package's own PyTorch pipeline on the same release."""
    root = release / "yue2"
    return exact.package.pipeline.YuE2Pipeline(root, root / "vae", device="cpu")


def _request(protocol, **values):
    return protocol.SongRequest(values.pop("caption", CAPTION), values.pop("lyrics", "[verse]\nnight river"),
                                **dict({"seed": 3}, **values))


@torch.no_grad()
def test_the_networks_are_the_packages(exact, package):
    protocol = exact.protocol
    prompt = protocol.token_prefixes(_request(protocol, cot="full"), exact.tokenizer, [65, 66])
    model = package._load_model()
    hidden, cache = exact.model.forward(mx.array([prompt]))
    logits, past = model(torch.tensor([prompt]))
    assert np.allclose(np.array(exact.model._head(hidden[:, -1]))[0], logits[0, -1].numpy(), atol=1e-4)
    codes = list(np.arange(40) % protocol.CODEC_SIZE)
    eps = yue2_mlx.noise(5, 40)
    ids = prompt + [code + protocol.CODEC_OFFSET for code in codes] + [protocol.MUSIC_END]
    _, cache = exact.model.forward(mx.array([ids]))
    _, past = model(torch.tensor([ids]))
    velocity = model.velocity(torch.from_numpy(eps), 0.25, past).numpy()
    assert np.allclose(np.array(exact.model.velocity(mx.array(eps), 0.25, cache)), velocity, atol=1e-4)
    latents = exact.model.chunk(prompt, codes, eps, 16, lambda: False)
    assert latents.dtype == np.float32 and latents.shape == (40, 64)
    assert np.allclose(latents, package._chunk(prompt, codes, torch.from_numpy(eps), lambda: False).numpy(),
                       atol=1e-4)
    pcm = np.array(exact.vae.decode(mx.array(latents)))
    assert pcm.shape == (40 * 1920 - 64, 2) and np.abs(pcm).max() > 0.01
    assert np.allclose(pcm, package.decode(torch.from_numpy(latents)), atol=1e-5)


@pytest.mark.parametrize("cot, abc", [("off", None), ("melody", SCORE), ("full", None)],
                         ids=["planning-off", "given-score", "sampled-score"])
def test_the_plan_is_the_packages(exact, package, cot, abc):
    request = _request(exact.protocol, caption="folk guitar tune", lyrics="[verse]\nhome", cot=cot, abc=abc)
    plan = package.plan(request=request)
    state = exact.plan(request, lambda: False)
    assert state["prefix"] == plan.prefix and state["abc_ids"] == plan.abc_ids
    assert state["abc"] == (None if cot == "off" else plan.abc) and state["abc_truncated"] is False
    if cot == "full":
        assert state["abc"].startswith("X:1") and state["prefix"][-1] == exact.protocol.MUSIC_START


def test_a_score_cut_at_its_limit_is_marked_and_closed(exact, monkeypatch):
    protocol = exact.protocol
    monkeypatch.setattr(exact, "settings", replace(exact.settings, abc=replace(exact.settings.abc, max_tokens=5)))
    state = exact.plan(_request(protocol, cot="full"), lambda: False)
    assert len(state["abc_ids"]) == 5 and state["abc_truncated"] is True
    assert state["prefix"][-8:] == [protocol.ABC_START, *state["abc_ids"], protocol.ABC_END, protocol.MUSIC_START]


@pytest.mark.parametrize("guidance", [1.5, 1.0], ids=["text-guidance", "no-guidance"])
def test_the_codes_are_the_packages_for_one_seed(exact, package, tmp_path, monkeypatch, guidance):
    protocol = exact.protocol
    options = yue2.normalize({"caption": CAPTION, "seed": 3, "duration": 2, "yue2_cot": "off"})["options"]
    request = replace(yue2.song_request(protocol, options), guidance=guidance)
    prefix = protocol.token_prefixes(request, exact.tokenizer)
    sampling = yue2.semantic_sampling(protocol, options, exact.settings.semantic, prefix)
    negatives = []
    real = type(exact.model).sample

    def sample(model, *args, **kwargs):
        negatives.append(kwargs.get("negative"))
        return real(model, *args, **kwargs)

    monkeypatch.setattr(type(exact.model), "sample", sample)
    codes = exact.codes(Session(tmp_path, options), request, prefix, sampling)
    plan = exact.package.pipeline.SymbolicPlan(request, "", [], prefix)
    theirs = package.generate_semantic(plan, sampling=sampling).tokens
    assert codes == [token - protocol.CODEC_OFFSET for token in theirs] and len(codes) == 50
    assert negatives == [protocol.negative_prefix(request, exact.tokenizer) if guidance != 1 else None]


def test_the_flow_runs_chunk_by_chunk_as_the_package_does(exact, package, tmp_path, monkeypatch):
    protocol = exact.protocol
    pieces = lambda codes, prefix: [(0, 30), (30, 60), (60, codes)]  # noqa: E731 - three chunks of a short song
    monkeypatch.setattr(protocol, "chunk_ranges", pieces)
    monkeypatch.setattr(exact.package.pipeline, "chunk_ranges", pieces)
    options = yue2.normalize({"caption": CAPTION, "seed": 7, "duration": 10, "yue2_cot": "off"})["options"]
    request = yue2.song_request(protocol, options)
    session = Session(tmp_path, options)
    codes = list(np.arange(75) * 5 % protocol.CODEC_SIZE)
    session.state = {"prefix": protocol.token_prefixes(request, exact.tokenizer), "codes": codes}
    latents = exact.synthesize(session)
    tokens = [code + protocol.CODEC_OFFSET for code in codes]
    plan = exact.package.pipeline.SymbolicPlan(request, "", [], session.state["prefix"])
    expected = package.synthesize(exact.package.pipeline.SemanticResult(plan, tokens, {}, False)).numpy()
    assert latents.shape == (75, 64) and np.allclose(latents, expected, atol=1e-4)
    # each chunk sees the prompt and its own codes only, and its slice of the song's noise
    alone = exact.model.chunk(session.state["prefix"], codes[30:60], yue2_mlx.noise(7, 75)[30:60], 16, lambda: False)
    assert np.allclose(latents[30:60], alone, atol=1e-5)


@pytest.mark.parametrize("codes, refused", [(13, False), (14, True)], ids=["fits", "one-over"])
def test_a_chunk_must_fit_the_context(exact, monkeypatch, codes, refused):
    # prompt 10 + codes + the end mark, then as many latent frames and two padding frames: 40 at most
    monkeypatch.setattr(exact.protocol, "CONTEXT", 40)

    def run():
        return exact.model.chunk(list(range(10)), [1] * codes, yue2_mlx.noise(0, codes), 2, lambda: False)

    if refused:
        with pytest.raises(ValueError, match="^YuE2 chunk exceeds model context$"):
            run()
    else:
        assert run().shape == (codes, 64)


def test_latents_that_are_not_finite_are_refused(exact, monkeypatch):
    monkeypatch.setattr(exact.model, "velocity", lambda state, t, cache: mx.full(state.shape, float("nan")))
    with pytest.raises(ValueError, match="^Invalid YuE2 latents$"):
        exact.model.chunk([1, 2, 3], [4, 5], yue2_mlx.noise(0, 2), 2, lambda: False)


def test_the_autoregressive_layers_are_quantised_and_the_acoustic_ones_stay(pipeline, exact):
    quantised = set(pipeline.model.quantized)
    assert "lm_head" in quantised and "model.layers.1.self_attn.q_proj" in quantised
    assert {bits for bits, *_ in pipeline.model.quantized.values()} == {4}
    assert not [name for name in quantised if ".nar_" in name or "vae2llm" in name]
    assert "model.layers.1.nar_self_attn.q_proj.weight" in pipeline.model.w and exact.model.quantized == {}


# songs


def _song(root, values):
    assignment = yue2.normalize(dict({"caption": CAPTION, "seed": 7, "duration": 10}, **values))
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
    pcm = np.fromfile(session.pcm, dtype="<f4").reshape(-1, 2)
    assert pcm.shape == (479_936, 2) and np.abs(pcm).max() > 0.01
    # a score sampled over the text ids, then the codes over the codec
    assert [(allowed.start, allowed.stop) for allowed in calls] == [
        (0, protocol.EOD), (protocol.CODEC_OFFSET, protocol.CODEC_OFFSET + protocol.CODEC_SIZE)]
    assert session.state["abc"] is not None and session.state["prefix"][-1] == protocol.MUSIC_START


@pytest.mark.parametrize("values", [{"yue2_cot": "off"}, {"score": SCORE}], ids=["planning-off", "given-score"])
def test_planning_off_or_a_given_score_samples_no_score(pipeline, tmp_path, monkeypatch, values):
    calls = _spy_samplers(pipeline, monkeypatch)
    session = _song(tmp_path, dict(values, duration=2))
    pipeline.run(session)
    assert session.status == "complete"
    assert [allowed.start for allowed in calls] == [pipeline.protocol.CODEC_OFFSET]
    if "score" in values:
        given = yue2.song_request(pipeline.protocol, session.options).abc
        assert session.state["abc"] == given and session.state["abc_truncated"] is False
        assert session.state["abc_ids"] == list(pipeline.tokenizer.encode(given))
    else:
        assert session.state["abc"] is None and session.state["abc_ids"] == []


def test_a_song_whose_state_holds_codes_only_synthesises_and_decodes(pipeline, tmp_path, monkeypatch):
    first = _song(tmp_path, {"yue2_cot": "off", "duration": 3})
    pipeline.run(first)
    calls = _spy_samplers(pipeline, monkeypatch)
    again = _song(tmp_path, {"yue2_cot": "off", "duration": 3})
    again.state = dict(first.state)
    pipeline.run(again)
    assert again.status == "complete" and calls == []
    assert np.array_equal(np.fromfile(again.pcm, dtype="<f4"), np.fromfile(first.pcm, dtype="<f4"))


def test_a_cancelled_song_pauses_in_its_sampler(pipeline, tmp_path):
    session = _song(tmp_path, {"yue2_cot": "off"})
    session.cancelled.set()
    with pytest.raises(Interrupted):
        pipeline.render(session)


def test_a_cancel_during_the_flow_stops_it_between_steps(pipeline, tmp_path, monkeypatch):
    session = _song(tmp_path, {"yue2_cot": "off"})
    session.state = {"prefix": [1, 2, 3], "codes": [1] * 20}
    evaluations = []
    real = pipeline.model.velocity

    def velocity(state, t, cache):
        evaluations.append(t)
        if len(evaluations) == 3:
            session.cancelled.set()
        return real(state, t, cache)

    monkeypatch.setattr(pipeline.model, "velocity", velocity)
    with pytest.raises(Interrupted):
        pipeline.synthesize(session)
    assert len(evaluations) == 3
