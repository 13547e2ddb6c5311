"""Weight maps, the shared Qwen tower and its sampler on MLX (the NumPy stand-in), on small seeded folders."""

import json

import numpy as np
import pytest
from safetensors.numpy import save_file

import mlx.core as mx
from mlx_lm.models.cache import KVCache
from tunewick.backend.mlx import weights as w
from tunewick.backend.mlx.weights import Qwen, Weights, penalize_window
from tunewick.backend.whole_song import Interrupted

HIDDEN, HEADS, DIM, VOCAB = 64, 2, 32, 96


def _qwen_folder(folder, tied=True, seed=0):
    rng = np.random.default_rng(seed)
    tensors = {"model.embed_tokens.weight": rng.normal(size=(VOCAB, HIDDEN)), "model.norm.weight": np.ones(HIDDEN)}
    for layer in range(2):
        base = f"model.layers.{layer}"
        for name, shape in (("self_attn.q_proj", (HEADS * DIM, HIDDEN)), ("self_attn.k_proj", (DIM, HIDDEN)),
                            ("self_attn.v_proj", (DIM, HIDDEN)), ("self_attn.o_proj", (HIDDEN, HEADS * DIM)),
                            ("mlp.gate_proj", (128, HIDDEN)), ("mlp.up_proj", (128, HIDDEN)),
                            ("mlp.down_proj", (HIDDEN, 128))):
            tensors[f"{base}.{name}.weight"] = rng.normal(size=shape) / np.sqrt(shape[1])
        for name, size in (("self_attn.q_norm", DIM), ("self_attn.k_norm", DIM), ("input_layernorm", HIDDEN),
                           ("post_attention_layernorm", HIDDEN)):
            tensors[f"{base}.{name}.weight"] = 1 + 0.1 * rng.normal(size=size)
    tensors["model.layers.1.mlp.nar_gate.weight"] = rng.normal(size=(64, 64))
    if not tied:
        tensors["lm_head.weight"] = rng.normal(size=(VOCAB, HIDDEN)) / 8
    folder.mkdir(parents=True, exist_ok=True)
    save_file({name: value.astype(np.float32) for name, value in tensors.items()}, str(folder / "model.safetensors"))
    (folder / "config.json").write_text(json.dumps({"num_hidden_layers": 2, "hidden_size": HIDDEN, "head_dim": DIM,
                                                    "num_attention_heads": HEADS, "rope_theta": 10000.0}))
    return folder


@pytest.fixture(scope="module")
def qwen(tmp_path_factory):
    return Qwen(_qwen_folder(tmp_path_factory.mktemp("qwen")))


def test_a_later_file_wins_a_name_and_an_empty_folder_is_refused(tmp_path):
    save_file({"x": np.zeros(2, np.float32), "a_only": np.ones(1, np.float32)}, str(tmp_path / "a.safetensors"))
    save_file({"x": np.full(2, 7, np.float32)}, str(tmp_path / "b.safetensors"))
    merged = w.tensors(tmp_path)
    assert np.array(merged["x"]).tolist() == [7, 7] and "a_only" in merged
    with pytest.raises(FileNotFoundError, match="^No safetensors in"):
        w.tensors(tmp_path / "none")


def test_quantising_keeps_sixteen_bits_and_refuses_other_widths():
    rng = np.random.default_rng(0)
    values = {"a.weight": mx.array(rng.normal(size=(8, 128)).astype(np.float32)), "a.bias": mx.ones((8,)),
              "skip.weight": mx.array(rng.normal(size=(8, 64)).astype(np.float32))}
    kept = Weights(values)
    kept.quantize(16, lambda name: True)
    assert kept.quantized == {} and set(kept.w) == set(values)
    with pytest.raises(ValueError, match="^Expected 4, 8 or 16 bits$"):
        Weights(values).quantize(2, lambda name: True)
    packed = Weights(values)
    packed.quantize(8, lambda name: name.startswith("a."))
    assert set(packed.quantized) == {"a"} and "skip.weight" in packed.w and "a.bias" in packed.w
    x = mx.array(rng.normal(size=(3, 128)).astype(np.float32))
    full = np.array(kept.linear("a", x))
    assert np.abs(np.array(packed.linear("a", x)) - full).max() < 0.02 * np.abs(full).max()


PENALTIES = [
    ("no-history", [], 2.0, [2.0, -1.0, 3.0]),
    ("penalty-one", [0, 1], 1.0, [2.0, -1.0, 3.0]),
    ("repeated-ids-count", [0, 0, 1], 2.0, [0.5, -2.0, 3.0]),
]


