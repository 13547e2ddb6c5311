"""The tiny Orvane 1.5 release: `<models>/orv15` in the published layout, and a catalogue that verifies it.

Written into `orv15/`: both language-model sizes (`orvane-5Hz-lm-4B` in two
weight shards with their index, `orvane-5Hz-lm-0.6B` in one file, the same
taught weights), the text encoder `Qwen3-Embedding-0.6B`, the official VAE
(`vae/`) and the community VelkVAE (`velkvae/`), and the four DiT releases:
turbo, sft and xl-turbo as original checkpoints (the XL in four shards),
xl-sft as a Diffusers export. The networks are the stand-ins' classes at a
tiny width (the XL DiTs wider than their condition encoder, as released).
`<models>/catalogue` then holds the component catalogue with this release's
sizes and digests and the DiT release table of its weight files, which
`TUNEWICK_CATALOGUE_DIR` hands to the programs and the worker.

The language model is taught its formats first: after the metadata block
it writes audio codes of the codebook, and after "duration: " two digits
and a newline (`train`), on synthetic songs. The result is cached by the
digest of everything it depends on, beside the product model's, so only
the first run pays for it (about half a minute), and parallel runs wait for
the one that teaches.
"""

import hashlib
import json
import math
import random
import shutil
import tempfile
import time
from pathlib import Path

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
DIT = {"hidden_size": 32, "intermediate_size": 64, "num_attention_heads": 2, "num_key_value_heads": 1, "head_dim": 16,
       "num_hidden_layers": 2, "layer_types": ["full_attention", "sliding_attention"], "sliding_window": 64,
       "num_lyric_encoder_hidden_layers": 1, "num_attention_pooler_hidden_layers": 1,
       "fsq_input_levels": [8, 8, 8, 5, 5, 5], "pool_window_size": 5, "text_hidden_size": TEXT_CONFIG["hidden_size"],
       "audio_channels": 64, "timbre_frames": 50, "rms_norm_eps": 1e-6, "rope_theta": 10000.0,
       "in_channels": 64, "context_channels": 64, "out_channels": 64, "timestep_dim": 64, "model_type": "orvane"}
XL = {"hidden_size": 48, "intermediate_size": 96, "num_attention_heads": 3, "encoder_hidden_size": 32,
      "encoder_intermediate_size": 64, "encoder_num_attention_heads": 2, "encoder_num_key_value_heads": 1}
VAE = {"encoder_hidden_size": 4, "downsampling_ratios": [2, 4, 4, 6, 10], "channel_multiples": [1, 2, 4, 8, 8],
       "decoder_channels": 4, "decoder_input_channels": 64, "audio_channels": 2, "sampling_rate": 48000}
RELEASES = (("turbo", "orvane-v15-turbo", True, False, 1), ("sft", "orvane-v15-sft", False, False, 1),
            ("xl-turbo", "orvane-v15-xl-turbo", True, True, 4), ("xl-sft", "orvane-v15-xl-sft-diffusers", False, True, 0))
TRAINING_INPUTS = ("tinymodels.orv15", "tinymodels.tokenizer", "transformers.tokenization",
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

    threads = torch.get_num_threads()
    torch.set_num_threads(TRAINING["threads"])
    try:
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
    finally:
        torch.set_num_threads(threads)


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


# writing the release


def _save(tensors, path):
    from safetensors.torch import save_file

    path.parent.mkdir(parents=True, exist_ok=True)
    save_file({name: tensor.contiguous() for name, tensor in tensors.items()}, str(path), metadata={"format": "pt"})


def _save_sharded(tensors, folder, stem, count, index_name):
    """The tensors split over `count` shards named "<stem>-0000N-of-0000M.safetensors" with their index."""
    names = sorted(tensors)
    weight_map = {}
    for shard in range(count):
        file = f"{stem}-{shard + 1:05d}-of-{count:05d}.safetensors"
        part = {name: tensors[name] for name in names[shard::count]}
        _save(part, folder / file)
        weight_map.update({name: file for name in part})
    (folder / index_name).write_text(json.dumps({"metadata": {}, "weight_map": weight_map}, indent=2),
                                     encoding="utf-8")


def _write_json(path, value):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(value, indent=2), encoding="utf-8")


