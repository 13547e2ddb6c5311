"""The native looped class's pieces on plain PyTorch: its entries into the core give what the captured-graph
backbone computes for the same input, however vLLM splits the stream into hidden states and residual; the
hooks find their arguments in either calling form; repeated visits share linear modules; the split
vocabulary replaces the tied table."""

import json
from types import SimpleNamespace

import pytest
import torch

from lm_checkpoints import copy_checkpoint
from tunewick.backend.pytorch.vllm_runtime.lm_loop_native import (LATER_VISIT_ALONE, LoopHooks, share_linear_modules,
                                                                  split_vocabulary)
from tunewick.backend.pytorch.vllm_runtime.lm_vocab_split import set_stage
from tunewick.backend.pytorch.loop_boundary import logical_layers, visit_starts
from tunewick.backend.pytorch.nanovllm import NanoVLLMRunner

IDS = [12, 7, 300, 44, 5, 91, 260, 18, 3, 77]


def _entries(folder, depth, monkeypatch):
    """What the captured-graph backbone feeds the first core layer at each visit, and the streams before them."""
    monkeypatch.setenv("TUNEWICK_LOOP_DEPTH", str(depth))
    runner = NanoVLLMRunner(folder, device="cpu", context=64)
    assert runner.model.boundary_visits == visit_starts(depth)
    entered = []
    handle = runner.model.blocks[8].register_forward_pre_hook(lambda module, args: entered.append(args[0][0].clone()))
    before = {start - 1: None for start in visit_starts(depth)}
    runner.prefill(IDS, before)
    handle.remove()
    return runner.model.injection, [before[start - 1][0] for start in visit_starts(depth)], entered


def _owner(injection):
    return SimpleNamespace(injection_projection=injection.projection, injection_scale=injection.scale,
                           injection_decay=injection.decay, initial_state=injection.initial_state,
                           ortho_eps=injection.ortho_eps)


@pytest.fixture(params=["additive", "orthogonal"])
def checkpoint(request, random_models, tmp_path):
    folder = copy_checkpoint(random_models / "lm", tmp_path / "lm")
    if request.param == "orthogonal":
        (folder / "loop" / "config.json").write_text(json.dumps({"injection": "orthoinj", "ortho_eps": 0.001}))
    return folder


@pytest.mark.parametrize("depth", [2, 3])
def test_the_entries_into_the_core_match_the_captured_graph_backbone(checkpoint, depth, monkeypatch):
    injection, streams, entered = _entries(checkpoint, depth, monkeypatch)
    assert len(entered) == depth
    hooks = LoopHooks(_owner(injection))
    generator = torch.Generator().manual_seed(depth)
    # vLLM's rotary positions for a multimodal model: three rows, the text positions first
    positions = torch.stack([torch.arange(len(IDS)), torch.zeros(len(IDS), dtype=torch.int64),
                             torch.full((len(IDS),), 99)])
    for visit, (stream, expected) in enumerate(zip(streams, entered)):
        residual = torch.randn(stream.shape, generator=generator)
        if visit == 0:
            hidden, left = hooks.enter(stream - residual, residual, positions)
        else:
            hidden, left = hooks.enter_again(stream - residual, residual)
        assert left is None
        assert torch.allclose(hidden, expected, atol=1e-5, rtol=1e-5), visit


def test_a_later_visit_before_the_first_is_refused(random_models, monkeypatch):
    injection, streams, _ = _entries(random_models / "lm", 2, monkeypatch)
    with pytest.raises(RuntimeError, match=f"^{LATER_VISIT_ALONE}$"):
        LoopHooks(_owner(injection)).enter_again(streams[0], None)


class _Layer(torch.nn.Module):
    def forward(self, positions, hidden_states, residual):
        return hidden_states, residual


class _LayerWithoutPositions(torch.nn.Module):
    def forward(self, hidden_states, residual=None):
        return hidden_states, residual


def test_the_hooks_take_their_arguments_in_either_calling_form():
    width = 4
    owner = SimpleNamespace(injection_projection=torch.eye(width), injection_scale=torch.ones(width),
                            injection_decay=torch.full((width,), 0.5), initial_state=torch.arange(8.0)[:, None].repeat(1, width),
                            ortho_eps=None)
    hooks = LoopHooks(owner)
    layer = _Layer()
    first, later = hooks._layer_hook(layer, True), hooks._layer_hook(layer, False)
    hidden, residual, positions = torch.ones(3, width), torch.ones(3, width), torch.tensor([2, 3, 4])
    args, kwargs = first(layer, (positions, hidden, residual), {})
    # the stream is 2 everywhere: the write is 2, the table rows 2..4 decay to 1..2
    assert torch.equal(args[1], torch.tensor([[3.0], [3.5], [4.0]]).repeat(1, width)) and args[2] is None
    # named arguments come back in the layer's own order
    args, kwargs = later(layer, (), {"residual": None, "hidden_states": hidden, "positions": positions})
    assert torch.equal(args[1], torch.full((3, width), 2.5)) and args[2] is None and args[0] is positions
    # a layer whose forward is not given the positions finds the backbone's of this pass
    hooks.positions = positions
    plain = _LayerWithoutPositions()
    args, kwargs = hooks._layer_hook(plain, True)(plain, (hidden,), {"residual": residual})
    assert torch.equal(args[0], torch.tensor([[3.0], [3.5], [4.0]]).repeat(1, width)) and args[1] is None


class _Linear(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.weight = torch.nn.Parameter(torch.randn(2, 2))
        self.quant_method = object()


class _Block(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.mlp = torch.nn.Module()
        self.mlp.gate_up_proj = _Linear()
        self.norm = torch.nn.LayerNorm(2)


def test_repeated_visits_use_the_first_visits_linear_modules_themselves():
    layout = logical_layers(2)
    layers = torch.nn.ModuleList(_Block() for _ in layout)
    share_linear_modules(layers, layout)
    assert layers[16].mlp.gate_up_proj is layers[8].mlp.gate_up_proj
    assert layers[23].mlp.gate_up_proj is layers[15].mlp.gate_up_proj
    assert layers[24].mlp.gate_up_proj is not layers[16].mlp.gate_up_proj
    # what is not a quantised linear layer keeps its own module
    assert layers[16].norm is not layers[8].norm


def test_the_split_replaces_the_tied_table_by_its_halves():
    limit, vocabulary, width = 6, 10, 3
    table = torch.randn(vocabulary, width)
    backbone = torch.nn.Module()
    backbone.embed_tokens = torch.nn.Embedding(vocabulary, width, _weight=table.clone())
    model = torch.nn.Module()
    model.lm_head = torch.nn.Linear(width, vocabulary, bias=False)
    model.lm_head.weight = backbone.embed_tokens.weight
    old = backbone.embed_tokens
    split = split_vocabulary(model, backbone, limit, vocabulary)
    assert old.weight.shape == (0, width)
    assert torch.equal(backbone.embed_tokens(torch.tensor([0, limit, vocabulary - 1])), table[[limit, limit, vocabulary - 1]])
    assert model.lm_head.weight.data_ptr() == split.tail.data_ptr()
    hidden = torch.randn(2, width)
    set_stage("plan")
    try:
        assert torch.allclose(split.logits(hidden), hidden @ table.t())
    finally:
        set_stage(None)