@pytest.mark.parametrize("history, penalty, expected", [case[1:] for case in PENALTIES],
                         ids=[case[0] for case in PENALTIES])
def test_the_window_penalty_divides_positive_and_multiplies_negative_scores(history, penalty, expected):
    scores = mx.array([2.0, -1.0, 3.0])
    assert np.array(penalize_window(scores, history, penalty)).tolist() == expected


def test_decoding_with_caches_gives_the_whole_sequences_states(qwen):
    ids = [5, 17, 3, 60, 2]
    whole, kept = qwen.forward(mx.array([ids]))
    caches = [KVCache() for _ in range(qwen.depth)]
    steps = [qwen.forward(mx.array([[token]]), caches)[0, -1] for token in ids]
    assert np.allclose(np.array(mx.stack(steps)), np.array(whole[0]), atol=1e-4)
    # the same last position from the first four positions' keys and values
    h = qwen.norm("model.layers.0.input_layernorm", qwen.w["model.embed_tokens.weight"][mx.array([[2]])])
    previous = (kept[0][0][:, :, :4], kept[0][1][:, :, :4])
    alone = qwen.attention("model.layers.0.self_attn", h, dim=DIM, base=qwen.base, previous=previous)
    fresh = []
    qwen.attention("model.layers.0.self_attn", qwen.norm("model.layers.0.input_layernorm",
                   qwen.w["model.embed_tokens.weight"][mx.array([ids])]), dim=DIM, base=qwen.base, mask="causal",
                   cache=fresh)
    assert np.allclose(np.array(fresh[0][0][:, :, 4:]), np.array(kept[0][0][:, :, 4:]), atol=1e-5)
    assert alone.shape == (1, 1, HIDDEN)


def _greedy(model, prompt, allowed, count):
    ids, out = list(prompt), []
    for _ in range(count):
        hidden, _ = model.forward(mx.array([ids]))
        logits = np.array(model._head(hidden[:, -1])[0])[allowed.start:allowed.stop]
        out.append(int(np.argmax(logits)) + allowed.start)
        ids.append(out[-1])
    return out


@pytest.mark.parametrize("tied", [True, False], ids=["tied-head", "own-head"])
def test_top_k_one_always_yields_the_best_allowed_id(tmp_path, tied):
    model = Qwen(_qwen_folder(tmp_path, tied=tied))
    allowed = range(10, 60)
    drawn = list(model.sample([1, 2, 3], allowed, 6, 0, {"top_k": 1}, lambda: False))
    assert drawn == _greedy(model, [1, 2, 3], allowed, 6)


def test_ties_at_the_kth_score_all_stay():
    scores = mx.array([3.0, 2.0, 2.0, 1.0])
    generator = np.random.default_rng(0)
    seen = {Qwen._draw(scores, 2, 1.0, 1.0, generator) for _ in range(300)}
    assert seen == {0, 1, 2}


def test_a_stop_cannot_end_the_song_before_its_minimum(qwen, monkeypatch):
    logits = np.zeros(VOCAB, np.float32)
    logits[90] = 50.0  # the stop id, far above every allowed id
    logits[20] = 5.0
    monkeypatch.setattr(qwen, "_head", lambda hidden: mx.array(logits[None]))
    settings = {"top_k": 1}
    assert list(qwen.sample([1], range(10, 40), 8, 0, settings, lambda: False, stop=90, minimum=2)) == [20, 20]
    assert list(qwen.sample([1], range(10, 40), 8, 0, settings, lambda: False, stop=90)) == []


def test_the_draws_come_from_the_calls_own_generator(qwen):
    settings = {"temperature": 1.0, "top_p": 0.95}
    first = list(qwen.sample([4, 5], range(0, VOCAB), 5, 123, settings, lambda: False))
    second = []
    for token in qwen.sample([4, 5], range(0, VOCAB), 5, 123, settings, lambda: False):
        mx.random.normal((16,))  # acoustic work between two draws
        second.append(token)
    assert first == second


def test_a_cancel_stops_the_sampler(qwen):
    with pytest.raises(Interrupted):
        list(qwen.sample([1], range(0, VOCAB), 4, 0, {}, lambda: True))


def test_only_the_autoregressive_layers_are_quantised(tmp_path):
    model = Qwen(_qwen_folder(tmp_path, tied=False), bits=8)
    assert "lm_head" in model.quantized and "model.layers.0.self_attn.q_proj" in model.quantized
    assert "model.embed_tokens.weight" in model.w and "model.layers.1.mlp.nar_gate.weight" in model.w
    assert not any(".nar_" in name for name in model.quantized)