def write_lm(folder, files, state, sharded):
    import torch

    vocabulary = write_tokenizer_files(folder, files)
    added = {entry["content"]: entry["id"] for entry in files[0]["added_tokens"]}
    _write_json(folder / "added_tokens.json", added)
    (folder / "chat_template.jinja").write_text(CHAT_TEMPLATE, encoding="utf-8")
    _write_json(folder / "config.json", dict(LM_CONFIG, vocab_size=vocabulary))
    tensors = {name: tensor.to(torch.bfloat16) for name, tensor in state.items() if name != "lm_head.weight"}
    if sharded:
        _save_sharded(tensors, folder, "model", 2, "model.safetensors.index.json")
    else:
        _save(tensors, folder / "model.safetensors")


def _seeded(seed, name):
    from . import generator

    return int(generator(seed, name).initial_seed())


def write_text_encoder(folder, seed):
    import torch
    from transformers.models.qwen3 import Qwen3Config, Qwen3Model

    files = tokenizer_files(False)
    vocabulary = write_tokenizer_files(folder, files)
    _write_json(folder / "config.json", dict(TEXT_CONFIG, vocab_size=vocabulary))
    _write_json(folder / "config_sentence_transformers.json", {"prompts": {}, "default_prompt_name": None})
    _write_json(folder / "modules.json", [{"idx": 0, "name": "0", "path": "", "type": "Transformer"}])
    with torch.random.fork_rng():
        torch.manual_seed(_seeded(seed, "orv15-text-encoder"))
        model = Qwen3Model(Qwen3Config(**dict(TEXT_CONFIG, vocab_size=vocabulary)))
    _save(model.state_dict(), folder / "model.safetensors")


def write_vae(folder, seed, name):
    import torch
    from diffusers import AutoencoderOobleck

    with torch.random.fork_rng():
        torch.manual_seed(_seeded(seed, name))
        vae = AutoencoderOobleck(**VAE)
    _write_json(folder / "config.json", dict(VAE, _class_name="AutoencoderOobleck"))
    _save(vae.state_dict(), folder / "diffusion_pytorch_model.safetensors")


def _components(config, seed, name):
    """(DiT, condition encoder, tokenizer, detokenizer) of one release's configuration, seeded."""
    import torch
    from diffusers import (OrvaneAudioTokenDetokenizer, OrvaneAudioTokenizer, OrvaneConditionEncoder,
                           OrvaneTransformer1DModel)

    from tunewick.backend.orv15.audio import _configurations

    dit, encoder, pooled = _configurations(config)
    with torch.random.fork_rng():
        torch.manual_seed(_seeded(seed, name))
        parts = (OrvaneTransformer1DModel.from_config(dit), OrvaneConditionEncoder.from_config(encoder),
                 OrvaneAudioTokenizer.from_config(pooled), OrvaneAudioTokenDetokenizer.from_config(pooled))
        with torch.no_grad():
            parts[1].null_condition_emb.normal_(0, 0.5)
            parts[1].silence_latent.normal_(0, 0.5)
            for part in (parts[2], parts[3]):
                part.pool_query.normal_(0, 0.5) if hasattr(part, "pool_query") else part.frame_embed.normal_(0, 0.5)
    return parts, (dit, encoder, pooled)


def _checkpoint_name(group, name):
    """The original checkpoint's name of a component parameter (the inverse of the worker's renaming)."""
    if group == "encoder" and name == "null_condition_emb":
        return name
    name = name.replace("to_out.0.", "o_proj.")
    words = {"to_q": "q_proj", "to_k": "k_proj", "to_v": "v_proj", "norm_q": "q_norm", "norm_k": "k_norm"}
    name = ".".join(words.get(word, word) for word in name.split("."))
    if group == "decoder":
        name = name.replace("proj_in_conv.", "proj_in.1.").replace("proj_out_conv.", "proj_out.1.")
    return f"{group}.{name}"


def write_original(folder, config, parts, shards):
    import torch

    tensors = {}
    for group, part in zip(("decoder", "encoder", "tokenizer", "detokenizer"), parts):
        for name, tensor in part.state_dict().items():
            if name == "silence_latent":
                continue
            tensors[_checkpoint_name(group, name)] = tensor.to(torch.bfloat16)
    _write_json(folder / "config.json", config)
    if shards > 1:
        _save_sharded(tensors, folder, "model", shards, "model.safetensors.index.json")
    else:
        _save(tensors, folder / "model.safetensors")
    # the release stores it channels-first
    torch.save(parts[1].silence_latent.transpose(1, 2).contiguous().clone(), folder / "silence_latent.pt")


