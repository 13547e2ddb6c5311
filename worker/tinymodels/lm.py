"""The tiny looped language model and its drafter, in the release's folder layout.

`generate(models, seed)` fills `<models>/lm` (16-bit weights), `<models>/lm-int8`
(weight-only int8 per row) and `<models>/lm-int4` (weight-only int4 in
groups of 32), each with the tokenizer, `config.json`, one weight shard and
the loop folder (`weights.safetensors`, `initial_state.safetensors`,
`config.json`), and `<models>/drafter` (a RIduve draft model of random
weights for that checkpoint).

A checkpoint of random weights cannot write a plan that parses, so the
weights are taught the formats first: a short deterministic training on
synthetic examples this module writes itself (plans with every field in
range, optional ABC scores between their markers, music tokens up to the end
marker). The result depends only on this module's inputs and is kept in a
cache under their digest (`TUNEWICK_TINYMODELS_CACHE`, else
`$XDG_CACHE_HOME/tunewick/tinymodels`), so only the first run pays for it.
The examples' music is one run of codes counting down to 0 (see
MUSIC_LONGEST); the plan, score and glue are the stage driver's own texts.

The packed checkpoints have 64-column rows: their kernels tile them only
with `TUNEWICK_NANOVLLM_CHUNK=64` (or another divisor of 64 that the group
of 32 divides).
"""

import hashlib
import json
import math
import os
import random
import shutil
import sys
import tempfile
import time
from pathlib import Path

SEED = 20260101
WIDTH = 64
HEADS = 4
KV_HEADS = 2
HEAD_DIM = 32
INTERMEDIATE = 128
LINEAR_HEADS = 16
LINEAR_DIM = 8
CONV_KERNEL = 4
LAYER_TYPES = (["linear_attention"] * 3 + ["full_attention"]) * 6
CONTEXT = 24576
MERGES = 320
# the layers the taught model uses (all of them full attention); the others add nothing
ACTIVE_LAYERS = (3, 7, 19)
INERT_LOG_A = 5.0
GROUP = 32
DRAFT_LAYERS = 1
DRAFT_TAPS = [1, 8, 15, 22, 29]
MUSIC_CODES = 32768
# A song's music counts down from code MUSIC_LONGEST - 1 to code 0 and then
# ends: 56 s, longer than the warm-up song's two windows, so that a song
# without a requested duration ends by its own marker and one with a shorter
# duration at its token limit. The run's codes have embeddings of a fixed
# sinusoidal form in which each code's predecessor is one rotation away, so
# the tiny model learns one step for all of them.
MUSIC_LONGEST = 1400
RUN_SCALE = 1.0
# examples hold this many codes of a run: its start, or a stretch further on
MUSIC_WINDOW = 24
TRAINING = {"steps": 400, "batch": 16, "rate": 3e-3, "warmup": 30, "threads": 4, "chunk": 32}

SYSTEM_PROMPT_TEXT = "Generate audio semantic tokens based on the given conditions:"
SPECIALS = ("<|endoftext|>", "<|im_start|>", "<|im_end|>", "<think>", "</think>")

WORDS = ("bright", "gentle", "dark", "warm", "slow", "fast", "dreamy", "pop", "rock", "jazz", "folk", "piano",
         "guitar", "synth", "ballad", "song", "beat", "female", "male", "vocal", "strings", "drums", "soft",
         "electric", "acoustic", "night", "city", "summer", "rain", "love", "heart", "light", "road", "home",
         "fire", "sky", "river", "dance", "sing", "hold", "run", "stay", "dream", "world", "time", "star")
TONICS = ("C", "C#", "Db", "D", "Eb", "E", "F", "F#", "Gb", "G", "Ab", "A", "Bb", "B")
LANGUAGES = ("en", "zh", "ja", "es", "fr", "de", "ko", "pt", "ru", "it")
SIGNATURES = ("2", "3", "4", "6")
NOTES = "CDEFGABcdefg"
TAGS = ("[Verse]", "[Chorus]", "[Bridge]", "[Intro]", "[Outro]")


def _cache_root():
    configured = os.environ.get("TUNEWICK_TINYMODELS_CACHE")
    if configured:
        return Path(configured)
    base = os.environ.get("XDG_CACHE_HOME") or str(Path.home() / ".cache")
    return Path(base) / "tunewick" / "tinymodels"


# synthetic examples


