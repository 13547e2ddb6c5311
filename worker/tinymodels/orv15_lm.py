"""The tiny Orvane 1.5 language model's lesson: its tokenizers, synthetic songs and a short training.

The language model is taught its formats: after the metadata block it
writes audio codes of the codebook, and after "duration: " two digits and a
newline, on synthetic songs (`example`). The result is cached by the digest
of everything it depends on (`TRAINING_INPUTS`), beside the product
model's, so only the first run pays for it (well under a minute of the
processor's time), and parallel runs wait for the one that teaches.
"""

import hashlib
import json
import math
import random
import shutil
import tempfile
import time
from pathlib import Path

from . import training_threads

CODEBOOK = 64_000
SPECIALS = ("<|endoftext|>", "<|im_start|>", "<|im_end|>", "<think>", "</think>")
CHAT_TEMPLATE = (
    "{%- for message in messages %}{{- '<|im_start|>' + message['role'] + '\\n' + message['content'] + "
    "'<|im_end|>' + '\\n' }}{%- endfor %}{%- if add_generation_prompt %}{{- '<|im_start|>assistant\\n' }}"
    "{%- endif %}\n")
SYSTEM = "# Instruction\nGenerate audio semantic tokens based on the given conditions:\n\n"
LM_CONFIG = {"architectures": ["Qwen3ForCausalLM"], "model_type": "qwen3", "hidden_size": 64,
             "intermediate_size": 128, "num_hidden_layers": 2, "num_attention_heads": 4, "num_key_value_heads": 2,
             "head_dim": 16, "rms_norm_eps": 1e-6, "rope_theta": 1_000_000, "tie_word_embeddings": True,
             "max_position_embeddings": 16384, "torch_dtype": "bfloat16"}
TEXT_CONFIG = dict(LM_CONFIG, hidden_size=32, intermediate_size=64, num_hidden_layers=1, num_attention_heads=2,
                   num_key_value_heads=1)
TRAINING = {"steps": 160, "batch": 8, "rate": 4e-3, "threads": 4, "seed": 20260215}
# the codes the examples use: the loss scores these rows and the text rows, the rest stay near zero
TAUGHT_CODES = 512
CAPTIONS = (("a calm piano ballad with soft strings", 12, 70), ("an upbeat pop song with a bright synth", 20, 120),
            ("a slow acoustic folk tune with guitar", 16, 84), ("a driving rock anthem with loud drums", 24, 140),
            ("a dreamy ambient piece with pads", 18, 60), ("a funky bass groove with brass", 14, 104))
LYRICS = ("[Instrumental]", "[verse]\nthe night is young and the city sings\n[chorus]\nwe are dancing in the rain",
          "[verse]\nlove and light and the sea\n[chorus]\nhold on to me")
KEYS = ("C major", "A minor", "G major", "E minor")
TRAINING_INPUTS = ("tinymodels.orv15_lm", "tinymodels.tokenizer", "transformers.tokenization",
                   "transformers.models.qwen3.modeling_qwen3", "transformers.generation")


def code(value):
    return f"<|audio_code_{value}|>"


# the tokenizers


def _corpus():
    lines = [SYSTEM, "# Caption\n", "# Lyric\n", "duration: ", "bpm: ", "caption: ", "keyscale: ", "language: en",
             "timesignature: 4", "# Metas\n- bpm: N/A\n- timesignature: 4\n- keyscale: C major\n- duration: 30 seconds",
             "# Languages\nen\n\n# Lyric\n", "[Instrumental]", "unknown"]
    lines += [caption for caption, _, _ in CAPTIONS] + list(LYRICS) + list(KEYS)
    return "\n".join(lines)


def tokenizer_files(codes):
    """(tokenizer.json, tokenizer_config.json) objects, with the audio codes as added tokens when `codes`."""
    from .tokenizer import write_tokenizer

    added = list(SPECIALS) + ([code(value) for value in range(CODEBOOK)] if codes else [])
    with tempfile.TemporaryDirectory() as folder:
        write_tokenizer(folder, _corpus(), added, 160)
        tokens = json.loads(Path(folder, "tokenizer.json").read_text(encoding="utf-8"))
        config = json.loads(Path(folder, "tokenizer_config.json").read_text(encoding="utf-8"))
    config["chat_template"] = CHAT_TEMPLATE
    return tokens, config


def write_tokenizer_files(folder, files):
    tokens, config = files
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "tokenizer.json").write_text(json.dumps(tokens, ensure_ascii=False), encoding="utf-8")
    (folder / "tokenizer_config.json").write_text(json.dumps(config, indent=2), encoding="utf-8")
    model = tokens["model"]
    (folder / "vocab.json").write_text(json.dumps(model["vocab"], ensure_ascii=False), encoding="utf-8")
    (folder / "merges.txt").write_text("#version: 0.2\n" + "\n".join(model["merges"]) + "\n", encoding="utf-8")
    (folder / "special_tokens_map.json").write_text(json.dumps({"eos_token": "<|endoftext|>",
                                                                "pad_token": "<|endoftext|>"}), encoding="utf-8")
    return len(model["vocab"]) + len(tokens["added_tokens"])


def _vocabulary(files):
    tokens = files[0]
    return len(tokens["model"]["vocab"]) + len(tokens["added_tokens"])


# the language model and its lesson


def _metadata(rng):
    caption, duration, bpm = rng.choice(CAPTIONS)
    metadata = {"caption": caption, "duration": duration, "language": rng.choice(("en", "unknown"))}
    if rng.random() < 0.7:
        metadata["bpm"] = bpm
    if rng.random() < 0.5:
        metadata["keyscale"] = rng.choice(KEYS)
    if rng.random() < 0.5:
        metadata["timesignature"] = rng.choice((3, 4))
    return metadata, rng.choice(LYRICS)


