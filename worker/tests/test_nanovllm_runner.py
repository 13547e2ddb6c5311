"""The runner of one sequence: prefill, decode steps, blocks, verify and commit, the restricted head,
the context limits, the graph capture's guards, and the weight width of a checkpoint."""

import contextlib

import pytest
import torch

from tunewick.backend.pytorch.nanovllm import NanoVLLMRunner, quant, runner as runner_module

CONTEXT = 96


@pytest.fixture
def runner(random_models):
    return NanoVLLMRunner(random_models / "lm", device="cpu", context=CONTEXT)


PREFIX = [5, 17, 300, 42, 8, 99, 123, 7, 64, 250, 11]
BLOCK = [31, 200, 77, 3, 150]


def _state(runner):
    return {"ctx": int(runner.kv.ctx), "position": runner.position, "conv": runner.gdn.conv.clone(),
            "rec": runner.gdn.rec.clone(), "k": runner.kv.k[:, :int(runner.kv.ctx)].clone(),
            "v": runner.kv.v[:, :int(runner.kv.ctx)].clone()}


def _assert_same_caches(a, b, exact=False):
    assert (a["ctx"], a["position"]) == (b["ctx"], b["position"])
    for name in ("conv", "rec", "k", "v"):
        if exact:
            assert torch.equal(a[name], b[name]), name
        else:
            assert torch.allclose(a[name].float(), b[name].float(), atol=3e-2, rtol=3e-2), name


def _close(a, b):
    return torch.nn.functional.cosine_similarity(a.float(), b.float(), dim=-1).min() > 0.999


def test_a_block_gives_what_as_many_decode_steps_give(runner):
    runner.prefill(PREFIX)
    steps = torch.stack([runner.decode(token) for token in BLOCK])
    stepped = _state(runner)
    runner.prefill(PREFIX)
    rows = runner.extend(BLOCK)
    assert rows.shape == steps.shape
    assert _close(rows, steps)
    together = _state(runner)
    # the same columns up to rounding: on the CPU a block's projections multiply as matrix products,
    # a step's as matrix-vector products, and the difference passes on through the visits
    _assert_same_caches(together, stepped)


def _decoded(runner, tokens):
    runner.prefill(PREFIX)
    rows = torch.stack([runner.decode(token) for token in tokens])
    return rows, _state(runner)


@pytest.mark.parametrize("steps", ["compiled", "python"])
def test_the_cpu_decode_steps_give_the_layers_own_values_to_the_bit(random_models, steps):
    # long enough for the attention to read earlier decode steps' keys, not only the prefill's
    tokens = BLOCK * 4
    stepped = NanoVLLMRunner(random_models / "lm", device="cpu", context=CONTEXT)
    stepped.prefill(PREFIX)
    if steps == "compiled":
        assert stepped.capture() is True and stepped.model.steps.compiled
    layered = NanoVLLMRunner(random_models / "lm", device="cpu", context=CONTEXT)
    layered.model.steps = None
    expected, caches = _decoded(layered, tokens)
    rows, stepped_caches = _decoded(stepped, tokens)
    assert torch.equal(rows, expected)
    _assert_same_caches(stepped_caches, caches, exact=True)


def test_cpu_steps_that_cannot_compile_run_as_python(random_models, monkeypatch):
    def refuse(module):
        raise RuntimeError("undefined value\nmore detail")

    runner = NanoVLLMRunner(random_models / "lm", device="cpu", context=CONTEXT)
    expected = _decoded(runner, BLOCK)[0]
    monkeypatch.setattr(torch.jit, "script", refuse)
    runner.prefill(PREFIX)
    assert runner.capture() is False and runner.disabled is True
    monkeypatch.undo()
    # not tried again at the next stage; the tokens are the same
    assert runner.capture() is False and not runner.model.steps.compiled
    assert torch.equal(_decoded(runner, BLOCK)[0], expected)