# where the characters of made-up words come from: ASCII, then the blocks whose UTF-8 bytes cover the
# lead and continuation bytes of other scripts
_ALPHABET = "abcdefghijklmnopqrstuvwxyz" * 3 + "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-'&.,!?"
_BLOCKS = ((0xC0, 0x17F), (0x400, 0x4FF), (0x3040, 0x30FF), (0x4E00, 0x9FFF), (0xAC00, 0xD7A3))


def _word(rng):
    if rng.random() < 0.6:
        return rng.choice(WORDS)
    # words no list holds, so that any caption or lyric reads as one
    if rng.random() < 0.8:
        return "".join(rng.choice(_ALPHABET) for _ in range(rng.randint(1, 9)))
    low, high = rng.choice(_BLOCKS)
    return "".join(chr(rng.randint(low, high)) for _ in range(rng.randint(1, 4)))


def _phrase(rng, low, high):
    return " ".join(_word(rng) for _ in range(rng.randint(low, high)))


def _lyrics(rng):
    if rng.random() < 0.2:
        return rng.choice(("", "[Instrumental]"))
    lines = []
    for _ in range(rng.randint(1, 2)):
        lines.append(rng.choice(TAGS))
        lines.extend(_phrase(rng, 2, 5) for _ in range(rng.randint(1, 2)))
    return "\n".join(lines)


def _duration(rng):
    # song lengths, and the short or fractional ones a request can fix
    choice = rng.random()
    if choice < 0.6:
        return rng.randint(30, 240)
    if choice < 0.85:
        return rng.randint(1, 600)
    return round(rng.uniform(1, 60), rng.choice((1, 2)))


def _plan(rng):
    fields = [("bpm", str(rng.randint(40, 220))), ("caption", _phrase(rng, 2, 6)),
              ("duration", str(_duration(rng))),
              ("keyscale", f"{rng.choice(TONICS)} {rng.choice(('major', 'minor'))}"),
              ("language", rng.choice(LANGUAGES)), ("timesignature", rng.choice(SIGNATURES))]
    return "<think>\n" + "".join(f"{name}: {value}\n" for name, value in fields) + "</think>"


def _score(rng, plan):
    key = plan.split("keyscale: ")[1].split(" ")[0]
    lines = ["X:1", "M:4/4", "L:1/8", f"K:{key}"]
    for _ in range(rng.randint(1, 2)):
        bars = ["".join(rng.choice(NOTES) for _ in range(4)) for _ in range(rng.randint(2, 4))]
        lines.append("|".join(bars) + "|")
    return "\n".join(lines)


def _codes(first, count):
    codes = range(first, max(first - count, -1), -1)
    text = "".join(f"<|{code:05d}|>" for code in codes)
    return text + ("<|im_end|>" if first - count < 0 else "")


def _music(rng):
    """The music pieces after the glue: the run's start, or a stretch of it after an unlearned code."""
    start = MUSIC_LONGEST - 1
    if rng.random() < 0.3:
        return [(_codes(start, MUSIC_WINDOW), True)]
    # the end of the run comes up often enough to be learned
    at = rng.randint(0, min(start, 2 * MUSIC_WINDOW)) if rng.random() < 0.3 else rng.randint(0, start)
    return [(f"<|{at:05d}|>", False), (_codes(at - 1, MUSIC_WINDOW) if at else "<|im_end|>", True)]


def song(rng):
    """One song as the stage driver builds it, as (text, learned) pieces: the prompts and the glue
    between stages come from the driver, the plan, the score and the music from the model."""
    from tunewick.lm.contract import build_chat_prompt, prepare_user_prompt

    use_abc = rng.random() < 0.4
    user = prepare_user_prompt(_phrase(rng, 2, 6), _lyrics(rng))
    chat = build_chat_prompt(user + "\n\n# Reference\nnone\nuse_abc: " + ("true" if use_abc else "false"))
    plan = _plan(rng)
    pieces = [(chat, False), (plan, True)]
    if use_abc:
        pieces += [("\n<abc>\n", False), (_score(rng, plan) + "\n</abc>", True)]
    return pieces + [("\n\n", False)] + _music(rng)


# the tokenizer