def write_export(folder, configs, parts):
    index = {"_class_name": "OrvanePipeline", "_diffusers_version": "0.43.0",
             "transformer": ["diffusers", "OrvaneTransformer1DModel"],
             "condition_encoder": ["diffusers", "OrvaneConditionEncoder"],
             "audio_tokenizer": ["diffusers", "OrvaneAudioTokenizer"],
             "audio_token_detokenizer": ["diffusers", "OrvaneAudioTokenDetokenizer"],
             "scheduler": ["diffusers", "FlowMatchEulerDiscreteScheduler"],
             "text_encoder": [None, None], "tokenizer": [None, None], "vae": [None, None]}
    _write_json(folder / "model_index.json", index)
    _write_json(folder / "scheduler" / "scheduler_config.json",
                {"_class_name": "FlowMatchEulerDiscreteScheduler", "num_train_timesteps": 1, "shift": 1.0})
    dit, encoder, pooled = configs
    names = ("transformer", "condition_encoder", "audio_tokenizer", "audio_token_detokenizer")
    for name, config, part in zip(names, (dit, encoder, pooled, pooled), parts):
        _write_json(folder / name / "config.json", dict(config, _class_name=type(part).__name__))
        state = part.state_dict()
        if name == "transformer":
            _save_sharded(state, folder / name, "diffusion_pytorch_model", 2,
                          "diffusion_pytorch_model.safetensors.index.json")
        else:
            _save(state, folder / name / "diffusion_pytorch_model.safetensors")


def write_dits(orv15, seed):
    for dit, name, turbo, xl, shards in RELEASES:
        config = dict(DIT, is_turbo=turbo, **(XL if xl else {}))
        parts, configs = _components(config, seed, f"orv15-{dit}")
        if shards:
            write_original(orv15 / name, config, parts, shards)
        else:
            write_export(orv15 / name, configs, parts)


# the catalogue of the release


def _sha256(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


def write_catalogue(models, folder):
    """The component catalogue with this release's files and the DiT release table of its weights."""
    from tunewick import catalogue
    from tunewick.backend.orv15.audio import _weight_files

    entries = json.loads((catalogue.DATA / "addons.json").read_text(encoding="utf-8"))
    for entry in entries:
        if not entry["directory"].startswith("orv15"):
            continue
        for file in entry["files"]:
            path = models / entry["directory"] / file["path"]
            file.pop("git_oid", None)
            file.update(size=path.stat().st_size, sha256=_sha256(path))
    releases = json.loads((catalogue.DATA / "orv15_dit.json").read_text(encoding="utf-8"))
    for dit, name, _, _, shards in RELEASES:
        layout = "original" if shards else "diffusers"
        present = _weight_files(models / "orv15" / name, layout)
        releases[dit] = dict(releases[dit], **{layout: dict(releases[dit].get(layout) or {}, sha256={
            file: _sha256(path) for file, path in sorted(present.items())})})
        if layout == "diffusers":
            releases[dit].pop("original", None)
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "addons.json").write_text(json.dumps(entries, indent=2) + "\n", encoding="utf-8")
    (folder / "orv15_dit.json").write_text(json.dumps(releases, indent=2) + "\n", encoding="utf-8")


def _log(line):
    import sys

    print(line, file=sys.stderr, flush=True)


def generate(models, seed):
    from . import replace_folder

    models = Path(models)
    files, state = taught(log=_log)
    with replace_folder(models, "orv15") as orv15:
        write_lm(orv15 / "orvane-5Hz-lm-4B", files, state, sharded=True)
        write_lm(orv15 / "orvane-5Hz-lm-0.6B", files, state, sharded=False)
        write_text_encoder(orv15 / "Qwen3-Embedding-0.6B", seed)
        write_vae(orv15 / "vae", seed, "orv15-vae")
        write_vae(orv15 / "velkvae", seed, "orv15-velkvae")
        write_dits(orv15, seed)
    with replace_folder(models, "catalogue") as folder:
        write_catalogue(models, folder)
    return [models / "orv15", models / "catalogue"]
