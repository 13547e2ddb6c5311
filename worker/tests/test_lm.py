"""The vLLM runtime without a vLLM engine: the process environment set before PyTorch loads, the engine's
options for each platform, each stage's request, and the stages on a scripted engine behind the runtime's
one engine interface (what it asks for, what it emits, how it stops, holds and cancels)."""

import pickle
import threading
import time
from pathlib import Path
from types import SimpleNamespace

import pytest
from transformers import AutoTokenizer

from stage_job import Cancel, recorder
from tunewick.backend.pytorch.vllm_runtime import lm
from tunewick.backend.pytorch.vllm_runtime.lm import (Launch, Platform, VllmStages, engine_options,
                                                      prepare_process_environment, request_parameters)
from tunewick.backend.pytorch.vllm_runtime.lm_engine import Output
from tunewick.backend.vllm_budget import GIB, MIB
from tunewick.lm.controls import Paused
from tunewick.options import sampling_defaults

# the process environment


def _finder(folders):
    """A module finder that knows only these packages, each at its folder."""
    def find(name):
        folder = folders.get(name)
        return None if folder is None else SimpleNamespace(submodule_search_locations=[str(folder)], origin=None)
    return find


def _sdk(tmp_path, versioned=True):
    sdk = tmp_path / "_rocm_sdk_core"
    (sdk / "lib").mkdir(parents=True)
    if versioned:
        (sdk / ".info").mkdir()
        (sdk / ".info" / "version").write_text("7.0\n")
    return sdk


@pytest.mark.parametrize("environ, versioned, rocm_home", [
    ({}, True, "sdk"),
    ({"ROCM_PATH": "/opt/rocm"}, True, None),
    ({"ROCM_HOME": "/opt/rocm"}, True, "/opt/rocm"),
    ({}, False, None),
], ids=["sdk-becomes-rocm-home", "rocm-path-kept", "rocm-home-kept", "sdk-without-version"])
def test_the_rocm_sdk_of_the_framework_wheels_comes_first(tmp_path, environ, versioned, rocm_home):
    sdk = _sdk(tmp_path, versioned)
    environ = dict(environ, LD_LIBRARY_PATH="/usr/lib/x")
    prepare_process_environment(environ, _finder({"_rocm_sdk_core": sdk}))
    assert environ["LD_LIBRARY_PATH"] == f"{sdk / 'lib'}:/usr/lib/x"
    assert environ.get("ROCM_HOME") == (str(sdk) if rocm_home == "sdk" else rocm_home)


def test_moore_threads_defaults_leave_what_the_user_set():
    environ = {"PYTHONUNBUFFERED": "0", "VLLM_PLUGINS": "x"}
    prepare_process_environment(environ, _finder({"torch_musa": Path("/nowhere")}))
    assert environ == {"PYTHONUNBUFFERED": "0", "VLLM_PLUGINS": "x", "SAFETENSORS_FAST_GPU": "1",
                       "VLLM_WORKER_MULTIPROC_METHOD": "spawn"}


def test_without_either_runtime_nothing_changes():
    environ = {"LD_LIBRARY_PATH": "/a"}
    prepare_process_environment(environ, _finder({}))
    assert environ == {"LD_LIBRARY_PATH": "/a"}


# the engine's options


def _launch(**changes):
    return Launch(**{"checkpoint": Path("/models/lm"), "depth": 2, "text_limit": 248044, **changes})


def _platform(**changes):
    return Platform(**{"kind": "cuda", "capability": (8, 9), "total_memory": 24 * GIB, "flashinfer": True,
                       **changes})


def _options(launch=None, platform=None, **environ):
    return engine_options(launch or _launch(), platform or _platform(), dict(environ))


@pytest.mark.parametrize("gib, cache, share", [(12, 1024 * MIB, 0.4), (24, 4096 * MIB, 0.6), (10.5, 512 * MIB, 0.3),
                                               (8, 512 * MIB, 0.3)], ids=["12-gib", "24-gib", "10.5-gib", "8-gib"])
