"""The Transformers runtime: the shared truncation rule (top-k with ties kept by the lowest ids, then
top-p, renormalised), the looped model it builds from a checkpoint and agreement with the captured-graph
runtime on the same checkpoint, and the stages it samples (how a stage ends, as every runtime ends it:
test_lm_sampling.py)."""

import json

import pytest
import torch
from safetensors.torch import load_file, save_file

from lm_checkpoints import copy_checkpoint
from stage_job import Cancel, recorder
from tunewick.backend.pytorch import lm_transformers as runtime_module
from tunewick.backend.pytorch.lm_transformers import TunewickBrevixTransformersLM, load_looped_model, truncate
from tunewick.backend.pytorch.nanovllm import NanoVLLMRunner
from tunewick.lm.contract import build_chat_prompt
from tunewick.options import sampling_defaults


def _whole_sort(probs, top_p, top_k):
    """The rule written out over a stable sort of the whole row."""
    ordered, order = torch.sort(probs, descending=True, stable=True)
    ordered, order = ordered[:top_k], order[:top_k]
    before = torch.cumsum(ordered, dim=0) - ordered
    keep = before < top_p * probs.sum()
    keep[0] = True
    kept = torch.where(keep, ordered, torch.zeros_like(ordered))
    return torch.zeros_like(probs).scatter(0, order, kept / kept.sum())


def _softmax(seed, size=32770):
    return torch.softmax(torch.randn(size, generator=torch.Generator().manual_seed(seed)) * 3, dim=0)


def _tied(size=500):
    # 40 entries share the value at the cut, spread over the ids
    probs = torch.rand(size, generator=torch.Generator().manual_seed(2)) * 0.1
    probs[torch.arange(7, size, 12)[:40]] = 0.5
    probs[:3] = 0.9
    return probs / probs.sum()


def _sparse(size=300):
    # fewer entries above zero than top-k asks for
    probs = torch.zeros(size)
    probs[[4, 9, 250]] = torch.tensor([0.5, 0.3, 0.2])
    return probs


@pytest.mark.parametrize("probs, top_p, top_k", [
    (_softmax(1), 0.95, 100),
    (_softmax(3), 1.0, 100),
    (_tied(), 1.0, 20),
    (_tied(), 0.9, 20),
    (_sparse(), 0.95, 100),
    (_softmax(5, size=64), 0.5, 63),
], ids=["music-row", "top-k-only", "ties-at-the-cut", "ties-and-top-p", "fewer-than-k", "one-short-of-all"])
def test_the_partial_selection_keeps_the_places_of_the_whole_sort(probs, top_p, top_k):
    result = truncate(probs, top_p, top_k)
    assert torch.equal(result, _whole_sort(probs, top_p, top_k))
    kept = torch.nonzero(result).flatten()
    assert 1 <= len(kept) <= top_k and torch.isclose(result.sum(), torch.tensor(1.0))


def test_ties_at_the_cut_go_to_the_lowest_ids():
    probs = _tied()
    kept = torch.nonzero(truncate(probs, 1.0, 20)).flatten().tolist()
    tied = torch.nonzero(probs == probs[7]).flatten().tolist()
    assert kept == sorted([0, 1, 2] + tied[:17])


def test_rows_and_whole_distributions():
    rows = torch.stack([_softmax(7, size=200), _softmax(8, size=200)])
    both = truncate(rows, 0.8, 10)
    assert torch.equal(both[1], truncate(rows[1], 0.8, 10))
    probs = _softmax(9, size=200)
    assert truncate(probs, 1.0, 0) is probs and truncate(probs, 1.0, 200) is probs
    # top-p alone sorts the whole row
    assert torch.equal(truncate(probs, 0.5, 0), _whole_sort(probs, 0.5, 200))


# the looped model


def _logits(model, config, ids, steps=()):
    """Last-position logits of a prefill of `ids`, then of each one-token step, through one cache."""
    from transformers import DynamicCache

    cache = DynamicCache(config=config)
    out = []
    with torch.inference_mode():
        for start, chunk in [(0, ids)] + [(len(ids) + index, [token]) for index, token in enumerate(steps)]:
            out.append(model(input_ids=torch.tensor([chunk]), position_ids=torch.arange(start, start + len(chunk))[None],
                             past_key_values=cache, use_cache=True).logits[0, -1].float())
    return out