def _chat(tokenizer, caption, lyrics):
    messages = [{"role": "system", "content": SYSTEM},
                {"role": "user", "content": f"# Caption\n{caption}\n\n# Lyric\n{lyrics}\n"}]
    return tokenizer.apply_chat_template(messages, tokenize=False, add_generation_prompt=True)


def _yaml(values):
    import yaml

    return yaml.safe_dump(values, sort_keys=True, allow_unicode=True).strip()


def example(rng, tokenizer):
    """(ids, learned) of one synthetic song: a code request, or a duration question with its answer."""
    metadata, lyrics = _metadata(rng)
    chat = _chat(tokenizer, metadata["caption"], lyrics)
    if rng.random() < 0.5:
        known = {key: metadata[key] for key in ("bpm", "caption") if key in metadata}
        prompt = chat + "<think>\n" + _yaml(known) + "\nduration: "
        answer = f"{metadata['duration']}\n"
    else:
        prompt = chat + "<think>\n" + _yaml(metadata) + "\n</think>\n\n"
        # a caption's codes walk its own stretch of the taught codes
        start = (sum(map(ord, metadata["caption"])) * 37) % TAUGHT_CODES
        answer = "".join(code((start + 3 * index + rng.randrange(3)) % TAUGHT_CODES) for index in range(24))
    prompt_ids, answer_ids = tokenizer.encode(prompt), tokenizer.encode(answer)
    return prompt_ids + answer_ids, [False] * len(prompt_ids) + [True] * len(answer_ids)


def _tokenizer(files):
    from transformers import AutoTokenizer

    folder = Path(tempfile.mkdtemp())
    try:
        write_tokenizer_files(folder, files)
        return AutoTokenizer.from_pretrained(str(folder))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def train(files, log=print):
    """The taught causal LM's state (float32 tensors named as in the checkpoint)."""
    import torch
    import torch.nn.functional as F
    from transformers.models.qwen3 import Qwen3Config, Qwen3ForCausalLM

    with training_threads(TRAINING["threads"]):
        torch.manual_seed(TRAINING["seed"])
        tokenizer = _tokenizer(files)
        vocabulary = _vocabulary(files)
        model = Qwen3ForCausalLM(Qwen3Config(**dict(LM_CONFIG, vocab_size=vocabulary)))
        with torch.no_grad():
            model.model.embed_tokens.weight.normal_(0, 0.02)
        first = tokenizer.convert_tokens_to_ids(code(0))
        rows = torch.cat((torch.arange(first), torch.arange(first, first + TAUGHT_CODES)))
        position = torch.full((vocabulary,), -1, dtype=torch.int64)
        position[rows] = torch.arange(rows.numel())
        optimizer = torch.optim.AdamW(model.parameters(), lr=TRAINING["rate"], weight_decay=0.0)
        rng = random.Random(TRAINING["seed"])
        for step in range(TRAINING["steps"]):
            batch = [example(rng, tokenizer) for _ in range(TRAINING["batch"])]
            length = max(len(ids) for ids, _ in batch)
            ids = torch.zeros(len(batch), length, dtype=torch.int64)
            learn = torch.zeros(len(batch), length - 1, dtype=torch.bool)
            for row, (values, learned) in enumerate(batch):
                ids[row, :len(values)] = torch.tensor(values)
                learn[row, :len(values) - 1] = torch.tensor(learned[1:])
            hidden = model.model(input_ids=ids).last_hidden_state[:, :-1]
            logits = hidden[learn] @ model.lm_head.weight[rows].t()
            loss = F.cross_entropy(logits, position[ids[:, 1:][learn]])
            for group in optimizer.param_groups:
                group["lr"] = TRAINING["rate"] * 0.5 * (1 + math.cos(math.pi * step / TRAINING["steps"]))
            optimizer.zero_grad()
            loss.backward()
            optimizer.step()
            if step % 40 == 0 or step == TRAINING["steps"] - 1:
                log(f"tiny Orvane 1.5 language model: step {step}, loss {loss.item():.3f}")
        return {name: tensor.detach().clone() for name, tensor in model.state_dict().items()}


def _inputs_digest():
    import importlib.util

    import torch

    digest = hashlib.sha256(f"torch {torch.__version__}\n".encode())
    for name in TRAINING_INPUTS:
        spec = importlib.util.find_spec(name)
        digest.update(f"{name}\n".encode())
        digest.update(Path(spec.origin).read_bytes() if spec and spec.origin else b"absent")
    return digest.hexdigest()[:20]


def taught(log=print):
    """(tokenizer files, state) of the taught LM, from the cache or taught now under the cache's lock."""
    from safetensors.torch import load_file, save_file

    from .lm import _cache_root, _entry_lock

    root = _cache_root()
    entry = root / f"orv15-lm-{_inputs_digest()}"
    files = tokenizer_files(True)
    if not (entry / "done").is_file():
        with _entry_lock(root, entry):
            if not (entry / "done").is_file():
                started = time.monotonic()
                state = train(files, log)
                staging = Path(tempfile.mkdtemp(prefix=".orv15-lm-", dir=root))
                try:
                    save_file({name: tensor.contiguous() for name, tensor in state.items()},
                              str(staging / "weights.safetensors"))
                    (staging / "done").write_text(f"{time.monotonic() - started:.1f} s\n", encoding="utf-8")
                    staging.rename(entry)
                except BaseException:
                    shutil.rmtree(staging, ignore_errors=True)
                    raise
                log(f"tiny Orvane 1.5 language model taught in {time.monotonic() - started:.1f} s")
    return files, load_file(str(entry / "weights.safetensors"))
