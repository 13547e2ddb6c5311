"""The vLLM language-model runtime: the product's looped model in a vLLM engine, on Linux GPUs.

Run as `python -m tunewick.backend.pytorch.vllm_runtime.lm --checkpoint <folder>
[--drafter <folder>] [--apc] [--kv-cache-memory-bytes N]
[--gpu-memory-utilization F]`. It serves the worker's stage protocol with
backend "vllm". The songs of a group (up to four) decode together in one
asynchronous engine: each song samples on its own thread, and the engine
batches them. vLLM runs the looped classes this package registers
(`lm_plugin`), restricts each stage's vocabulary and applies the window
penalty with this package's logits processors, and proposes music tokens
with an optional RIduve draft model.

The module is in three parts: the process environment that must be set
before PyTorch loads (`prepare_process_environment`); the engine's options
for a platform (`engine_options`, from `Launch` and `Platform` facts, so the
rules run without a GPU); and the stages on an engine (`VllmStages`, over
the narrow engine interface of `lm_engine`). `TunewickBrevixLoopLM` puts
them together.

Threading: job threads call `sample` concurrently; all engine calls run on
the engine's own loop thread; one lock serialises holds of the engine.
"""

import argparse
import functools
import importlib.util
import os
import sys
import threading
import time
import uuid
from dataclasses import dataclass
from pathlib import Path

from ....host.logging_setup import logger as log
from ....lm import loop_config
from ....lm.contract import cot_stop_token_ids, raw_music_tokens_from_ids, stop_token_ids, validate_music_tokenizer
from ....lm.controls import Paused
from ....lm.stages import ABC_CLOSE, LMStages
from ...vllm_budget import budget

BACKEND = "vllm"
PAUSE_LIMIT_SECONDS = 15.0
HOLD_STEP_SECONDS = 0.005
MAX_NUM_SEQS = 4
CONTEXT = 24576
BATCHED_TOKENS = 16384
DRAFT_TOKENS = 7
SPECULATIVE_CAPTURE_SIZES = (1, 2, 4, 8, 16, 24, 32)
MUSA_ATTENTION_BACKEND = "FLASH_ATTN"
MUSA_CAPTURE_LIMIT = 512
AMD_ARCHITECTURE = "TunewickAmdBrevixLoop"
NATIVE_ARCHITECTURE = "TunewickNativeBrevixLoop2"
AMD_MODULE = "vllm.models.qwen3_5.amd.model"
AITER_ATTENTION = "ROCM_AITER_UNIFIED_ATTN"
PROCESSORS = ("tunewick.backend.pytorch.vllm_runtime.lm_vocab_limit:TextVocabLimit",
              "tunewick.backend.pytorch.vllm_runtime.lm_window_processor:StageWindowPenalty")
STAGE_MARKER = "tunewick.backend.pytorch.vllm_runtime.lm_vocab_split:StageMarker"
PRECISION = {"int4": "4-bit", "int8": "8-bit", "bf16": "BF16", "fp8": "FP8", "mxfp8": "MXFP8"}
NEEDS_V2 = "The Brevix ABC and music-token sampling recipe requires vLLM Model Runner V2"
NO_V2_PROCESSORS = ("The Brevix LM requires Linux vLLM with the Model Runner V2 custom logits processor interface. "
                    "The reference build is 0.34.0rc1.dev1108.")
NO_GPU = "The native Brevix vLLM worker requires a CUDA, ROCm or MUSA GPU"
NO_TERMINAL_OUTPUT = "vLLM finished without a terminal output"


# the process, before PyTorch loads