def test_the_next_token_logits_agree_with_the_captured_graph_runtime(tiny_models):
    # The captured-graph runtime on the CPU rounds the checkpoint's values to bfloat16 and computes in
    # float32; this runtime computes in float32 on the values as stored: they agree to that rounding.
    folder = tiny_models / "lm"
    from transformers import AutoTokenizer

    tokenizer = AutoTokenizer.from_pretrained(str(folder), extra_special_tokens={})
    ids = tokenizer.encode(build_chat_prompt("# Caption\na quiet song about the sea\n\n# Lyric\n[Instrumental]\n"))
    model, config = load_looped_model(folder, "cpu", "float32", depth=2)
    runner = NanoVLLMRunner(folder, device="cpu")
    steps = [int(runner.prefill(ids).argmax())]
    expected = [runner.prefill(ids).float()]
    for token in steps + [steps[0] + 1, 7]:
        expected.append(runner.decode(token).float())
    ours = _logits(model, config, ids, steps + [steps[0] + 1, 7])
    # the prefill and each of the three steps, on both sides
    assert len(ours) == len(expected) == 4
    for mine, theirs in zip(ours, expected):
        assert torch.allclose(mine, theirs, atol=0.05, rtol=0), float((mine - theirs).abs().max())
        assert int(mine.argmax()) == int(theirs.argmax())


def test_decoding_through_the_cache_gives_the_logits_of_a_whole_prefill(random_models):
    # every step enters the loop at its own position of the table and goes on from each visit's own cache
    model, config = load_looped_model(random_models / "lm", "cpu", "float32", context=64, depth=2)
    ids = [12, 7, 300, 44, 5, 91, 260, 18, 3, 77, 1000, 6]
    whole = _logits(model, config, ids)[0]
    stepped = _logits(model, config, ids[:8], ids[8:])[-1]
    # the step-by-step and chunked delta rules round differently, grown over a random model's 32 visits to
    # a few thousandths; a step that entered the loop at another position's table row is off by whole units
    assert torch.allclose(stepped, whole, atol=0.02, rtol=0), float((stepped - whole).abs().max())


@pytest.mark.parametrize("depth, visits, entries", [(1, 24, [8]), (2, 32, [8, 16]), (3, 40, [8, 16, 24])])
def test_the_loop_layout_by_depth(random_models, depth, visits, entries):
    model, config = load_looped_model(random_models / "lm", "cpu", "float32", context=16, depth=depth)
    layers = model.model.layers
    assert len(layers) == visits == config.num_hidden_layers
    boundaries = [index for index, layer in enumerate(layers) if type(layer).__name__ == "Boundary"]
    assert boundaries == entries
    assert [layers[index].first for index in entries] == [True] + [False] * (depth - 1)
    # a repeated core visit holds the first visit's tensors themselves, and keeps a cache slot of its own
    inner = lambda index: layers[index].layer if index in entries else layers[index]
    for later in range(8, visits - 8):
        first = 8 + (later - 8) % 8
        assert all(a is b for a, b in zip(inner(later).parameters(), inner(first).parameters()))
        assert inner(later).mixer.layer_idx == later
    assert model.lm_head.weight is model.model.embed_tokens.weight


def _add_tensor(name):
    def change(folder):
        path = folder / "model.safetensors"
        tensors = load_file(str(path))
        tensors[name] = torch.zeros(2)
        save_file(tensors, str(path))
    return change


def _drop_tensor(name):
    def change(folder):
        path = folder / "model.safetensors"
        tensors = load_file(str(path))
        del tensors[name]
        save_file(tensors, str(path))
    return change


def _layer_count(folder):
    config = json.loads((folder / "config.json").read_text())
    config["text_config"]["layer_types"] = config["text_config"]["layer_types"][:12]
    (folder / "config.json").write_text(json.dumps(config))


def _injection_names(folder):
    save_file({"projection.weight": torch.eye(64), "log_a": torch.zeros(64), "bias": torch.zeros(64)},
              str(folder / "loop" / "weights.safetensors"))


def _table_rows(folder):
    save_file({"initial_state": torch.zeros(8, 64)}, str(folder / "loop" / "initial_state.safetensors"))


@pytest.mark.parametrize("change, message", [
    (_add_tensor("vision.patch.weight"), r"the checkpoint holds weights this runtime does not use: \['vision"),
    (_add_tensor("model.language_model.layers.0.mlp.bonus.weight"),
     r"the checkpoint keys do not match Qwen3.5: \['model.layers.0.mlp.bonus.weight'\]"),
    (_drop_tensor("model.language_model.norm.weight"),
     r"the checkpoint left these tensors uninitialized: \['model.norm.weight'\]"),
    (_layer_count, "the Brevix loop needs the original 24-layer Qwen3.5-2B, not 12 layers"),
    (lambda folder: (folder / "loop" / "weights.safetensors").unlink(), "the loop's injection weights are missing"),
    (_injection_names, r"unexpected Brevix injection parameter names in .*: \['bias', 'log_a', 'projection.weight'\]"),
    (_table_rows, r"the initial loop state must be \(16, 64\), not \(8, 64\)"),
], ids=["outside-the-language-model", "unexpected", "uncovered", "layers", "no-injection", "injection-names",
        "table-rows"])
