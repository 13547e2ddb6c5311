"""The Orvane 1.5 language model stage: 5 Hz audio codes of a whole song from its caption, lyrics and plan.

The language model is a Qwen3 causal LM run by Transformers, vLLM or MLX.
`prompt_ids` is its chat prompt with the song's metadata as a YAML block
after "<think>"; `plan_duration` asks it for the length in whole seconds
when the request gives none (two or three digits, greedily); `sample`
draws `count` codes restricted to the audio-code range on each back end,
handing every id to a `MusicTokens` streamer as it arrives, and stops early
on cancellation. `validate` checks the saved code state a song keeps with
its checkpoint.

Threading: everything here runs on the worker's executor thread; the vLLM
engine serves one sequence at a time, so the duration request and the code
request never overlap.
"""

import json
import os
import uuid
from pathlib import Path

# the code range and its masks are part of the stage's interface
from .vocab import CODEBOOK, RANGE_ARGUMENT, AudioCodebook, AudioOnly, audio_ids  # noqa: F401

FORMAT = "orvane-1.5-5hz-v1"
RATE = 5
LM_SAMPLING = {"temperature": 0.85, "top_p": 0.9, "top_k": None}
DEFAULT_LM = "4B"
MIN_SECONDS = 10
MAX_SECONDS = 600
CONTEXT = 16_384
SYSTEM = "# Instruction\nGenerate audio semantic tokens based on the given conditions:\n\n"
ARCHITECTURE = "Qwen3ForCausalLM"
NOT_CAUSAL = "Use a causal Orvane LM such as 0.6B or 4B. Verify 1.7B weight names before loading."
NEEDS_GPU = "Orvane vLLM requires a GPU. Use Transformers for CPU inference."
METADATA_KEYS = ("caption", "duration", "language", "bpm", "keyscale", "timesignature")


def is_cancelled(cancelled):
    if cancelled is None:
        return False
    return cancelled.is_set() if hasattr(cancelled, "is_set") else bool(cancelled())


# the tokenizer and the model


def load_tokenizer(folder):
    """The LM folder's tokenizer; refuses a folder that is not a causal Qwen3 LM."""
    try:
        with open(Path(folder) / "config.json", encoding="utf-8") as handle:
            config = json.load(handle)
    except (OSError, ValueError):
        config = {}
    if ARCHITECTURE not in (config.get("architectures") or []):
        raise ValueError(NOT_CAUSAL)
    from transformers import AutoTokenizer

    return AutoTokenizer.from_pretrained(str(folder), local_files_only=True)


def load_lm(folder, device):
    """A Transformers causal LM in bfloat16 (32-bit float on the CPU) on `device`."""
    import torch
    from transformers import AutoModelForCausalLM

    dtype = torch.float32 if torch.device(device).type == "cpu" else torch.bfloat16
    model = AutoModelForCausalLM.from_pretrained(str(folder), torch_dtype=dtype, local_files_only=True)
    return model.to(device).eval()


def load_vllm(folder, context, options):
    """A vLLM engine of one sequence at a time with the audio-code logits processor; only on a CUDA GPU."""
    import torch

    device = getattr(options, "lm_device", None) or "cuda"
    if not torch.cuda.is_available() or str(device) not in ("cuda", "cuda:0"):
        raise ValueError(NEEDS_GPU)
    from ..vllm_budget import budget

    os.environ.setdefault("VLLM_USE_V2_MODEL_RUNNER", "1")
    cache = getattr(options, "kv_cache_memory_bytes", None)
    share = getattr(options, "gpu_memory_utilization", None)
    if cache is None or share is None:
        default_cache, default_share = budget(torch.cuda.get_device_properties(0).total_memory)
        cache = default_cache if cache is None else cache
        share = default_share if share is None else share
    from vllm import EngineArgs, LLMEngine

    arguments = EngineArgs(model=str(folder), skip_tokenizer_init=True, max_model_len=context, max_num_seqs=1,
                           kv_cache_memory_bytes=int(cache), gpu_memory_utilization=float(share),
                           logits_processors=[AudioCodebook])
    return LLMEngine.from_engine_args(arguments)


# prompts


def _chat(tokenizer, caption, lyrics):
    messages = [{"role": "system", "content": SYSTEM},
                {"role": "user", "content": f"# Caption\n{caption}\n\n# Lyric\n{lyrics}\n"}]
    return tokenizer.apply_chat_template(messages, tokenize=False, add_generation_prompt=True)