def prepare_process_environment(environ=os.environ, find_spec=importlib.util.find_spec):
    """Settle the library path and the runtime switches that PyTorch and vLLM read when they load."""
    sdk = _package_folder(find_spec, "_rocm_sdk_core")
    if sdk is not None:
        # inherited by vLLM's child processes, so that all of them load one HIP runtime
        paths = [part for part in environ.get("LD_LIBRARY_PATH", "").split(os.pathsep) if part]
        environ["LD_LIBRARY_PATH"] = os.pathsep.join([str(sdk / "lib"), *paths])
        if "ROCM_HOME" not in environ and "ROCM_PATH" not in environ and (sdk / ".info" / "version").is_file():
            environ["ROCM_HOME"] = str(sdk)
    if _package_folder(find_spec, "torch_musa") is not None:
        # the MUSA runtime does not survive a fork
        for name, value in (("PYTHONUNBUFFERED", "1"), ("SAFETENSORS_FAST_GPU", "1"),
                            ("VLLM_WORKER_MULTIPROC_METHOD", "spawn")):
            environ.setdefault(name, value)


def _package_folder(find_spec, name):
    try:
        spec = find_spec(name)
    except (ImportError, ValueError):
        return None
    if spec is None:
        return None
    locations = list(spec.submodule_search_locations or [])
    if locations:
        return Path(locations[0])
    return Path(spec.origin).parent if spec.origin else None


# the engine's options


@dataclass
class Platform:
    """What the engine's options depend on of this machine."""

    kind: str = None  # "cuda", "rocm" or "musa"; None without a supported GPU
    capability: tuple = None  # (major, minor) of GPU 0
    total_memory: int = 0  # bytes of GPU 0
    flashinfer: bool = False  # FlashInfer importable
    amd_backbone: bool = False  # vLLM ships its fused ROCm Qwen3.5 backbone
    aiter_unified_attention: bool = False  # the AITER package carries its unified attention


@dataclass
class Launch:
    """The runtime's own choices for one engine."""

    checkpoint: Path
    depth: int
    text_limit: int
    draft: Path = None  # the drafter folder to load, already matched to the depth
    apc: bool = False
    eager: bool = False
    asynchronous: bool = True
    kv_cache_memory_bytes: int = None
    gpu_memory_utilization: float = None


@dataclass
class EngineSetup:
    options: dict
    architecture: str
    split: bool
    max_batch: int


def _musa_capture_sizes(drafting):
    if drafting:
        return list(SPECULATIVE_CAPTURE_SIZES)
    limit = min(max(MAX_NUM_SEQS, 1), MUSA_CAPTURE_LIMIT)
    sizes = [1]
    if limit > 1:
        sizes.append(2)
    sizes += [size for size in range(4, limit + 1, 4)]
    return sizes


def _compute_type(platform, environ):
    named = environ.get("TUNEWICK_VLLM_DTYPE")
    if named:
        return named
    if platform.kind == "cuda" and platform.capability is not None and tuple(platform.capability) < (8, 0):
        return "float16"
    return "bfloat16"