def test_checkpoints_that_fail_to_load(random_models, tmp_path, change, message):
    folder = copy_checkpoint(random_models / "lm", tmp_path / "lm")
    change(folder)
    with pytest.raises(ValueError, match=message):
        load_looped_model(folder, "cpu", "float32", context=16, depth=2)


def test_the_vision_tower_of_a_full_checkpoint_is_skipped(random_models, tmp_path):
    folder = copy_checkpoint(random_models / "lm", tmp_path / "lm")
    _add_tensor("model.visual.patch_embed.proj.weight")(folder)
    model, _ = load_looped_model(folder, "cpu", "float32", context=16, depth=1)
    assert not any("visual" in name for name, _ in model.named_parameters())


def test_a_later_core_visit_alone_is_refused(random_models):
    model, _ = load_looped_model(random_models / "lm", "cpu", "float32", context=16, depth=2)
    second = model.model.layers[16]
    with pytest.raises(RuntimeError, match=f"^{runtime_module.SECOND_VISIT_ALONE}$"):
        second(torch.zeros(1, 2, 64))


# the stages

CONTEXT = 64


@pytest.fixture(scope="module")
def loaded(random_models):
    lm = TunewickBrevixTransformersLM(str(random_models / "lm"), device="cpu", dtype="float32", context=CONTEXT)
    yield lm
    lm.close()


@pytest.fixture
def runtime(loaded):
    loaded.sampling = sampling_defaults()
    return loaded


def _state(lm, stage, prefix=None, ids=()):
    return {"stage": stage, "prefix": prefix or lm.encode("<|im_start|>assistant\n"), "ids": list(ids),
            "music_tokens": []}


def _scripted(lm, monkeypatch, tokens):
    queue = list(tokens)
    histories = []

    def pick(logits, stage, recipe, history, generator):
        histories.append(list(history))
        return queue.pop(0)

    monkeypatch.setattr(lm, "pick", pick)
    return histories


def test_what_each_stage_may_emit(runtime):
    lm = runtime
    vocabulary = lm.model.lm_head.weight.shape[0]
    allowed = {stage: set(torch.nonzero(~lm.mask(stage)).flatten().tolist()) for stage in ("plan", "abc", "music")}
    assert allowed["plan"] == set(range(vocabulary)) - set(range(lm.first, lm.last + 1))
    assert allowed["abc"] == set(range(lm.text_limit))
    assert allowed["music"] == set(range(lm.first, lm.last + 1)) | lm.stops


def test_a_stage_resumed_with_40_ids_counts_them_in_the_window_from_the_first_new_token(runtime, monkeypatch):
    lm = runtime
    existing = [lm.first + value for value in range(40)]
    histories = _scripted(lm, monkeypatch, [lm.first + 50, lm.first + 51])
    state = _state(lm, "music", ids=existing)
    lm.sample(state, 1, 42, Cancel(), recorder()[1])
    assert histories == [existing, existing + [lm.first + 50]]


def test_the_penalty_over_the_history_changes_the_draw(runtime):
    # the most likely id, repeated in the window, loses its place to the next one
    lm = runtime
    recipe = {"temperature": 1.0, "top_k": 1, "top_p": 1.0, "penalty": 1.0, "window": 50}
    logits = torch.zeros(lm.model.lm_head.weight.shape[0])
    logits[lm.first + 3], logits[lm.first + 4] = 5.0, 4.0
    generator = torch.Generator().manual_seed(0)
    assert lm.pick(logits, "music", recipe, [lm.first + 3] * 3, generator) == lm.first + 3
    assert lm.pick(logits, "music", dict(recipe, penalty=1.2), [lm.first + 3] * 3, generator) == lm.first + 4
    assert lm.pick(logits, "music", dict(recipe, penalty=1.2, window=0), [lm.first + 3] * 3, generator) == lm.first + 3


@pytest.mark.parametrize("generated, limit, prefix, runs", [(10, 12, 8, 2), (0, 100, CONTEXT - 4, 4)],
                         ids=["limit", "context"])
def test_a_stage_draws_at_most_what_its_limit_and_the_context_leave(runtime, monkeypatch, generated, limit, prefix,
                                                                    runs):
    lm = runtime
    _scripted(lm, monkeypatch, [lm.first] * 200)
    state = _state(lm, "music", prefix=[5] * prefix, ids=[lm.first] * generated)
    assert lm.sample(state, 1, limit, Cancel(), recorder()[1]) == ("length", None)
    assert len(state["ids"]) == generated + runs