def _yaml(values):
    import yaml

    return yaml.safe_dump(values, sort_keys=True, allow_unicode=True).strip()


def prompt_ids(tokenizer, caption, lyrics, metadata):
    """The code request's prompt: the chat, then the metadata as YAML between "<think>" and "</think>"."""
    text = _chat(tokenizer, caption, lyrics) + "<think>\n" + _yaml(dict(metadata)) + "\n</think>\n\n"
    return tokenizer.encode(text, add_special_tokens=False)


def _digits(tokenizer):
    ids = [tokenizer.convert_tokens_to_ids(str(digit)) for digit in range(10)]
    single = all(tokenizer.encode(str(digit), add_special_tokens=False) == [ids[digit]] for digit in range(10))
    if not single or not isinstance(ids[0], int) or ids != list(range(ids[0], ids[0] + 10)):
        raise ValueError("Expected single digit tokens for Orvane duration planning")
    newline = tokenizer.encode("\n", add_special_tokens=False)
    if len(newline) != 1:
        raise ValueError("Expected single digit tokens for Orvane duration planning")
    return ids, newline[0]


class _DurationDigits:
    """Transformers logits processor of the answer: digits only for the first two, then a digit or a newline."""

    def __init__(self, start, digits, newline):
        self.start, self.digits, self.newline = start, digits, newline

    def __call__(self, input_ids, scores):
        import torch

        allowed = list(self.digits) + ([self.newline] if input_ids.shape[1] - self.start >= 2 else [])
        keep = torch.full_like(scores, float("-inf"))
        keep[..., allowed] = 0
        return scores + keep


def _planned_ids(tokenizer, model, backend, prompt, digits, newline, cancelled):
    if backend == "mlx":
        settings = {"temperature": 1.0, "top_p": 1.0, "top_k": 1}
        # the tower samples a contiguous range (the digits are one, `_digits` checks) with the newline as its stop
        return list(model.sample(prompt, range(digits[0], digits[-1] + 1), 3, 0, settings,
                                 lambda: is_cancelled(cancelled), stop=newline, minimum=2))
    if backend == "vllm":
        from vllm import SamplingParams

        params = SamplingParams(temperature=0.0, allowed_token_ids=digits + [newline], stop_token_ids=[newline],
                                min_tokens=2, max_tokens=3, detokenize=False)
        collected = _Collected()
        return stream_vllm(model, prompt, params, collected, cancelled)
    import torch
    from transformers import LogitsProcessorList

    ids = torch.tensor([prompt], device=model.device)
    out = model.generate(ids, max_new_tokens=3, do_sample=False, eos_token_id=newline, pad_token_id=newline,
                         logits_processor=LogitsProcessorList([_DurationDigits(len(prompt), digits, newline)]))
    return out[0, len(prompt):].tolist()


def plan_duration(tokenizer, model, backend, metadata, lyrics, maximum, cancelled):
    """The song's length in whole seconds as the LM plans it, within 10 … `maximum` (600 without one)."""
    digits, newline = _digits(tokenizer)
    known = {key: metadata[key] for key in ("bpm", "caption") if metadata.get(key) not in (None, "")}
    text = _chat(tokenizer, metadata.get("caption", ""), lyrics) + "<think>\n" + _yaml(known) + "\nduration: "
    prompt = tokenizer.encode(text, add_special_tokens=False)
    answer = _planned_ids(tokenizer, model, backend, prompt, digits, newline, cancelled)
    if answer and answer[-1] == newline:
        answer = answer[:-1]
    if not 2 <= len(answer) <= 3 or any(not digits[0] <= token <= digits[-1] for token in answer):
        raise ValueError("Orvane LM did not return a duration")
    seconds = int("".join(str(token - digits[0]) for token in answer))
    return max(MIN_SECONDS, min(int(maximum or MAX_SECONDS), seconds))


# sampling the codes


class MusicTokens:
    """The streamer of the code request: checks every id and hands the codes on to `on_codes`."""

    def __init__(self, prompt, allowed):
        self.prompt = list(prompt)
        self.first, self.after = allowed
        self.ids = []
        self._prompt_seen = False

    def put(self, value):
        values = [int(item) for item in (value.reshape(-1).tolist() if hasattr(value, "reshape") else value)]
        if not self._prompt_seen:
            # Transformers hands over the prompt once, before any new id
            if values != self.prompt:
                raise ValueError("Expected a single prompt")
            self._prompt_seen = True
            return
        self.put_tokens(values)

    def put_tokens(self, ids):
        ids = [int(item) for item in ids]
        if any(not self.first <= item < self.after for item in ids):
            raise ValueError("Unexpected LM output outside the Orvane codebook")
        self.ids.extend(ids)
        self.on_codes([item - self.first for item in ids])

    def on_codes(self, codes):
        pass

    def end(self):
        pass


