"""The looped language model as an mlx-lm model file (on the NumPy stand-in of MLX): the logical layer list
per depth, the position table, the loop boundary, the restricted head, batched rows at different positions,
and its logits against the captured-graph runtime's backbone on the same generated checkpoint."""

import json
import math

import numpy as np
import pytest
import torch

import mlx.core as mx
import mlx_lm
from lm_checkpoints import copy_checkpoint
from mlx_dspark.batch import _merge_row_caches
from mlx_lm.models.cache import make_prompt_cache
from tunewick.backend.mlx import brevix_loop
from tunewick.backend.pytorch.loop_boundary import inject


def load(folder):
    model, tokenizer = mlx_lm.load(str(folder), tokenizer_config={"trust_remote_code": True},
                                   model_config={"model_file": brevix_loop.__file__, "checkpoint": str(folder)})
    return model, tokenizer


@pytest.fixture(scope="module")
def random_lm(random_models):
    return load(random_models / "lm")


@pytest.mark.parametrize("depth, count", [("1", 24), ("2", 32), ("3", 40)], ids=["depth-1", "depth-2", "depth-3"])
def test_the_layer_list_has_one_entry_per_visit_and_the_core_is_shared(random_models, monkeypatch, depth, count):
    monkeypatch.setenv("TUNEWICK_LOOP_DEPTH", depth)
    model, _ = load(random_models / "lm")
    layers = model.layers
    assert len(layers) == count == len(make_prompt_cache(model))
    visits = int(depth)
    # mlx-lm runs the model file by its path: its classes are not this module's, so they are told by name
    boundaries = [index for index, layer in enumerate(layers) if type(layer).__name__ == "Boundary"]
    assert boundaries == [8 + 8 * visit for visit in range(visits)]
    assert [layers[index]._first for index in boundaries] == [True] + [False] * (visits - 1)
    # every visit of a core layer is the one object: its weights exist once
    for offset in range(8):
        entries = [layers[8 + 8 * visit + offset] for visit in range(visits)]
        inner = [getattr(entry, "layer", entry) if offset == 0 else entry for entry in entries]
        assert all(layer is inner[0] for layer in inner)
    taps = [index for index, layer in enumerate(layers) if type(layer).__name__ == "PositionTap"]
    assert taps == [3] and not layers[3].is_linear and layers[8].is_linear == layers[8].layer.is_linear


def test_without_a_stored_table_the_position_table_is_the_captured_graph_runtimes(random_models):
    from tunewick.backend.pytorch.loop_boundary import load_injection

    folder = random_models / "lm" / "loop"
    assert not (folder / "initial_state.safetensors").exists()
    first = brevix_loop._Loop(folder, 64, context=48)
    second = brevix_loop._Loop(folder, 64, context=48)
    captured = load_injection(folder, 64, 48, torch.bfloat16)
    expected = captured.initial_state.float().numpy()
    assert np.array_equal(np.array(first.table), expected) and np.array_equal(np.array(second.table), expected)
    # and the constants hold the values the captured-graph runtime rounds them to
    assert np.array_equal(np.array(first.decay), captured.decay.float().numpy())
    assert np.array_equal(np.array(first.projection), captured.projection.float().numpy())


def test_a_stored_table_is_used_and_its_shape_checked(random_models, tmp_path):
    from safetensors.numpy import save_file

    folder = copy_checkpoint(random_models / "lm", tmp_path / "lm")
    save_file({"initial_state": np.full((16, 64), 0.25, np.float32)}, str(folder / "loop" / "initial_state.safetensors"))
    assert np.all(np.array(brevix_loop._Loop(folder / "loop", 64, context=16).table) == 0.25)
    with pytest.raises(ValueError, match=r"the initial loop state must be \(24, 64\), not \(16, 64\)"):
        brevix_loop._Loop(folder / "loop", 64, context=24)


@pytest.mark.parametrize("epsilon", [None, 1e-3], ids=["additive", "orthogonal"])
def test_the_boundary_injects_as_the_pytorch_runtimes_do(epsilon):
    generator = np.random.default_rng(0)
    h, table = generator.normal(size=(1, 3, 8)).astype(np.float32), generator.normal(size=(10, 8)).astype(np.float32)
    loop = type("Loop", (), {})()
    loop.projection = mx.array(generator.normal(size=(8, 8)).astype(np.float32))
    loop.scale, loop.decay = mx.array(np.full(8, 0.7, np.float32)), mx.array(np.full(8, 0.5, np.float32))
    loop.table, loop.epsilon, loop.start, loop.write = mx.array(table), epsilon, 4, None
    loop.rows = lambda length: brevix_loop._Loop.rows(loop, length)
    seen = []
    first = brevix_loop.Boundary(lambda x, mask, cache: seen.append(np.array(x)) or x, loop, first=True)
    later = brevix_loop.Boundary(lambda x, mask, cache: seen.append(np.array(x)) or x, loop, first=False)
    first(mx.array(h))
    later(mx.array(h))
    write = torch.from_numpy(h) @ torch.from_numpy(np.array(loop.projection)).T * 0.7
    decay = torch.full((8,), 0.5)
    expected_first = inject(torch.from_numpy(table[4:7])[None], decay, write, epsilon)
    expected_later = inject(torch.from_numpy(h), decay, write, epsilon)
    assert np.allclose(seen[0], expected_first.numpy(), atol=1e-5)
    assert np.allclose(seen[1], expected_later.numpy(), atol=1e-5)