@pytest.mark.parametrize("accepted", [0, 1, 3, 5])
def test_verify_then_commit_leaves_the_caches_of_a_prefill_of_the_kept_tokens(runner, accepted):
    runner.prefill(PREFIX)
    verified = runner.verify(BLOCK)
    runner.commit(accepted, BLOCK)
    if accepted == len(BLOCK):
        assert runner.position == len(PREFIX) + len(BLOCK)
    committed = _state(runner)
    following = runner.decode(9)
    runner.prefill(PREFIX + BLOCK[:accepted])
    _assert_same_caches(committed, _state(runner))
    assert _close(following, runner.decode(9))
    assert verified.shape[0] == len(BLOCK)


def test_commit_needs_a_verify_before_it(runner):
    runner.prefill(PREFIX)
    with pytest.raises(ValueError, match="commit needs a verify call before it"):
        runner.commit(1, BLOCK)
    runner.verify(BLOCK)
    runner.commit(2, BLOCK)
    with pytest.raises(ValueError, match="commit needs a verify call before it"):
        runner.commit(1, BLOCK)


def test_the_prefix_must_leave_eight_positions_free(runner):
    runner.prefill(list(range(1, CONTEXT - 8 + 1)))
    assert runner.position == CONTEXT - 8
    for length, message in ((CONTEXT - 7, f"the prefix is {CONTEXT - 7} tokens, the context is {CONTEXT}"),
                            (CONTEXT + 1, f"the prefix is {CONTEXT + 1} tokens, the KV cache holds {CONTEXT}"),
                            (0, "the language model needs a non-empty prompt")):
        with pytest.raises(ValueError, match=message):
            runner.prefill(list(range(length)))


def test_a_refused_block_changes_nothing(runner):
    runner.prefill(list(range(1, CONTEXT - 8 + 1)))
    before = _state(runner)
    with pytest.raises(ValueError, match=f"the block would reach {CONTEXT + 1} tokens, the context is {CONTEXT}"):
        runner.extend([1] * 9)
    with pytest.raises(ValueError, match="a verification block needs at least one token"):
        runner.verify([])
    _assert_same_caches(_state(runner), before, exact=True)
    with pytest.raises(ValueError, match="commit needs a verify call before it"):
        runner.commit(0, [])


def test_the_restricted_head(runner):
    table = runner.model.embed.weight
    rows = list(range(400, 1400))
    ids = runner.set_vocabulary(rows)
    assert ids.tolist() == rows
    # one run is a slice of the tied table, no copy
    assert runner._head.data_ptr() == table[400].data_ptr() and runner._head.shape[0] == 1000
    hidden = torch.randn(64, dtype=table.dtype)
    # the product of the rows alone may sum in another order than the whole table's
    torch.testing.assert_close(runner.logits(hidden), (table @ hidden)[400:1400], rtol=1e-5, atol=1e-5)
    stray = [7, 9] + rows
    runner.set_vocabulary(stray)
    assert runner._head.shape[0] == 1002
    assert torch.equal(runner._head[:2], table[[7, 9]]) and torch.equal(runner._head[2:], table[400:1400])
    assert runner.set_vocabulary(None) is None and runner._head is table
    assert runner.set_vocabulary(list(range(table.shape[0]))) is None


def test_capture_on_the_cpu_compiles_its_decode_steps(runner, random_models):
    # the CPU has no device graph: its capture compiles the one-token steps, once, unless eager
    runner.prefill(PREFIX)
    assert not runner.model.steps.compiled
    assert runner.capture() is True and runner.model.steps.compiled and runner.disabled is False
    steps = runner.model.steps
    runner.prefill(PREFIX)
    assert runner.capture() is True and runner.model.steps is steps
    eager = NanoVLLMRunner(random_models / "lm", device="cpu", context=CONTEXT, eager=True)
    eager.prefill(PREFIX)
    assert eager.capture() is False and not eager.model.steps.compiled