def test_memory_not_given_comes_from_the_card(gib, cache, share):
    options = _options(platform=_platform(total_memory=int(gib * GIB))).options
    assert (options["kv_cache_memory_bytes"], options["gpu_memory_utilization"]) == (cache, share)


def test_each_given_memory_value_is_kept():
    options = _options(_launch(kv_cache_memory_bytes=123, gpu_memory_utilization=None)).options
    assert (options["kv_cache_memory_bytes"], options["gpu_memory_utilization"]) == (123, 0.6)
    options = _options(_launch(gpu_memory_utilization=0.35)).options
    assert (options["kv_cache_memory_bytes"], options["gpu_memory_utilization"]) == (4096 * MIB, 0.35)


@pytest.mark.parametrize("platform, environ, split, max_batch, architecture", [
    (_platform(), {"TUNEWICK_SPLIT_VOCAB": "1"}, True, 1, lm.NATIVE_ARCHITECTURE),
    (_platform(kind="rocm", amd_backbone=True), {"TUNEWICK_SPLIT_VOCAB": "1"}, False, 4, lm.AMD_ARCHITECTURE),
    (_platform(kind="rocm"), {"TUNEWICK_SPLIT_VOCAB": "1"}, True, 1, lm.NATIVE_ARCHITECTURE),
    (_platform(), {"TUNEWICK_SPLIT_VOCAB": "0"}, False, 4, lm.NATIVE_ARCHITECTURE),
], ids=["cuda", "rocm-fused-backbone", "rocm-without-fused-backbone", "off"])
def test_the_split_vocabulary_needs_the_native_backbone(platform, environ, split, max_batch, architecture):
    setup = engine_options(_launch(), platform, environ)
    assert (setup.split, setup.max_batch, setup.architecture) == (split, max_batch, architecture)
    processors = setup.options["logits_processors"]
    assert processors[-2:] == list(lm.PROCESSORS)
    assert (processors[0] == lm.STAGE_MARKER) == split
    assert setup.options.get("enable_prompt_embeds", False) == split
    assert setup.options["hf_overrides"].keywords["split_limit"] == (248044 if split else None)


def test_the_looped_configuration_override_travels_to_vllms_child_processes():
    override = _options().options["hf_overrides"]
    copy = pickle.loads(pickle.dumps(override))
    assert copy.keywords == {"depth": 2, "architecture": lm.NATIVE_ARCHITECTURE,
                             "injection_path": "/models/lm/loop/weights.safetensors", "split_limit": None}


@pytest.mark.parametrize("platform, environ, dtype", [
    (_platform(capability=(7, 5)), {}, "float16"),
    (_platform(capability=(8, 0)), {}, "bfloat16"),
    (_platform(kind="rocm", capability=(7, 0)), {}, "bfloat16"),
    (_platform(capability=(7, 5)), {"TUNEWICK_VLLM_DTYPE": "float32"}, "float32"),
], ids=["turing", "ampere", "rocm", "named"])
def test_the_compute_type(platform, environ, dtype):
    assert engine_options(_launch(), platform, environ).options["dtype"] == dtype


def test_the_options_every_engine_gets():
    options = _options(_launch(apc=True, eager=True)).options
    expected = {"model": "/models/lm", "tensor_parallel_size": 1, "language_model_only": True, "max_model_len": 24576,
                "max_num_seqs": 4, "max_num_batched_tokens": 16384, "enable_prefix_caching": True,
                "enforce_eager": True, "mamba_ssm_cache_dtype": "float32", "mamba_cache_mode": "align"}
    assert {key: options[key] for key in expected} == expected
    assert "speculative_config" not in options and "additional_config" not in options


def test_a_matched_drafter_turns_speculative_decoding_on():
    options = _options(_launch(draft=Path("/models/lm/.tunewick/drafter"))).options
    assert options["speculative_config"] == {"method": "riduve", "model": "/models/lm/.tunewick/drafter",
                                             "num_speculative_tokens": 7, "draft_sample_method": "probabilistic",
                                             "adaptive_verification": False}
    assert options["compilation_config"]["cudagraph_capture_sizes"] == [1, 2, 4, 8, 16, 24, 32]