def engine_options(launch, platform, environ=os.environ):
    """The engine's options, the architecture it builds, whether the vocabulary is split, and the batch size."""
    from . import lm_loop

    if environ.setdefault("VLLM_USE_V2_MODEL_RUNNER", "1") == "0":
        raise ValueError(NEEDS_V2)
    if platform.kind not in ("cuda", "rocm", "musa"):
        raise ValueError(NO_GPU)
    architecture = AMD_ARCHITECTURE if platform.kind == "rocm" and platform.amd_backbone else NATIVE_ARCHITECTURE
    split = environ.get("TUNEWICK_SPLIT_VOCAB") == "1" and architecture == NATIVE_ARCHITECTURE
    cache, share = budget(platform.total_memory)
    options = {
        "model": str(launch.checkpoint),
        "dtype": _compute_type(platform, environ),
        "tensor_parallel_size": 1,
        "language_model_only": True,
        "max_model_len": CONTEXT,
        "max_num_seqs": MAX_NUM_SEQS,
        "max_num_batched_tokens": BATCHED_TOKENS,
        "enable_prefix_caching": bool(launch.apc),
        "enforce_eager": bool(launch.eager),
        # in bfloat16 the recurrent state drifts over thousands of music tokens, and songs stop ending
        "mamba_ssm_cache_dtype": "float32",
        "kv_cache_memory_bytes": cache if launch.kv_cache_memory_bytes is None else int(launch.kv_cache_memory_bytes),
        "gpu_memory_utilization": share if launch.gpu_memory_utilization is None
        else float(launch.gpu_memory_utilization),
        "hf_overrides": functools.partial(lm_loop.loop_override, depth=launch.depth, architecture=architecture,
                                          injection_path=str(Path(launch.checkpoint) / "loop" / "weights.safetensors"),
                                          split_limit=launch.text_limit if split else None),
        "logits_processors": [STAGE_MARKER, *PROCESSORS] if split else list(PROCESSORS),
    }
    if platform.kind == "rocm":
        environ.setdefault("VLLM_USE_BREAKABLE_CUDAGRAPH", "1")
        if platform.aiter_unified_attention:
            options["attention_backend"] = AITER_ATTENTION
    if platform.kind == "cuda" and not platform.flashinfer:
        options["additional_config"] = {"gdn_prefill_backend": "triton"}
    if launch.apc:
        options["mamba_cache_mode"] = "align"
    if split:
        # the input embeddings are computed outside the compiled backbone
        options["enable_prompt_embeds"] = True
    drafting = launch.draft is not None
    if drafting:
        options["speculative_config"] = {"method": "riduve", "model": str(launch.draft),
                                         "num_speculative_tokens": DRAFT_TOKENS,
                                         "draft_sample_method": "probabilistic", "adaptive_verification": False}
        options["compilation_config"] = {"cudagraph_capture_sizes": list(SPECULATIVE_CAPTURE_SIZES)}
    if platform.kind == "musa":
        options["attention_backend"] = environ.get("TUNEWICK_MUSA_ATTENTION") or MUSA_ATTENTION_BACKEND
        options["compilation_config"] = {
            "mode": "VLLM_COMPILE" if environ.get("TUNEWICK_MUSA_COMPILE") == "1" else "NONE",
            "cudagraph_mode": "FULL_DECODE_ONLY", "cudagraph_capture_sizes": _musa_capture_sizes(drafting)}
        options["enable_chunked_prefill"] = environ.get("TUNEWICK_MUSA_CHUNKED_PREFILL") == "1"
        # one prefill is one batch
        options["max_num_batched_tokens"] = CONTEXT
    # the split embedding follows the stage of the request admitted last: one song at a time
    max_batch = MAX_NUM_SEQS if launch.asynchronous and not split else 1
    return EngineSetup(options, architecture, split, max_batch)


def detect_platform():
    """The `Platform` of this machine, through vLLM's platform and PyTorch's device queries."""
    from vllm.platforms import current_platform

    is_musa = getattr(current_platform, "is_musa", None)
    if callable(is_musa) and is_musa():
        kind = "musa"
    elif current_platform.is_rocm():
        kind = "rocm"
    elif current_platform.is_cuda():
        kind = "cuda"
    else:
        return Platform()
    capability = current_platform.get_device_capability(0)
    capability = None if capability is None else (int(capability[0]), int(capability[1]))
    total = int(current_platform.get_device_total_memory(0))
    return Platform(kind=kind, capability=capability, total_memory=total,
                    flashinfer=_package_folder(importlib.util.find_spec, "flashinfer") is not None,
                    amd_backbone=_ships(AMD_MODULE), aiter_unified_attention=_aiter_unified_attention())


def _ships(module):
    try:
        return importlib.util.find_spec(module) is not None
    except (ImportError, ValueError):
        return False


def _aiter_unified_attention(find_spec=importlib.util.find_spec):
    """Whether AITER carries its unified attention, looked up as files: importing AITER costs seconds."""
    folder = _package_folder(find_spec, "aiter")
    if folder is None:
        return False
    kernel = folder / "ops" / "triton"
    return (kernel / "unified_attention.py").is_file() or (kernel / "unified_attention").is_dir()