def tokenizer_files(texts):
    """(tokenizer.json, tokenizer_config.json) objects learned from these texts by the project's tokenizer
    writer: the control tokens, then the 32,768 music codes as one contiguous run of added tokens."""
    import regex

    from .tokenizer import write_tokenizer

    # the control tokens and codes are added tokens: no merge may learn their pieces
    marks = regex.compile("|".join(regex.escape(token) for token in SPECIALS) + r"|<\|\d{5}\|>")
    corpus = "\n".join(piece for text in texts for piece in marks.split(text))
    added = [*SPECIALS, *(f"<|{code:05d}|>" for code in range(MUSIC_CODES))]
    with tempfile.TemporaryDirectory() as folder:
        write_tokenizer(folder, corpus, added, MERGES)
        return (json.loads(Path(folder, "tokenizer.json").read_text(encoding="utf-8")),
                json.loads(Path(folder, "tokenizer_config.json").read_text(encoding="utf-8")))


def vocabulary_size(tokenizer):
    return len(tokenizer["model"]["vocab"]) + len(tokenizer["added_tokens"])


# configuration


def text_config(vocabulary):
    return {
        "model_type": "qwen3_5_text", "layer_types": list(LAYER_TYPES), "num_hidden_layers": len(LAYER_TYPES),
        "hidden_size": WIDTH, "num_attention_heads": HEADS, "num_key_value_heads": KV_HEADS, "head_dim": HEAD_DIM,
        "intermediate_size": INTERMEDIATE, "rms_norm_eps": 1e-6, "vocab_size": vocabulary, "hidden_act": "silu",
        "linear_num_value_heads": LINEAR_HEADS, "linear_num_key_heads": LINEAR_HEADS,
        "linear_key_head_dim": LINEAR_DIM, "linear_value_head_dim": LINEAR_DIM,
        "linear_conv_kernel_dim": CONV_KERNEL, "max_position_embeddings": CONTEXT, "tie_word_embeddings": True,
        "rope_parameters": {"rope_type": "default", "rope_theta": 10_000_000, "partial_rotary_factor": 0.25},
        "dtype": "bfloat16",
    }


def model_config(vocabulary, quantization=None):
    config = {"architectures": ["Qwen3_5ForConditionalGeneration"], "model_type": "qwen3_5",
              "tie_word_embeddings": True, "text_config": text_config(vocabulary)}
    if quantization is not None:
        config["quantization_config"] = quantization
    return config


def quantization_config(bits):
    """A compressed-tensors weight-only scheme: int8 per row, int4 in groups of `GROUP`."""
    weights = {"num_bits": bits, "type": "int", "symmetric": True, "dynamic": False, "actorder": None,
               "strategy": "channel" if bits == 8 else "group", "group_size": None if bits == 8 else GROUP,
               "observer": "minmax"}
    return {"quant_method": "compressed-tensors", "format": "pack-quantized", "quantization_status": "compressed",
            "config_groups": {"group_0": {"targets": ["Linear"], "weights": weights, "input_activations": None,
                                          "output_activations": None, "format": "pack-quantized"}},
            "ignore": ["lm_head"]}


# weights


def _layer_shapes(kind):
    key_dim = value_dim = LINEAR_HEADS * LINEAR_DIM
    shapes = {"input_layernorm.weight": (WIDTH,), "post_attention_layernorm.weight": (WIDTH,),
              "mlp.gate_proj.weight": (INTERMEDIATE, WIDTH), "mlp.up_proj.weight": (INTERMEDIATE, WIDTH),
              "mlp.down_proj.weight": (WIDTH, INTERMEDIATE)}
    if kind == "full_attention":
        shapes.update({"self_attn.q_proj.weight": (HEADS * HEAD_DIM * 2, WIDTH),
                       "self_attn.k_proj.weight": (KV_HEADS * HEAD_DIM, WIDTH),
                       "self_attn.v_proj.weight": (KV_HEADS * HEAD_DIM, WIDTH),
                       "self_attn.o_proj.weight": (WIDTH, HEADS * HEAD_DIM),
                       "self_attn.q_norm.weight": (HEAD_DIM,), "self_attn.k_norm.weight": (HEAD_DIM,)})
    else:
        conv = 2 * key_dim + value_dim
        shapes.update({"linear_attn.in_proj_qkv.weight": (conv, WIDTH),
                       "linear_attn.in_proj_z.weight": (value_dim, WIDTH),
                       "linear_attn.in_proj_b.weight": (LINEAR_HEADS, WIDTH),
                       "linear_attn.in_proj_a.weight": (LINEAR_HEADS, WIDTH),
                       "linear_attn.conv1d.weight": (conv, 1, CONV_KERNEL),
                       "linear_attn.norm.weight": (LINEAR_DIM,),
                       "linear_attn.out_proj.weight": (WIDTH, value_dim),
                       "linear_attn.dt_bias": (LINEAR_HEADS,), "linear_attn.A_log": (LINEAR_HEADS,)})
    return shapes


