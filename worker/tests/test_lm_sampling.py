"""How a stage ends and what it draws, the same on every PyTorch runtime of the product's language model.

Each test runs once per runtime (the captured-graph runtime and the
Transformers baseline, on the same random checkpoint): a stage at its limit
or with a full context does not run, a music stage stops on its end id, a
score stops on the token that completes "</abc>", a plan on its stop id, a
cancel is read before each draw, and one seed draws one sequence. What only
one runtime does (its masks, its penalty) is tested in that runtime's file.
"""

from dataclasses import dataclass
from typing import Callable

import pytest
import torch

from stage_job import Cancel, recorder
from tunewick.lm.stages import Paused
from tunewick.options import sampling_defaults


def _load_nanovllm(folder, context):
    from tunewick.backend.pytorch.lm_nanovllm import TunewickBrevixNanoVLLMLM

    return TunewickBrevixNanoVLLMLM(str(folder), device="cpu", context=context)


def _load_transformers(folder, context):
    from tunewick.backend.pytorch.lm_transformers import TunewickBrevixTransformersLM

    return TunewickBrevixTransformersLM(str(folder), device="cpu", dtype="float32", context=context)


@dataclass(frozen=True)
class Runtime:
    load: Callable
    context: int
    # the longest prefix of a music stage that still leaves it no room to run
    full_prefix: int
    # the attribute whose call means the model ran: (object of the runtime, name)
    model_call: Callable
    # what the runtime's `pick` returns for a token id: a row of the stage's (possibly narrowed) head
    as_pick: Callable


RUNTIMES = {
    # within 8 positions of the context the captured-graph prefill would refuse: the stage ends as "length"
    "nanovllm": Runtime(_load_nanovllm, 160, 160 - 9, lambda lm: (lm.runner, "prefill"),
                        lambda lm, token: torch.tensor(token if lm.row_of is None else lm.row_of[token])),
    "transformers": Runtime(_load_transformers, 64, 64 - 1, lambda lm: (lm, "_forward"), lambda lm, token: token),
}


@pytest.fixture(scope="module", params=RUNTIMES.values(), ids=RUNTIMES.keys())
def loaded(request, random_models):
    spec = request.param
    lm = spec.load(random_models / "lm", spec.context)
    yield spec, lm
    lm.close()


@pytest.fixture
def runtime(loaded):
    spec, lm = loaded
    lm.sampling = sampling_defaults()
    return spec, lm


def _state(lm, stage, prefix=None, ids=()):
    return {"stage": stage, "prefix": prefix or lm.encode("<|im_start|>assistant\n"), "ids": list(ids),
            "music_tokens": []}


def _scripted(spec, lm, monkeypatch, tokens):
    """Make the draws return these token ids."""
    queue = list(tokens)

    def pick(logits, stage, recipe, history, generator):
        return spec.as_pick(lm, queue.pop(0))

    monkeypatch.setattr(lm, "pick", pick)


def test_a_stage_whose_limit_is_reached_or_prefix_fills_the_context_does_not_run(runtime, monkeypatch):
    spec, lm = runtime
    monkeypatch.setattr(*spec.model_call(lm), lambda *args: pytest.fail("the model ran"))
    events, emit = recorder()
    assert lm.sample(_state(lm, "plan", ids=[1, 2, 3]), 1, 3, Cancel(), emit) == ("length", None)
    near = _state(lm, "music", prefix=[1] * spec.full_prefix, ids=[2])
    assert lm.sample(near, 1, 100, Cancel(), emit) == ("length", None)
    assert events == []


def test_a_music_stage_emits_its_end_id_with_no_music_tokens_and_stops(runtime, monkeypatch):
    spec, lm = runtime
    end = min(lm.stops)
    _scripted(spec, lm, monkeypatch, [lm.first + 3, lm.last, end])
    events, emit = recorder()
    state = _state(lm, "music")
    assert lm.sample(state, 1, 50, Cancel(), emit) == ("stop", end)
    deltas = [fields for kind, fields in events if kind == "delta"]
    assert [delta["music_tokens"] for delta in deltas] == [[3], [32767], []]
    assert state["music_tokens"] == [3, 32767] and state["ids"] == [lm.first + 3, lm.last, end]
    cache = [fields for kind, fields in events if kind == "cache"]
    assert cache == [{"stage": "music", "candidate": len(state["prefix"]), "hit": None, "enabled": False}]


def test_a_score_stops_at_the_token_that_completes_its_end_marker(runtime, monkeypatch):
    spec, lm = runtime
    tokens = lm.encode("K:C\nCD|</abc>")
    _scripted(spec, lm, monkeypatch, tokens + lm.encode("more"))
    events, emit = recorder()
    assert lm.sample(_state(lm, "abc"), 1, 100, Cancel(), emit) == ("stop", "</abc>")
    texts = [fields["text"] for kind, fields in events if kind == "delta"]
    assert texts[-1] == "K:C\nCD|</abc>" and len(texts) == len(tokens)


def test_a_plan_stops_at_its_stop_id_and_a_cancel_stops_before_the_next_draw(runtime, monkeypatch):
    spec, lm = runtime
    _scripted(spec, lm, monkeypatch, lm.encode("<think>\nbpm: 90\n</think>"))
    events, emit = recorder()
    assert lm.sample(_state(lm, "plan"), 1, 100, Cancel(), emit) == ("stop", lm.think_id)
    _scripted(spec, lm, monkeypatch, [lm.first] * 10)
    state = _state(lm, "music")
    with pytest.raises(Paused):
        lm.sample(state, 1, 100, Cancel(after=2), emit)
    assert len(state["ids"]) == 2


def test_the_same_seed_draws_the_same_tokens(runtime):
    _, lm = runtime
    runs = []
    for _ in range(2):
        state = _state(lm, "music")
        lm.sample(state, 11, 12, Cancel(), recorder()[1])
        runs.append(state["ids"])
    assert runs[0] == runs[1] and len(runs[0]) >= 1
    assert all(lm.first <= token <= lm.last or token in lm.stops for token in runs[0])