def weight_precision(scheme):
    """The precision name of a checkpoint's storage scheme; FP8 and MXFP8 keep their own names."""
    return PRECISION.get(scheme, "mixed")


# the stages on an engine


@dataclass
class Vocabulary:
    """The token ids the stages' requests name."""

    first: int
    last: int
    text_limit: int
    plan_stops: frozenset
    stops: frozenset


def request_parameters(stage, recipe, seed, remaining, emitted, vocabulary, split=False):
    """The sampling parameters of one stage's request; `emitted` counts the ids the stage had already emitted."""
    params = {"seed": int(seed), "max_tokens": int(remaining), "temperature": float(recipe["temperature"]),
              "top_k": int(recipe["top_k"]), "top_p": float(recipe["top_p"])}
    extra = {}
    window = int(recipe["window"])
    if window:
        # a resumed stage's earlier ids end the prompt: the window starts with them
        extra.update(tunewick_penalty=float(recipe["penalty"]), tunewick_window=window,
                     tunewick_stage_history=int(emitted))
    if stage == "plan":
        extra["tunewick_vocab_block"] = [vocabulary.first, vocabulary.last]
        params.update(stop_token_ids=sorted(vocabulary.plan_stops), detokenize=False)
    elif stage == "abc":
        extra["tunewick_vocab_limit"] = vocabulary.text_limit
        params.update(stop=[ABC_CLOSE], include_stop_str_in_output=True)
    else:
        params.update(stop_token_ids=sorted(vocabulary.stops), detokenize=False)
    if split:
        extra["tunewick_stage"] = stage
    if extra:
        params["extra_args"] = extra
    return params


class VllmStages(LMStages):
    """The stage protocol on an engine of the `lm_engine` interface."""

    concurrent_rows = True

    def __init__(self, tokenizer, engine, max_batch=MAX_NUM_SEQS, apc=False, split=False, context=CONTEXT):
        self.tokenizer = tokenizer
        self.engine = engine
        self.max_batch = max_batch
        self.apc = bool(apc)
        self.split_vocab = bool(split)
        self.context = int(context)
        self.first, self.last = validate_music_tokenizer(tokenizer)
        self.think_id = tokenizer.convert_tokens_to_ids("</think>")
        self.text_limit = tokenizer.convert_tokens_to_ids("<|endoftext|>")
        self.vocabulary = Vocabulary(self.first, self.last, self.text_limit, frozenset(cot_stop_token_ids(tokenizer)),
                                     frozenset(stop_token_ids(tokenizer)))
        self._hold_lock = threading.Lock()

    def hold(self):
        """Pause the whole engine while the hold control is set (at most 15 s), its requests and cache kept."""
        with self._hold_lock:
            # the first of a group's threads to see the control holds; the others find it released
            if not self.controls.hold:
                return
            started = time.monotonic()
            self.engine.pause()
            try:
                while self.controls.hold and time.monotonic() - started < PAUSE_LIMIT_SECONDS:
                    time.sleep(HOLD_STEP_SECONDS)
            finally:
                self.engine.resume()
            self.paused_seconds += time.monotonic() - started

    def sample(self, state, seed, limit, cancel, emit):
        stage = state["stage"]
        prefix = list(state["prefix"]) + list(state["ids"])
        remaining = min(limit - len(state["ids"]), self.context - len(prefix))
        if remaining <= 0:
            return "length", None
        params = request_parameters(stage, self.sampling[stage], seed, remaining, len(state["ids"]), self.vocabulary,
                                    self.split_vocab)
        stream = self.engine.stream(uuid.uuid4().hex, prefix, params)
        try:
            first = True
            while True:
                if cancel.exists():
                    raise Paused()
                if self.controls.hold:
                    self.hold()
                output = next(stream, None)
                if output is None:
                    raise RuntimeError(NO_TERMINAL_OUTPUT)
                if first:
                    emit("cache", stage=stage, candidate=len(prefix), hit=output.cached, enabled=self.apc)
                    first = False
                if output.ids:
                    self._deliver(state, stage, output.ids, emit)
                if output.finished:
                    return output.finish_reason, output.stop_reason
        finally:
            # this request only: the group's other songs go on
            stream.close()

    def _deliver(self, state, stage, ids, emit):
        state["ids"].extend(ids)
        if stage == "music":
            codes = raw_music_tokens_from_ids(ids, self.first, self.last)
            state["music_tokens"].extend(codes)
            emit("delta", stage=stage, ids=list(ids), music_tokens=codes)
            return
        text = self.decode(state["ids"])
        if stage == "abc":
            text = text.removesuffix(ABC_CLOSE)
        emit("delta", stage=stage, ids=list(ids), text=text)

    def close(self):
        if self.engine is not None:
            log.info("shutting the vLLM engine down")
            self.engine.close()
            self.engine = None


