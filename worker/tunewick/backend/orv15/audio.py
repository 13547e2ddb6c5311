"""Loading the Orvane 1.5 audio models: the DiT release, its checks, and the pipeline built from it.

A DiT release lies in the models folder's `orv15` folder as a Diffusers
export (`orvane-v15-<dit>-diffusers`) or as the original checkpoint
(`orvane-v15-<dit>`). `recipe` checks it before any weight is read: the
pipeline layout, the codebook (64,000 entries, 5 frames a code), the
variant flag, and the release table's weight files and SHA-256 digests
(also `silence_latent.pt`, which is read like a weight file). `load_audio`
then builds the pipeline: from the export's folders (the text encoder and
the VAE from the shared folders when the export has none), or from the
original weights through the renaming of `weights` (`load_original`),
running no code from the checkpoint. The text encoder is
Qwen3-Embedding-0.6B; the VAE is the official one or the community VelkVAE.
"""

import hashlib
import json
from pathlib import Path

from ... import catalogue
from .weights import grouped, shards

MODEL = "orvane-1.5"
EXPORT_CLASS = "OrvanePipeline"
CODEBOOK = 64_000
CODE_FRAMES = 5
SAMPLE_RATE = 48_000
LATENT_RATE = 25
TEXT_ENCODER = "Qwen3-Embedding-0.6B"
SILENCE = "silence_latent.pt"
VAES = {"official": "vae", "velkvae": "velkvae"}
ENCODER_KEYS = ("hidden_size", "intermediate_size", "num_attention_heads", "num_key_value_heads")


class MissingRelease(ValueError):
    """No folder of the selected DiT release is installed."""

    def __init__(self, dit):
        super().__init__(f"No Orvane 1.5 DiT {dit} is installed")
        self.dit = dit


def sampling_params(is_turbo):
    """Steps, guidance scale and shift of a DiT variant."""
    if is_turbo:
        return {"steps": 8, "guidance": 1.0, "shift": 3.0}
    return {"steps": 50, "guidance": 7.0, "shift": 3.0}


def _read_json(path):
    with open(path, encoding="utf-8") as handle:
        return json.load(handle)


def _is_release(folder):
    return (folder / "model_index.json").is_file() or (folder / "config.json").is_file()


def audio_path(root, dit):
    """The DiT folder: the Diffusers export, else the original weights, else `root` itself when it holds one."""
    root = Path(root)
    if dit:
        for name in (f"orvane-v15-{dit}-diffusers", f"orvane-v15-{dit}"):
            if (root / name).is_dir():
                return root / name
    if _is_release(root):
        return root
    raise MissingRelease(dit)


def vae_path(root, vae):
    """The VAE folder; VelkVAE's files must all be there with their catalogue sizes."""
    if vae not in VAES:
        raise ValueError("Unknown Orvane VAE")
    folder = Path(root) / VAES[vae]
    if vae == "velkvae":
        for file in catalogue.component_files("velkvae"):
            path = folder / file["path"]
            try:
                good = path.is_file() and path.stat().st_size == file["size"]
            except OSError:
                good = False
            if not good:
                raise ValueError(f"Incomplete VelkVAE installation: {file['path']}")
    return folder


def _settings(folder):
    """(codebook settings, DiT settings, layout) of a DiT folder."""
    if (folder / "model_index.json").is_file():
        index = _read_json(folder / "model_index.json")
        if (index.get("_class_name") != EXPORT_CLASS or not index.get("audio_tokenizer")
                or not index.get("audio_token_detokenizer")):
            raise ValueError("Expected an Orvane pipeline with both audio tokenizer and detokenizer")
        return (_read_json(folder / "audio_tokenizer" / "config.json"),
                _read_json(folder / "transformer" / "config.json"), "diffusers")
    try:
        config = _read_json(folder / "config.json")
    except (OSError, ValueError):
        config = None
    if not isinstance(config, dict) or config.get("model_type") != "orvane":
        raise ValueError("Expected an original Orvane 1.5 DiT directory")
    return config, config, "original"