@pytest.mark.parametrize("platform, key, value", [
    (_platform(flashinfer=False), "additional_config", {"gdn_prefill_backend": "triton"}),
    (_platform(kind="rocm", aiter_unified_attention=True), "attention_backend", "ROCM_AITER_UNIFIED_ATTN"),
    (_platform(kind="rocm"), "attention_backend", None),
], ids=["cuda-without-flashinfer", "rocm-with-aiter", "rocm-without-aiter"])
def test_platform_options(platform, key, value):
    environ = {}
    assert engine_options(_launch(), platform, environ).options.get(key) == value
    assert environ.get("VLLM_USE_BREAKABLE_CUDAGRAPH") == ("1" if platform.kind == "rocm" else None)


@pytest.mark.parametrize("draft, environ, compilation, chunked, attention", [
    (None, {}, {"mode": "NONE", "cudagraph_mode": "FULL_DECODE_ONLY", "cudagraph_capture_sizes": [1, 2, 4]}, False,
     "FLASH_ATTN"),
    (Path("/d"), {"TUNEWICK_MUSA_COMPILE": "1", "TUNEWICK_MUSA_CHUNKED_PREFILL": "1",
                  "TUNEWICK_MUSA_ATTENTION": "TORCH_SDPA"},
     {"mode": "VLLM_COMPILE", "cudagraph_mode": "FULL_DECODE_ONLY",
      "cudagraph_capture_sizes": [1, 2, 4, 8, 16, 24, 32]}, True, "TORCH_SDPA"),
    # a variable set empty, as a shell leaves it, is no choice
    (None, {"TUNEWICK_MUSA_ATTENTION": ""},
     {"mode": "NONE", "cudagraph_mode": "FULL_DECODE_ONLY", "cudagraph_capture_sizes": [1, 2, 4]}, False,
     "FLASH_ATTN"),
], ids=["defaults", "compiled-drafting", "empty-attention-choice"])
def test_moore_threads_options_come_last(draft, environ, compilation, chunked, attention):
    options = engine_options(_launch(draft=draft), _platform(kind="musa", capability=(2, 2)), environ).options
    assert options["compilation_config"] == compilation
    assert options["enable_chunked_prefill"] == chunked
    assert options["attention_backend"] == attention
    # one prefill is one batch
    assert options["max_num_batched_tokens"] == 24576