@contextlib.contextmanager
def _pretend_gpu(monkeypatch, record):
    monkeypatch.setattr(NanoVLLMRunner, "_gpu", property(lambda self: True))
    monkeypatch.setattr(NanoVLLMRunner, "_synchronize", lambda self: None)
    monkeypatch.setattr(NanoVLLMRunner, "_side_stream", lambda self: contextlib.nullcontext())
    monkeypatch.setattr(NanoVLLMRunner, "_record", record)
    yield


def test_a_failed_capture_restores_the_caches_and_decodes_eagerly(runner, monkeypatch):
    def fail(self):
        raise RuntimeError("operation not permitted when stream is capturing\nmore detail")

    runner.prefill(PREFIX)
    before = _state(runner)
    eager = runner.decode(9)
    runner.prefill(PREFIX)
    with _pretend_gpu(monkeypatch, fail):
        assert runner.capture() is False
    # the warm-ups ran and were undone
    _assert_same_caches(_state(runner), before, exact=True)
    assert runner.disabled is True
    assert torch.equal(runner.decode(9), eager)


def test_no_capture_near_the_end_of_the_context(runner, monkeypatch):
    recorded = []
    with _pretend_gpu(monkeypatch, lambda self: recorded.append(True) or (None, None)):
        runner.prefill(list(range(1, CONTEXT - 8 + 1)))
        for _ in range(5):
            runner.decode(3)
        assert runner.capture() is False and runner.disabled is False and not recorded
        runner.prefill(PREFIX)
        assert runner.capture() is True and recorded


@pytest.mark.skipif(not torch.cuda.is_available(), reason="graph capture needs a GPU")
def test_graph_replay_gives_the_eager_logits(random_models):
    graph = NanoVLLMRunner(random_models / "lm", device="cuda", context=CONTEXT)
    eager = NanoVLLMRunner(random_models / "lm", device="cuda", context=CONTEXT, eager=True)
    for each in (graph, eager):
        each.prefill(PREFIX)
    assert graph.capture() is True and eager.capture() is False
    for token in BLOCK:
        assert torch.equal(graph.decode(token), eager.decode(token))


def test_the_runtime_runs_16_bit_types_only(random_models):
    with pytest.raises(ValueError, match="bfloat16 or float16, not float32"):
        NanoVLLMRunner(random_models / "lm", device="cpu", dtype="float32", context=CONTEXT)


@pytest.mark.parametrize("folder, precision", [("lm", "BF16"), ("lm-int8", "INT8 (96 layers)"),
                                               ("lm-int4", "INT4 (96 layers)")])
def test_weight_precision(random_models, monkeypatch, folder, precision):
    monkeypatch.setattr(quant, "CHUNK", 64)
    monkeypatch.delenv(quant.BITS_ENV, raising=False)
    loaded = NanoVLLMRunner(random_models / folder, device="cpu", context=CONTEXT)
    assert loaded.weight_precision == precision
    # without the kernels a packed checkpoint runs dequantized, merged as the kernels would run it
    attention = loaded.model.blocks[3].self_attn
    assert attention.qkv_proj is not None or folder == "lm"
    assert torch.isfinite(loaded.prefill(PREFIX)).all()


@pytest.mark.parametrize("asked", ["8", "16"])
def test_a_packed_checkpoint_keeps_its_own_width(random_models, monkeypatch, asked):
    monkeypatch.setattr(quant, "CHUNK", 64)
    monkeypatch.setenv(quant.BITS_ENV, asked)
    with pytest.raises(ValueError, match=f"the checkpoint holds INT4 packed weights; --bits {asked} does not apply"):
        NanoVLLMRunner(random_models / "lm-int4", device="cpu", context=CONTEXT)


def test_release_drops_the_model(runner):
    runner.release()
    assert runner.model is None and runner.kv is None and runner._head is None
    assert runner_module.RESERVED_POSITIONS == 8