def test_a_restricted_head_scores_only_the_allowed_rows(random_lm):
    model, tokenizer = random_lm
    ids = mx.array([tokenizer.encode("hello", add_special_tokens=False)])
    full = np.array(model(ids, make_prompt_cache(model)))[0, -1]
    try:
        model.set_head(allow=[5, 3])
        allowed = np.array(model(ids, make_prompt_cache(model)))[0, -1]
        scored = np.array(model.model.embed_tokens.scored)[0, -1]
        assert np.isneginf(np.delete(allowed, [3, 5])).all()
        assert np.allclose(scored, full[[3, 5]], atol=1e-4) and np.allclose(allowed[[3, 5]], scored)
        model.set_head(block=(10, 20))
        blocked = np.array(model(ids, make_prompt_cache(model)))[0, -1]
        assert np.isneginf(blocked[10:21]).all() and np.allclose(np.delete(blocked, range(10, 21)),
                                                                np.delete(full, range(10, 21)), atol=1e-4)
    finally:
        model.set_head()
    assert np.allclose(np.array(model(ids, make_prompt_cache(model)))[0, -1], full, atol=1e-4)


def test_a_batch_of_rows_at_different_positions_reads_each_rows_own_table_rows(random_lm):
    model, tokenizer = random_lm
    prompts = [tokenizer.encode(text, add_special_tokens=False) for text in ("a short one", "a somewhat longer prompt here")]
    assert len(prompts[0]) != len(prompts[1])
    alone, caches = [], []
    for prompt in prompts:
        cache = make_prompt_cache(model)
        model(mx.array([prompt]), cache)
        caches.append(cache)
    follow = [7, 9]
    merged = _merge_row_caches(caches)
    batched = np.array(model(mx.array([[token] for token in follow]), merged))[:, -1]
    for row, (cache, token) in enumerate(zip(caches, follow)):
        alone.append(np.array(model(mx.array([[token]]), cache))[0, -1])
    assert np.allclose(batched, np.stack(alone), atol=1e-4)


def test_the_logits_are_the_captured_graph_runtimes_on_the_taught_checkpoint(tiny_models, monkeypatch):
    from tunewick.backend.pytorch.nanovllm.runner import NanoVLLMRunner

    monkeypatch.setenv("TUNEWICK_NANOVLLM_BITS", "16")
    model, tokenizer = load(tiny_models / "lm")
    ids = tokenizer.encode("<|im_start|>user\na song about the sea<|im_end|>", add_special_tokens=False)
    runner = NanoVLLMRunner(str(tiny_models / "lm"), device="cpu")
    cache = make_prompt_cache(model)
    steps = [(np.array(model(mx.array([ids]), cache))[0, -1], runner.prefill(ids).float().numpy())]
    for token in (5, 17, 300):
        steps.append((np.array(model(mx.array([[token]]), cache))[0, -1], runner.decode(token).float().numpy()))
    for mine, theirs in steps:
        # the captured-graph runtime's rotary tables are rounded to bfloat16, MLX's are not
        assert np.abs(mine - theirs).max() < 2e-3 * np.abs(theirs).max()
        assert mine.argmax() == theirs.argmax()


def test_a_checkpoint_for_another_layer_count_is_refused(random_models, tmp_path):
    folder = copy_checkpoint(random_models / "lm", tmp_path / "lm")
    config = json.loads((folder / "config.json").read_text())
    text = config["text_config"]
    text["layer_types"] = text["layer_types"][:20]
    text["num_hidden_layers"] = 20
    (folder / "config.json").write_text(json.dumps(config))
    weights = {name: value for name, value in mx.load(str(folder / "model.safetensors")).items()
               if not any(f"layers.{index}." in name for index in range(20, 24))}
    mx.save_safetensors(str(folder / "model.safetensors"), weights)
    with pytest.raises(ValueError, match="the Brevix loop needs the 24-layer Qwen3.5 checkpoint, not 20 layers"):
        load(folder)


def test_bfloat16_rounding_is_to_nearest_even():
    values = np.array([1.0, 1.00390625, 1.01171875, -3.1415927, math.inf], np.float32)
    assert brevix_loop.bfloat16_values(values).tolist() == \
        torch.from_numpy(values).to(torch.bfloat16).float().tolist()


def test_a_lora_on_a_core_layer_is_merged_once_although_the_core_is_visited_twice(random_models, tmp_path,
                                                                                     monkeypatch):
    from test_mlx_lora import _adapter
    from tunewick import lora

    name = "model.language_model.layers.9.mlp.down_proj"
    monkeypatch.delenv(lora.ENV, raising=False)
    plain, _ = load(random_models / "lm")
    pairs = _adapter(tmp_path / "adapter", [(name, 64, 128)], "brevix")
    adapted, _ = load(random_models / "lm")
    a, b = pairs[name]
    # alpha 4 over rank 2, at half strength
    delta = np.array(adapted.layers[9].mlp.down_proj.weight) - np.array(plain.layers[9].mlp.down_proj.weight)
    assert np.allclose(delta, b @ a, atol=1e-4)
    assert adapted.layers[17].mlp is adapted.layers[9].mlp