@pytest.mark.parametrize("platform, environ, message", [
    (_platform(), {"VLLM_USE_V2_MODEL_RUNNER": "0"}, lm.NEEDS_V2),
    (_platform(kind=None), {}, lm.NO_GPU),
], ids=["model-runner-v1", "no-gpu"])
def test_engines_that_cannot_run_the_recipe(platform, environ, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        engine_options(_launch(), platform, environ)


def test_model_runner_v2_is_asked_for_unless_the_user_chose():
    environ = {}
    engine_options(_launch(), _platform(), environ)
    assert environ["VLLM_USE_V2_MODEL_RUNNER"] == "1"


@pytest.mark.parametrize("scheme, name", [("int4", "4-bit"), ("int8", "8-bit"), ("bf16", "BF16"), ("fp8", "FP8"),
                                          ("mxfp8", "MXFP8"), (None, "mixed"), ("mlx", "mixed")])
def test_weight_precision_names(scheme, name):
    assert lm.weight_precision(scheme) == name


def test_aiter_is_looked_up_as_files(tmp_path):
    package = tmp_path / "aiter"
    (package / "ops" / "triton").mkdir(parents=True)
    find = _finder({"aiter": package})
    assert not lm._aiter_unified_attention(find)
    (package / "ops" / "triton" / "unified_attention").mkdir()
    assert lm._aiter_unified_attention(find)
    assert not lm._aiter_unified_attention(_finder({}))


# each stage's request

VOCABULARY = lm.Vocabulary(first=100, last=199, text_limit=90, plan_stops=frozenset({95, 93}),
                           stops=frozenset({94, 92}))


@pytest.mark.parametrize("stage, expected", [
    ("plan", {"stop_token_ids": [93, 95], "detokenize": False,
              "extra_args": {"tunewick_vocab_block": [100, 199]}}),
    ("abc", {"stop": ["</abc>"], "include_stop_str_in_output": True,
             "extra_args": {"tunewick_vocab_limit": 90, "tunewick_penalty": 1.005, "tunewick_window": 100,
                            "tunewick_stage_history": 7}}),
    ("music", {"stop_token_ids": [92, 94], "detokenize": False,
               "extra_args": {"tunewick_penalty": 1.2, "tunewick_window": 50, "tunewick_stage_history": 7}}),
])
def test_each_stages_request(stage, expected):
    recipe = sampling_defaults()[stage]
    params = request_parameters(stage, recipe, 42, 30, 7, VOCABULARY)
    assert params == {"seed": 42, "max_tokens": 30, "temperature": recipe["temperature"], "top_k": recipe["top_k"],
                      "top_p": recipe["top_p"], **expected}


def test_the_split_vocabulary_names_the_stage_of_each_request():
    params = request_parameters("music", sampling_defaults()["music"], 1, 5, 0, VOCABULARY, split=True)
    assert params["extra_args"]["tunewick_stage"] == "music"
    params = request_parameters("plan", sampling_defaults()["plan"], 1, 5, 0, VOCABULARY, split=True)
    assert params["extra_args"] == {"tunewick_vocab_block": [100, 199], "tunewick_stage": "plan"}


# the stages on a scripted engine


class ScriptedEngine:
    """The engine interface, answering each request with the next script: a list of `Output`s.

    It records every request, which requests were left before their end
    (the runtime closed their stream), and its pauses.
    """

    def __init__(self, *scripts):
        self.scripts = list(scripts)
        self.requests = []
        self.left = []
        self.events = []
        self.closed = False

    def stream(self, request_id, prompt_ids, params):
        self.requests.append((request_id, list(prompt_ids), params))
        script = self.scripts.pop(0)
        finished = False
        try:
            for output in script:
                if callable(output):
                    output = output()
                finished = output.finished
                yield output
        finally:
            if not finished:
                self.left.append(request_id)

    def pause(self):
        self.events.append("pause")

    def resume(self):
        self.events.append("resume")

    def close(self):
        self.closed = True


@pytest.fixture(scope="module")
def tokenizer(random_models):
    return AutoTokenizer.from_pretrained(str(random_models / "lm"), extra_special_tokens={})


def _stages(tokenizer, engine, **options):
    stages = VllmStages(tokenizer, engine, **options)
    stages.sampling = sampling_defaults()
    return stages


def _state(stage, prefix=(1, 2, 3), ids=()):
    return {"stage": stage, "prefix": list(prefix), "ids": list(ids), "music_tokens": []}


@pytest.mark.parametrize("generated, prefix, limit, asked", [(1000, 5, 1024, 24), (0, 24570, 1024, 6)],
                         ids=["plan-near-its-limit", "prefix-near-the-context"])
def test_a_stage_asks_for_no_more_than_its_limit_and_the_context_leave(tokenizer, generated, prefix, limit, asked):
    engine = ScriptedEngine([Output([], True, "length")])
    stages = _stages(tokenizer, engine)
    stages.sample(_state("plan", prefix=[7] * prefix, ids=[8] * generated), 3, limit, Cancel(), recorder()[1])
    (request_id, prompt, params), = engine.requests
    assert params["max_tokens"] == asked and len(prompt) == prefix + generated and len(request_id) == 32


def test_nothing_left_answers_length_without_a_request(tokenizer):
    engine = ScriptedEngine()
    events, emit = recorder()
    assert _stages(tokenizer, engine).sample(_state("plan", ids=[8] * 24), 3, 24, Cancel(), emit) == ("length", None)
    assert engine.requests == [] and events == []


def test_a_music_stage_emits_its_tokens_and_ends_with_the_engines_reasons(tokenizer):
    stages = _stages(tokenizer, ScriptedEngine([]))
    first, end = stages.first, min(stages.vocabulary.stops)
    engine = ScriptedEngine([Output([first + 3, first + 4], False, cached=16), Output([], False),
                             Output([stages.last, end], True, "stop", end)])
    stages.engine = engine
    events, emit = recorder()
    state = _state("music", ids=[first])
    assert stages.sample(state, 1, 50, Cancel(), emit) == ("stop", end)
    assert events[0] == ("cache", {"stage": "music", "candidate": 4, "hit": 16, "enabled": False})
    assert [fields["music_tokens"] for kind, fields in events[1:]] == [[3, 4], [32767]]
    assert state["ids"] == [first, first + 3, first + 4, stages.last, end]
    assert state["music_tokens"] == [3, 4, 32767] and engine.left == []
    assert engine.requests[0][2]["extra_args"]["tunewick_stage_history"] == 1


def test_a_score_delta_carries_the_whole_text_without_its_closing_marker(tokenizer):
    stages = _stages(tokenizer, ScriptedEngine([]), apc=True)
    body, close = stages.encode("K:C\nCD|"), stages.encode("</abc>")
    stages.engine = ScriptedEngine([Output(body, False), Output(close, True, "stop", "</abc>")])
    events, emit = recorder()
    assert stages.sample(_state("abc"), 1, 100, Cancel(), emit) == ("stop", "</abc>")
    texts = [fields["text"] for kind, fields in events if kind == "delta"]
    assert texts == ["K:C\nCD|", "K:C\nCD|"]
    assert events[0] == ("cache", {"stage": "abc", "candidate": 3, "hit": None, "enabled": True})


def test_a_stream_that_ends_without_a_finished_output_fails(tokenizer):
    stages = _stages(tokenizer, ScriptedEngine([Output([5], False)]))
    with pytest.raises(RuntimeError, match=f"^{lm.NO_TERMINAL_OUTPUT}$"):
        stages.sample(_state("plan"), 1, 100, Cancel(), recorder()[1])


def test_a_cancel_pauses_the_job_and_leaves_only_its_own_request(tokenizer):
    stages = _stages(tokenizer, ScriptedEngine([]))
    engine = ScriptedEngine([Output([stages.first], False)] * 5)
    stages.engine = engine
    state = _state("music")
    with pytest.raises(Paused):
        stages.sample(state, 1, 100, Cancel(after=2), recorder()[1])
    assert state["ids"] == [stages.first] * 2
    assert engine.left == [engine.requests[0][0]]


def test_a_hold_pauses_the_engine_once_for_a_group_and_counts_as_paused(tokenizer):
    stages = _stages(tokenizer, ScriptedEngine([]))
    stages.controls.pause()
    release = threading.Timer(0.2, stages.controls.resume)
    engine = ScriptedEngine(*[[Output([stages.first], False), Output([], True, "length")] for _ in range(3)])
    stages.engine = engine
    seconds = []

    def job():
        stages.sample(_state("music"), 1, 10, Cancel(), recorder()[1])
        seconds.append(stages.paused_seconds)

    threads = [threading.Thread(target=job) for _ in range(3)]
    release.start()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(10)
    assert engine.events == ["pause", "resume"]
    # the thread that held counts the hold; the others waited on it
    assert max(seconds) >= 0.15 and len(seconds) == 3


def test_a_hold_gives_up_after_its_limit(tokenizer, monkeypatch):
    monkeypatch.setattr(lm, "PAUSE_LIMIT_SECONDS", 0.1)
    stages = _stages(tokenizer, ScriptedEngine([Output([], True, "length")]))
    stages.controls.pause()
    started = time.monotonic()
    stages.sample(_state("music"), 1, 10, Cancel(), recorder()[1])
    assert 0.1 <= time.monotonic() - started < 2 and stages.engine.events == ["pause", "resume"]


def test_close_shuts_the_engine_down_once(tokenizer):
    engine = ScriptedEngine()
    stages = _stages(tokenizer, engine)
    stages.close()
    stages.close()
    assert engine.closed and stages.engine is None
