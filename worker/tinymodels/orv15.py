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

The language model's weights are the ones `orv15_lm` teaches.
"""

import hashlib
import json
from pathlib import Path

from .orv15_lm import CHAT_TEMPLATE, LM_CONFIG, TEXT_CONFIG, taught, tokenizer_files, write_tokenizer_files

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
        with torch.no_grad():
            # taps that sum to zero pass no offset: random weights otherwise decode a DC-dominated signal
            weight = vae.decoder.conv2.weight
            weight -= weight.mean(dim=-1, keepdim=True)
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
    """The component catalogue of the folders present and the DiT release table of this release's weights."""
    from tunewick import catalogue
    from tunewick.backend.orv15.audio import _weight_files

    from .catalogue import write_components

    releases = json.loads((catalogue.DATA / "orv15_dit.json").read_text(encoding="utf-8"))
    for dit, name, _, _, shards in RELEASES:
        layout = "original" if shards else "diffusers"
        present = _weight_files(models / "orv15" / name, layout)
        releases[dit] = dict(releases[dit], **{layout: dict(releases[dit].get(layout) or {}, sha256={
            file: _sha256(path) for file, path in sorted(present.items())})})
        if layout == "diffusers":
            releases[dit].pop("original", None)
    write_components(models, folder)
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