# the runtime


def _require_v2_processors():
    try:
        importlib.import_module("vllm.v1.sample.logits_processor")
    except ImportError as error:
        raise RuntimeError(NO_V2_PROCESSORS) from error


class TunewickBrevixLoopLM(VllmStages):
    def __init__(self, checkpoint, drafter=None, apc=False, async_stream=True, enforce_eager=False,
                 kv_cache_memory_bytes=None, gpu_memory_utilization=None):
        from transformers import AutoTokenizer

        from ... import checkpoint_scheme
        from . import lm_engine
        from .lm_plugin import enable_plugin, register

        if not enforce_eager:
            from ....host import windows_cache, worker_startup

            windows_cache.configure_vllm_cache()
            worker_startup.configure_flashinfer_sampler()
            enable_plugin()
        _require_v2_processors()
        register()
        checkpoint = Path(checkpoint).resolve()
        self.loop_depth = loop_config.loop_depth()
        tokenizer = AutoTokenizer.from_pretrained(str(checkpoint), extra_special_tokens={})
        self.weight_precision = weight_precision(checkpoint_scheme(checkpoint))
        self.draft = loop_config.DraftCheckpoint(checkpoint, drafter, self.loop_depth)
        try:
            text_limit = tokenizer.convert_tokens_to_ids("<|endoftext|>")
            launch = Launch(checkpoint, self.loop_depth, text_limit, self.draft.path, apc, enforce_eager,
                            async_stream, kv_cache_memory_bytes, gpu_memory_utilization)
            setup = engine_options(launch, detect_platform())
            log.info("vLLM engine: {} at depth {}, {}{}", setup.architecture, self.loop_depth, self.weight_precision,
                     f", drafter {self.draft.path}" if self.draft.path else "")
            engine = lm_engine.AsyncEngine(setup.options) if async_stream else lm_engine.SyncEngine(setup.options)
        except BaseException:
            self.draft.close()
            raise
        super().__init__(tokenizer, engine, setup.max_batch, apc, setup.split)

    def close(self):
        try:
            super().close()
        finally:
            self.draft.close()


def _arguments(argv):
    parser = argparse.ArgumentParser(prog="lm", description=__doc__.splitlines()[0])
    parser.add_argument("--checkpoint", required=True, help="the language-model folder")
    parser.add_argument("--drafter", help="the RIduve draft-model folder")
    parser.add_argument("--apc", action="store_true", help="prefix caching")
    parser.add_argument("--kv-cache-memory-bytes", type=int)
    parser.add_argument("--gpu-memory-utilization", type=float)
    return parser.parse_args(argv)


def main(argv=None):
    prepare_process_environment()
    args = _arguments(argv)
    from ....lm.process import serve

    def load():
        return TunewickBrevixLoopLM(args.checkpoint, args.drafter, args.apc,
                                    kv_cache_memory_bytes=args.kv_cache_memory_bytes,
                                    gpu_memory_utilization=args.gpu_memory_utilization)

    return serve(load, args.checkpoint, BACKEND, args.apc)


if __name__ == "__main__":
    sys.exit(main())