def run_embeddings():
    """[MUSIC_LONGEST, WIDTH]: code k as cosines and sines of k at WIDTH / 2 frequencies."""
    import torch

    periods = torch.logspace(math.log10(3), math.log10(3 * MUSIC_LONGEST), WIDTH // 2)
    angles = torch.arange(MUSIC_LONGEST, dtype=torch.float64)[:, None] * (2 * math.pi / periods.double())[None, :]
    return (torch.cat((angles.cos(), angles.sin()), dim=1) * RUN_SCALE).float()


def first_music_id(tokenizer):
    return len(tokenizer["model"]["vocab"]) + len(SPECIALS)


def random_weights(vocabulary, first_music, seed=SEED, active=None):
    """Checkpoint-named float32 tensors of an untrained model (names below `model.language_model.`).

    Music codes past the ones the examples use get small embeddings: the
    head scores them near zero, below every row the training raises. With
    `active`, the other layers get zero output projections: they run and
    add nothing, which keeps the taught model cheap to train.
    """
    import torch

    generator = torch.Generator().manual_seed(seed)

    def normal(shape, std):
        return torch.randn(shape, generator=generator) * std

    embed = normal((vocabulary, WIDTH), 0.02)
    embed[:first_music] = normal((first_music, WIDTH), 0.1)
    embed[first_music:first_music + MUSIC_LONGEST] = run_embeddings()
    weights = {"embed_tokens.weight": embed, "norm.weight": torch.zeros(WIDTH)}
    depth_scale = 1 / math.sqrt(2 * 32)
    for index, kind in enumerate(LAYER_TYPES):
        for name, shape in _layer_shapes(kind).items():
            key = f"layers.{index}.{name}"
            if name.endswith("norm.weight"):
                # zero-centred norms start at 0, the gated norm's plain weight at 1
                weights[key] = torch.ones(shape) if name == "linear_attn.norm.weight" else torch.zeros(shape)
            elif name.endswith("dt_bias"):
                weights[key] = torch.ones(shape)
            elif name.endswith("A_log"):
                weights[key] = torch.log(torch.empty(shape).uniform_(1, 16, generator=generator))
            elif name.endswith("conv1d.weight"):
                weights[key] = normal(shape, 1 / math.sqrt(CONV_KERNEL))
            else:
                outputs = name.endswith(("o_proj.weight", "down_proj.weight", "out_proj.weight"))
                weights[key] = normal(shape, (depth_scale if outputs else 1.0) / math.sqrt(shape[1]))
                if outputs and active is not None and index not in active:
                    weights[key].zero_()
    if active is None:
        # softplus(dt_bias) = 1 and a decay of 1/2
        log_a = math.log(math.log(2))
    else:
        # a decay that underflows to 0: every core entry passes on the write alone, so the
        # taught model reads the same at every loop depth
        log_a = INERT_LOG_A
    loop = {"projection.weight": torch.eye(WIDTH) + normal((WIDTH, WIDTH), 0.01),
            "dt_bias": torch.full((WIDTH,), math.log(math.e - 1)), "log_a": torch.full((WIDTH,), log_a)}
    return weights, loop


def _save(tensors, path):
    from safetensors.torch import save_file

    path.parent.mkdir(parents=True, exist_ok=True)
    save_file({name: tensor.contiguous() for name, tensor in tensors.items()}, str(path),
              metadata={"format": "pt"})


def _load(path):
    from safetensors.torch import load_file

    return load_file(str(path))


def packed_projection(name, weight, bits):
    """The compressed-tensors parts of one projection: codes in 32-bit words, scales per row or group."""
    import torch

    from tunewick.backend.pytorch.lora import pack

    rows, columns = weight.shape
    group = columns if bits == 8 else GROUP
    values = weight.float().view(rows, columns // group, group)
    limit = (1 << (bits - 1)) - 1
    scale = values.abs().amax(dim=-1).clamp_min(1e-8) / limit
    codes = torch.round(values / scale[..., None]).clamp(-limit - 1, limit).view(rows, columns)
    return {f"{name}.weight_packed": pack(codes, bits, dim=1), f"{name}.weight_scale": scale.to(torch.bfloat16),
            f"{name}.weight_shape": torch.tensor([rows, columns], dtype=torch.int32)}


def checkpoint_tensors(weights, bits=16):
    """Every tensor of the shard, 16-bit or with the projections packed at `bits`."""
    import torch

    tensors = {}
    for name, tensor in weights.items():
        full = "model.language_model." + name
        projection = name.endswith("_proj.weight") or name.endswith(("in_proj_qkv.weight", "in_proj_z.weight",
                                                                     "in_proj_b.weight", "in_proj_a.weight"))
        if bits != 16 and projection and "embed" not in name:
            tensors.update(packed_projection(full[:-len(".weight")], tensor, bits))
        else:
            tensors[full] = tensor.to(torch.bfloat16)
    return tensors


def write_checkpoint(folder, weights, loop, tokenizer, bits=16, initial_state=True):
    """One language-model folder in the release's layout; without `initial_state` the loop folder
    carries no position table (the released checkpoint carries none either)."""
    import torch

    from tunewick.lm.loop_config import initial_state_table

    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    tokens, tokens_config = tokenizer
    (folder / "tokenizer.json").write_text(json.dumps(tokens, ensure_ascii=False), encoding="utf-8")
    (folder / "tokenizer_config.json").write_text(json.dumps(tokens_config, indent=2), encoding="utf-8")
    quantization = None if bits == 16 else quantization_config(bits)
    config = model_config(vocabulary_size(tokens), quantization)
    (folder / "config.json").write_text(json.dumps(config, indent=2), encoding="utf-8")
    _save(checkpoint_tensors(weights, bits), folder / "model.safetensors")
    _save({name: tensor.float() for name, tensor in loop.items()}, folder / "loop" / "weights.safetensors")
    if initial_state:
        _save({"initial_state": initial_state_table(CONTEXT, WIDTH).to(torch.bfloat16)},
              folder / "loop" / "initial_state.safetensors")
    (folder / "loop" / "config.json").write_text(json.dumps({"injection": "additive"}, indent=2), encoding="utf-8")


def write_drafter(folder, weights, mask_token_id, generator):
    """A RIduve draft model of random weights (from the torch `generator`) that reads this checkpoint's
    tapped states."""
    import torch

    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    rank = 16
    vocabulary = weights["embed_tokens.weight"].shape[0]
    config = {"architectures": ["RIduveDraftModel"], "model_type": "qwen3", "hidden_size": WIDTH,
              "num_attention_heads": HEADS, "num_key_value_heads": KV_HEADS, "head_dim": HEAD_DIM,
              "intermediate_size": INTERMEDIATE, "rms_norm_eps": 1e-6, "num_hidden_layers": DRAFT_LAYERS,
              "block_size": 8, "mask_token_id": mask_token_id, "markov_rank": rank, "vocab_size": vocabulary,
              "target_layer_ids": DRAFT_TAPS, "num_target_layers": 32,
              "rope_parameters": {"rope_theta": 10_000_000}}
    (folder / "config.json").write_text(json.dumps(config, indent=2), encoding="utf-8")

    def normal(*shape):
        return (torch.randn(shape, generator=generator) / math.sqrt(shape[-1])).to(torch.bfloat16)

    tensors = {"fc.weight": normal(WIDTH, len(DRAFT_TAPS) * WIDTH),
               "hidden_norm.weight": torch.zeros(WIDTH, dtype=torch.bfloat16),
               "norm.weight": torch.zeros(WIDTH, dtype=torch.bfloat16),
               "markov_head.markov_w1.weight": normal(vocabulary, rank),
               "markov_head.markov_w2.weight": normal(vocabulary, rank),
               "embed_tokens.weight": weights["embed_tokens.weight"].to(torch.bfloat16),
               "lm_head.weight": weights["embed_tokens.weight"].to(torch.bfloat16)}
    for index in range(DRAFT_LAYERS):
        prefix = f"layers.{index}."
        for name in ("input_layernorm", "post_attention_layernorm"):
            tensors[prefix + name + ".weight"] = torch.zeros(WIDTH, dtype=torch.bfloat16)
        for name in ("q_norm", "k_norm"):
            tensors[prefix + f"self_attn.{name}.weight"] = torch.zeros(HEAD_DIM, dtype=torch.bfloat16)
        tensors[prefix + "self_attn.q_proj.weight"] = normal(HEADS * HEAD_DIM, WIDTH)
        tensors[prefix + "self_attn.k_proj.weight"] = normal(KV_HEADS * HEAD_DIM, WIDTH)
        tensors[prefix + "self_attn.v_proj.weight"] = normal(KV_HEADS * HEAD_DIM, WIDTH)
        tensors[prefix + "self_attn.o_proj.weight"] = normal(WIDTH, HEADS * HEAD_DIM)
        tensors[prefix + "mlp.gate_proj.weight"] = normal(INTERMEDIATE, WIDTH)
        tensors[prefix + "mlp.up_proj.weight"] = normal(INTERMEDIATE, WIDTH)
        tensors[prefix + "mlp.down_proj.weight"] = normal(WIDTH, INTERMEDIATE)
    _save(tensors, folder / "model.safetensors")


# training and its cache


def _inputs_digest():
    """What the taught weights depend on: the example writer, the tokenizer and weight builders, the
    training code and their constants."""
    import inspect

    from tunewick.lm import contract

    from . import lm_training, tokenizer

    parts = [inspect.getsource(function) for function in (
        _word, _phrase, _lyrics, _duration, _plan, _score, run_embeddings, _codes, _music, song, tokenizer_files,
        first_music_id,
        random_weights, _layer_shapes, contract.build_chat_prompt, contract.prepare_user_prompt)]
    parts.append(inspect.getsource(tokenizer))
    parts.append(inspect.getsource(lm_training))
    constants = {name: value for name, value in globals().items() if name.isupper() and not name.startswith("_")}
    parts.append(json.dumps(constants, sort_keys=True, default=str))
    return hashlib.sha256("\n".join(parts).encode()).hexdigest()[:20]


def trained(cache=None, log=print):
    """(tokenizer files, weights, loop weights) of the taught model, from the cache or made now."""
    root = Path(cache) if cache else _cache_root()
    entry = root / f"lm-{_inputs_digest()}"
    if (entry / "done").is_file():
        tokenizer = (json.loads((entry / "tokenizer.json").read_text(encoding="utf-8")),
                     json.loads((entry / "tokenizer_config.json").read_text(encoding="utf-8")))
        return tokenizer, _load(entry / "weights.safetensors"), _load(entry / "loop.safetensors")
    from . import lm_training

    started = time.monotonic()
    rng = random.Random(SEED)
    corpus = ["".join(text for text, _ in song(rng)) for _ in range(600)]
    tokenizer = tokenizer_files(corpus)
    initial = random_weights(vocabulary_size(tokenizer[0]), first_music_id(tokenizer[0]), active=ACTIVE_LAYERS)
    weights, loop = lm_training.train(tokenizer, initial, TRAINING, log)
    root.mkdir(parents=True, exist_ok=True)
    staging = Path(tempfile.mkdtemp(prefix=".lm-", dir=root))
    try:
        (staging / "tokenizer.json").write_text(json.dumps(tokenizer[0], ensure_ascii=False), encoding="utf-8")
        (staging / "tokenizer_config.json").write_text(json.dumps(tokenizer[1]), encoding="utf-8")
        _save(weights, staging / "weights.safetensors")
        _save(loop, staging / "loop.safetensors")
        (staging / "done").write_text(f"{time.monotonic() - started:.1f} s\n", encoding="utf-8")
        try:
            os.rename(staging, entry)
        except OSError:
            # another run finished the same inputs first; its result is the same
            shutil.rmtree(staging, ignore_errors=True)
    except BaseException:
        shutil.rmtree(staging, ignore_errors=True)
        raise
    log(f"tiny language model taught in {time.monotonic() - started:.1f} s")
    return tokenizer, weights, loop


def _log(line):
    # standard output lists the folders written
    print(line, file=sys.stderr, flush=True)


def generate(models, seed):
    """The language-model folders and the drafter under `models`. The taught weights are the same for
    every seed (they are taught, not drawn); the drafter's are drawn from the seed."""
    from . import generator, replace_folder

    tokenizer, weights, loop = trained(log=_log)
    written = []
    for name, bits in (("lm", 16), ("lm-int8", 8), ("lm-int4", 4)):
        with replace_folder(models, name) as folder:
            write_checkpoint(folder, weights, loop, tokenizer, bits)
        written.append(Path(models) / name)
    mask = next(entry["id"] for entry in tokenizer[0]["added_tokens"] if entry["content"] == "<|endoftext|>")
    with replace_folder(models, "drafter") as folder:
        write_drafter(folder, weights, mask, generator(seed, "drafter"))
    written.append(Path(models) / "drafter")
    return written
