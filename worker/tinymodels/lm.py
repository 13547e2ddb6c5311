"""The tiny looped language model and its drafter, in the release's folder layout.

`generate(models, seed)` fills `<models>/lm` (16-bit weights), `<models>/lm-int8`
(weight-only int8 per row) and `<models>/lm-int4` (weight-only int4 in
groups of 32), each with the tokenizer, `config.json`, one weight shard and
the loop folder (`weights.safetensors`, `initial_state.safetensors`,
`config.json`), and `<models>/drafter` (a RIduve draft model of random
weights for that checkpoint).

A checkpoint of random weights cannot write a plan that parses, so the
weights are taught the formats first: a short deterministic training
(`lm_training`) on synthetic songs (`lm_corpus`) of the network that
`lm_shapes` describes. The result is kept in a cache
(`TUNEWICK_TINYMODELS_CACHE`, else `$XDG_CACHE_HOME/tunewick/tinymodels`)
under the digest of every module it depends on (`TRAINING_INPUTS`), so only
the first run pays for it; parallel runs wait for the one that teaches.

The packed checkpoints have 64-column rows: their kernels tile them only
with `TUNEWICK_NANOVLLM_CHUNK=64` (or another divisor of 64 that the group
of 32 divides).
"""

import contextlib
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

from .lm_corpus import song
from .lm_shapes import (ACTIVE_LAYERS, CONTEXT, CONV_KERNEL, HEAD_DIM, HEADS, INTERMEDIATE, KV_HEADS, LAYER_TYPES,
                        LINEAR_DIM, LINEAR_HEADS, MUSIC_CODES, MUSIC_LONGEST, SPECIALS, WIDTH, first_music_id,
                        layer_shapes, vocabulary_size)

SEED = 20260101
MERGES = 320
INERT_LOG_A = 5.0
GROUP = 32
DRAFT_LAYERS = 1
DRAFT_TAPS = [1, 8, 15, 22, 29]
RUN_SCALE = 1.0
TRAINING = {"steps": 400, "batch": 16, "rate": 3e-3, "warmup": 30, "threads": 4, "chunk": 32, "seed": SEED}
SONGS = 600

SYSTEM_PROMPT_TEXT = "Generate audio semantic tokens based on the given conditions:"

# Every module whose code or constants decide the taught weights, hashed whole into the cache key:
# the examples, the shapes, the initial weights and the recipe (this module), the training, the
# tokenizer writer, the prompt texts, the loop's position table and layer order, and the tokenizer
# the training reads its examples with.
TRAINING_INPUTS = ("tinymodels.lm", "tinymodels.lm_corpus", "tinymodels.lm_shapes", "tinymodels.lm_training",
                   "tinymodels.tokenizer", "tunewick.lm.contract", "tunewick.lm.loop_config",
                   "tunewick.backend.pytorch.nanovllm.model", "tunewick.backend.pytorch.loop_boundary",
                   "transformers.tokenization")


def _cache_root():
    configured = os.environ.get("TUNEWICK_TINYMODELS_CACHE")
    if configured:
        return Path(configured)
    base = os.environ.get("XDG_CACHE_HOME") or str(Path.home() / ".cache")
    return Path(base) / "tunewick" / "tinymodels"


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


def run_embeddings():
    """[MUSIC_LONGEST, WIDTH]: code k as cosines and sines of k at WIDTH / 2 frequencies."""
    import torch

    periods = torch.logspace(math.log10(3), math.log10(3 * MUSIC_LONGEST), WIDTH // 2)
    angles = torch.arange(MUSIC_LONGEST, dtype=torch.float64)[:, None] * (2 * math.pi / periods.double())[None, :]
    return (torch.cat((angles.cos(), angles.sin()), dim=1) * RUN_SCALE).float()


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
        for name, shape in layer_shapes(kind).items():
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
    """The cache key of the taught weights: every module they depend on, whole, and the framework's
    version, whose arithmetic they were computed with."""
    import importlib.util

    import torch

    digest = hashlib.sha256(f"torch {torch.__version__}\n".encode())
    for name in TRAINING_INPUTS:
        spec = importlib.util.find_spec(name)
        digest.update(f"{name}\n".encode())
        digest.update(Path(spec.origin).read_bytes() if spec and spec.origin else b"absent")
    return digest.hexdigest()[:20]


@contextlib.contextmanager
def _entry_lock(root, entry):
    """Held while one process looks for a cache entry and makes it, so that parallel runs train once."""
    try:
        import fcntl
    except ImportError:
        # no advisory locks here: parallel runs may both train, and the first rename wins
        yield
        return
    root.mkdir(parents=True, exist_ok=True)
    with open(root / f"{entry.name}.lock", "a") as handle:
        fcntl.flock(handle, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(handle, fcntl.LOCK_UN)


def _cached(entry):
    tokenizer = (json.loads((entry / "tokenizer.json").read_text(encoding="utf-8")),
                 json.loads((entry / "tokenizer_config.json").read_text(encoding="utf-8")))
    return tokenizer, _load(entry / "weights.safetensors"), _load(entry / "loop.safetensors")


def trained(cache=None, log=print):
    """(tokenizer files, weights, loop weights) of the taught model, from the cache or made now."""
    root = Path(cache) if cache else _cache_root()
    entry = root / f"lm-{_inputs_digest()}"
    if (entry / "done").is_file():
        return _cached(entry)
    with _entry_lock(root, entry):
        if (entry / "done").is_file():
            # another process taught it while this one waited
            return _cached(entry)
        return _teach(root, entry, log)


def _teach(root, entry, log):
    from . import lm_training

    started = time.monotonic()
    rng = random.Random(SEED)
    corpus = ["".join(text for text, _ in song(rng)) for _ in range(SONGS)]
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