def _sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as handle:
        for block in iter(lambda: handle.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def _weight_files(folder, layout):
    """{listed name: path} of the weight files present in a DiT folder."""
    if layout == "diffusers":
        return {path.name: path for path in sorted((folder / "transformer").glob("*.safetensors"))}
    found = {name: folder / name for name in shards(folder) if (folder / name).is_file()}
    if (folder / SILENCE).is_file():
        found[SILENCE] = folder / SILENCE
    return found


def verify_release(folder, layout, dit, is_turbo):
    """Checks a DiT folder against the built-in release table: variant, files and digests."""
    release = catalogue.dit_releases().get(dit)
    if not isinstance(release, dict):
        raise ValueError(f"No verified {layout} export for {dit}")
    if (release.get("variant") == "turbo") != is_turbo:
        raise ValueError(f"Selected {dit} is incompatible with is_turbo={is_turbo}")
    listed = (release.get(layout) or {}).get("sha256")
    if not isinstance(listed, dict) or not listed:
        raise ValueError(f"No verified {layout} export for {dit}")
    present = _weight_files(folder, layout)
    if set(present) != set(listed):
        raise ValueError(f"Unexpected DiT weight files for {dit}")
    for name in sorted(listed):
        if _sha256(present[name]) != listed[name]:
            raise ValueError(f"DiT weights do not match {dit}: {name}")


def recipe(root, dit):
    """The sampling parameters of the selected DiT after its layout, codebook and release checks."""
    folder = audio_path(root, dit)
    codebook, settings, layout = _settings(folder)
    levels = codebook.get("fsq_input_levels")
    size = 1
    for level in levels if isinstance(levels, list) else [0]:
        size *= level if isinstance(level, int) and not isinstance(level, bool) else 0
    if size != CODEBOOK or codebook.get("pool_window_size") != CODE_FRAMES:
        raise ValueError("Incompatible Orvane codebook")
    is_turbo = settings.get("is_turbo")
    if not isinstance(is_turbo, bool):
        raise ValueError("Expected a boolean is_turbo in the DiT config")
    if dit:
        verify_release(folder, layout, dit, is_turbo)
    return sampling_params(is_turbo)


# building the pipeline


def _shared_folder(folder):
    """The `orv15` folder that holds the text encoder and the VAEs, for a DiT folder inside it or itself."""
    return folder if (folder / TEXT_ENCODER).is_dir() else folder.parent


def _text_encoder(shared, dtype):
    from transformers import AutoModel, AutoTokenizer

    folder = Path(shared) / TEXT_ENCODER
    return (AutoTokenizer.from_pretrained(str(folder), local_files_only=True),
            AutoModel.from_pretrained(str(folder), torch_dtype=dtype, local_files_only=True).eval())


def _vae(shared, vae, dtype):
    from diffusers import AutoencoderOobleck

    return AutoencoderOobleck.from_pretrained(str(vae_path(shared, vae)), torch_dtype=dtype).eval()


def _configurations(config):
    """(DiT, encoder, tokenizer) configurations of an original checkpoint's one configuration."""
    encoder = {key: value for key, value in config.items() if key != "layer_types"}
    for key in ENCODER_KEYS:
        if f"encoder_{key}" in config:
            encoder[key] = config[f"encoder_{key}"]
    dit = dict(config, encoder_hidden_size=encoder["hidden_size"])
    pooled = dict(encoder)
    count = int(config.get("num_attention_pooler_hidden_layers") or 0)
    if config.get("layer_types"):
        pooled["layer_types"] = list(config["layer_types"])[:count]
    return dit, encoder, pooled


def _assigned(cls, config, state):
    """A component whose tensors are the checkpoint's own, assigned without a second copy."""
    import torch

    from diffusers.configuration import accepted

    values = accepted(cls, config)
    try:
        with torch.device("meta"):
            module = cls(**values)
    except (TypeError, AttributeError, RuntimeError):
        # this framework cannot build on the meta device: build, then replace every tensor
        module = cls(**values)
    module._keep_config(dict(config))
    expected = dict(module.state_dict())
    if set(expected) != set(state):
        unexpected = sorted(set(state) ^ set(expected))
        raise ValueError(f"Unexpected or duplicate parameter {unexpected[0]}")
    for name, tensor in state.items():
        owner, _, leaf = name.rpartition(".")
        target = module.get_submodule(owner) if owner else module
        if expected[name].shape != tensor.shape:
            raise ValueError(f"Unexpected or duplicate parameter {name}")
        if isinstance(getattr(target, leaf), torch.nn.Parameter):
            setattr(target, leaf, torch.nn.Parameter(tensor, requires_grad=False))
        else:
            target.register_buffer(leaf, tensor)
    return module


def _built(cls, config, state):
    """A component built on the CPU (its computed buffers exist) and loaded strictly."""
    module = cls.from_config(config)
    module.load_state_dict(state, strict=True)
    return module


def _silence(folder):
    """`silence_latent.pt` as a frames-last tensor [1, frames, channels], read without unpickling code."""
    import torch

    latent = torch.load(folder / SILENCE, map_location="cpu", weights_only=True)
    if not isinstance(latent, torch.Tensor) or latent.ndim != 3:
        raise ValueError("Invalid silence latent")
    return latent.transpose(1, 2).contiguous()


def load_original(root, dtype, vae):
    """The pipeline of an original checkpoint folder `root`."""
    import diffusers
    from safetensors import safe_open

    folder = Path(root)
    config = _read_json(folder / "config.json")

    def tensors():
        for shard in shards(folder):
            with safe_open(str(folder / shard), framework="pt") as handle:
                for key in handle.keys():
                    yield key, handle.get_tensor(key)

    groups = grouped(tensors())
    dit_config, encoder_config, pooled_config = _configurations(config)
    groups["encoder"]["silence_latent"] = _silence(folder)
    transformer = _assigned(diffusers.OrvaneTransformer1DModel, dit_config, groups["decoder"])
    encoder = _built(diffusers.OrvaneConditionEncoder, encoder_config, groups["encoder"])
    tokenizer = _built(diffusers.OrvaneAudioTokenizer, pooled_config, groups["tokenizer"])
    detokenizer = _built(diffusers.OrvaneAudioTokenDetokenizer, pooled_config, groups["detokenizer"])
    shared = _shared_folder(folder)
    text_tokenizer, text_encoder = _text_encoder(shared, dtype)
    scheduler = diffusers.FlowMatchEulerDiscreteScheduler(num_train_timesteps=1, shift=1.0)
    pipe = diffusers.OrvanePipeline(transformer=transformer, condition_encoder=encoder, audio_tokenizer=tokenizer,
                                    audio_token_detokenizer=detokenizer, vae=_vae(shared, vae, dtype),
                                    text_encoder=text_encoder, tokenizer=text_tokenizer, scheduler=scheduler)
    for part in (transformer, encoder, tokenizer, detokenizer):
        part.to(dtype).eval()
    return pipe


def load_audio(root, dit, device, vae="official"):
    """(pipeline on `device`, sampling parameters) of the selected DiT and VAE."""
    import torch

    from ... import lora

    folder = audio_path(root, dit)
    params = recipe(root, dit)
    device = torch.device(device)
    dtype = torch.float32 if device.type == "cpu" else torch.bfloat16
    if (folder / "model_index.json").is_file():
        from diffusers import OrvanePipeline

        shared = _shared_folder(folder)
        given = {}
        if not (folder / "text_encoder").is_dir():
            given["tokenizer"], given["text_encoder"] = _text_encoder(shared, dtype)
            given["vae"] = _vae(shared, vae, dtype)
        elif vae == "velkvae":
            given["vae"] = _vae(shared, vae, dtype)
        pipe = OrvanePipeline.from_pretrained(str(folder), torch_dtype=dtype, **given)
    else:
        pipe = load_original(folder, dtype, vae)
    lora.merge_torch(MODEL, pipe.transformer)
    pipe.to(device)
    if pipe.sample_rate != SAMPLE_RATE or pipe.latents_per_second != LATENT_RATE:
        raise ValueError("Incompatible VAE geometry")
    return pipe, params