class _Collected(MusicTokens):
    """Collects whatever a request streams (the duration answer), unchecked."""

    def __init__(self):
        super().__init__([], (0, 1 << 62))


class _UntilCancelled:
    def __init__(self, cancelled):
        self.cancelled = cancelled

    def __call__(self, input_ids, scores, **_):
        return is_cancelled(self.cancelled)


def sample(args, prompt, allowed, count, model, streamer, cancelled):
    """`count` ids in the audio-code range sampled after `prompt` (fewer when cancelled)."""
    backend, seed = args.backend, int(args.seed)
    settings = dict(LM_SAMPLING)
    if backend == "mlx":
        ids = []
        # `allowed` is the half-open pair (first, end); the tower takes the range itself
        # and asks a callable whether to stop, where the adapter holds the session's event
        for token in model.sample(prompt, range(*allowed), count, seed, settings, lambda: is_cancelled(cancelled)):
            streamer.put_tokens([token])
            ids.append(int(token))
        return ids
    if backend == "vllm":
        from vllm import SamplingParams

        params = SamplingParams(temperature=settings["temperature"], top_p=settings["top_p"], top_k=0, seed=seed,
                                max_tokens=count, min_tokens=count, detokenize=False,
                                extra_args={RANGE_ARGUMENT: [allowed[0], allowed[1]]})
        return stream_vllm(model, prompt, params, streamer, cancelled)
    import torch
    from transformers import LogitsProcessorList, StoppingCriteriaList, set_seed

    set_seed(seed)
    ids = torch.tensor([prompt], device=model.device)
    out = model.generate(ids, max_new_tokens=count, do_sample=True, temperature=settings["temperature"],
                         top_p=settings["top_p"], top_k=0, logits_processor=LogitsProcessorList([AudioOnly(allowed)]),
                         stopping_criteria=StoppingCriteriaList([_UntilCancelled(cancelled)]), streamer=streamer)
    return out[0, len(prompt):].tolist()


def stream_vllm(engine, prompt, params, streamer, cancelled):
    """Steps one vLLM request, passing each new id to the streamer; the ids streamed so far."""
    request = uuid.uuid4().hex
    engine.add_request(request, {"prompt_token_ids": list(prompt)}, params)
    passed = []
    finished = False
    try:
        while engine.has_unfinished_requests():
            if is_cancelled(cancelled):
                return passed
            for output in engine.step():
                if output.request_id != request:
                    continue
                ids = list(output.outputs[0].token_ids)
                if ids[:len(passed)] != passed:
                    raise ValueError("vLLM changed the published music prefix")
                if len(ids) > len(passed):
                    streamer.put_tokens(ids[len(passed):])
                    passed = ids
                finished = finished or bool(output.finished)
        streamer.end()
        return passed
    finally:
        if not finished:
            engine.abort_request([request])


# the saved code state


def validate(data):
    """Checks a saved code state {format, metadata, lyrics, codes}."""
    if not isinstance(data, dict) or data.get("format") != FORMAT:
        raise ValueError("Expected Orvane 1.5 codes, not a Brevix or YuE2 checkpoint")
    metadata = data.get("metadata") if isinstance(data.get("metadata"), dict) else {}
    duration = metadata.get("duration")
    codes = data.get("codes")
    if (isinstance(duration, bool) or not isinstance(duration, int) or not MIN_SECONDS <= duration <= MAX_SECONDS
            or not isinstance(codes, list) or len(codes) != duration * RATE):
        raise ValueError("Expected exactly five codes per second for 10–600 seconds")
    if any(isinstance(code, bool) or not isinstance(code, int) or not 0 <= code < CODEBOOK for code in codes):
        raise ValueError("Invalid Orvane 1.5 code")
    return data


def conditioning(args):
    """The metadata of an offline run: caption, duration, language and the given bpm, key and time signature."""
    metadata = {"caption": args.caption, "duration": int(args.duration), "language": args.language}
    for key in ("bpm", "keyscale", "timesignature"):
        value = getattr(args, key, None)
        if value not in (None, ""):
            metadata[key] = value
    return metadata
