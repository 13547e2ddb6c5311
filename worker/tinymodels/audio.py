"""The tiny DiT and audio decoder: `<models>/dit` and `<models>/decoder`.

The DiT is the real network at width 32 (text encoders at width 16): a
24-layer backbone of gated delta-rule layers with a full-attention layer
every fourth, the refiner on layers 18 to 23, and two 2-layer text encoders
with a byte-level BPE tokenizer. The decoder is the real spectral decoder at
base width 2. Weights are seeded random values, scaled so that the
activations stay in a sound range through every layer.
"""

import json
import math

import torch

from . import generator, replace_folder
from .tokenizer import write_tokenizer

HIDDEN = 32
TEXT = 16
MUSIC_CODES = 32768
TOKEN_WIDTH = 8
TIME_ROWS = 256
SILENCE_ROWS = 16
REFINER_LAYERS = range(18, 24)

DIT_CONFIG = {
    "patch_size": 1,
    # the released model's sampler settings: the DiT runs them as they are
    "sampler": {"shift": 3.0, "cfg_interval_start": 0.0, "cfg_interval_end": 1.0, "guidance_mode": "apg",
                "apg_momentum": -0.75, "apg_eta": 0.0, "apg_norm_threshold": 2.5},
    "tower": {
        "hidden_size": HIDDEN, "num_hidden_layers": 24, "num_attention_heads": 2, "num_key_value_heads": 1,
        "head_dim": 16, "intermediate_size": 64, "rms_norm_eps": 1e-6, "rope_theta": 10000.0,
        "partial_rotary_factor": 0.5, "rope_scaling": {"mrope_section": [2, 1, 1]},
        "layer_types": ["full_attention" if (index + 1) % 4 == 0 else "linear_attention" for index in range(24)],
        "linear_num_key_heads": 2, "linear_key_head_dim": 16, "linear_num_value_heads": 2,
        "linear_value_head_dim": 16, "linear_conv_kernel_dim": 4,
    },
    "text_tower": {
        "hidden_size": TEXT, "num_hidden_layers": 2, "num_attention_heads": 1, "num_key_value_heads": 1,
        "head_dim": 16, "intermediate_size": 32, "rms_norm_eps": 1e-6, "rope_theta": 10000.0,
        "partial_rotary_factor": 1.0, "layer_types": ["linear_attention", "full_attention"],
        "linear_num_key_heads": 1, "linear_key_head_dim": 16, "linear_num_value_heads": 1,
        "linear_value_head_dim": 16, "linear_conv_kernel_dim": 4,
    },
}

DECODER_CONFIG = {"width": 2, "fft_size": 4096, "chunk_frames": 128, "chunk_overlap": 32, "samples_per_latent": 1920}

# Text the tokenizer's merges are learned from: the condition texts' fixed parts and common words.
CORPUS = (
    "# Instruction\nGenerate audio semantic tokens based on the given conditions:\n\n# Caption\n"
    "# Metas\n- bpm: N/A\n- timesignature: 4\n- keyscale: C major\n- duration: 30 seconds\n"
    "# Languages\nen\n\n# Lyric\n[verse] [chorus] [bridge] [intro] [outro]\n"
    "an instrumental piano trio with a warm upright bass and brushed drums, a bright pop song with a clear "
    "voice, the night is young and the city sings, we are dancing in the rain, love and light and the sea"
)


def _random(shape, g, scale):
    return torch.randn(*shape, generator=g) * scale


def _tensor(name, shape, g):
    """A seeded value for one weight, by its role."""
    leaf = name.rsplit(".", 1)[-1]
    if name.endswith("linear_attn.norm.weight"):
        # the gated norm after the delta rule multiplies by its weight
        return 1.0 + _random(shape, g, 0.05)
    if "norm" in name and leaf == "weight":
        # every other norm is zero-centred: it multiplies by 1 + weight
        return _random(shape, g, 0.05)
    if leaf == "A_log":
        return torch.log(1.0 + 3.0 * torch.rand(*shape, generator=g))
    if leaf == "dt_bias":
        return -3.0 + torch.rand(*shape, generator=g)
    if leaf == "bias":
        return _random(shape, g, 0.02)
    if name.endswith("conv1d.weight"):
        return _random(shape, g, 0.5)
    if "embed" in name or leaf == "null_token":
        return _random(shape, g, 1.0)
    fan_in = math.prod(shape[1:]) if len(shape) > 1 else shape[0]
    # the projections back into the residual stream are kept small
    damp = 0.3 if any(part in name for part in ("o_proj", "out_proj", "down_proj")) else 1.0
    return _random(shape, g, damp / math.sqrt(fan_in))


def _randomised(module, g, prefix=""):
    return {prefix + name: _tensor(name, tuple(value.shape), g).to(torch.float32).contiguous()
            for name, value in module.state_dict().items()}


def _tower(config, g, prefix, refiner=False):
    from transformers.models.qwen3_5 import Qwen3_5DecoderLayer, Qwen3_5TextConfig

    settings = Qwen3_5TextConfig(**config)
    state = {}
    for index in range(settings.num_hidden_layers):
        state.update(_randomised(Qwen3_5DecoderLayer(settings, index), g, f"{prefix}layers.{index}."))
        if refiner and index in REFINER_LAYERS:
            state[f"{prefix}layers.{index}.refiner_key"] = _random((16, HIDDEN), g, 1.0).to(torch.bfloat16)
            state[f"{prefix}layers.{index}.refiner_value"] = _random((16, HIDDEN), g, 0.5).to(torch.bfloat16)
            state[f"{prefix}layers.{index}.refiner_scale"] = torch.tensor(0.1, dtype=torch.float32)
    return state


def dit_weights(vocabulary, g):
    from tunewick.backend.pytorch.dit import FlowText2Music

    state = {}
    for prefix in ("prompt_encoder", "lyrics_encoder"):
        state.update(_tower(DIT_CONFIG["text_tower"], g, f"{prefix}.transformer."))
        state[f"{prefix}.norm.weight"] = torch.zeros(TEXT)
        state[f"{prefix}.embed_tokens.weight"] = _random((vocabulary, TEXT), g, 1.0)
    state.update(_tower(DIT_CONFIG["tower"], g, "model.transformer.", refiner=True))
    state["model.final_norm.weight"] = torch.zeros(HIDDEN)
    network = FlowText2Music(HIDDEN, TEXT, 2, TIME_ROWS, MUSIC_CODES, TOKEN_WIDTH)
    state.update(_randomised(network, g, "model."))
    state["prompt_null_emb"] = _random((1, TEXT), g, 1.0)
    state["lyrics_null_emb"] = _random((1, TEXT), g, 1.0)
    state["silence_latents"] = _random((1, SILENCE_ROWS, 128), g, 0.1)
    return state


def decoder_weights(g):
    """The decoder's state in the stored layout: input-channel axis last, 1x1 convolutions as matrices."""
    from torch import nn

    from tunewick.backend.pytorch.decoder import SpecDecoder

    network = SpecDecoder(DECODER_CONFIG["width"])
    stored = {}
    convolutions = {f"{name}.weight": module for name, module in network.named_modules()
                    if isinstance(module, nn.modules.conv._ConvNd)}
    for name, value in _randomised(network, g).items():
        if name.endswith("alpha"):
            value = 0.5 + torch.rand(value.shape, generator=g)
        elif name.endswith("inverse_beta"):
            value = 0.2 + 0.3 * torch.rand(value.shape, generator=g)
        module = convolutions.get(name)
        if module is not None:
            if value.dim() == 3 or (value.dim() == 4 and value.shape[2:] == (1, 1)):
                value = value.reshape(value.shape[0], value.shape[1])
            elif isinstance(module, nn.ConvTranspose2d):
                value = value.permute(1, 2, 3, 0)
            else:
                value = value.permute(0, 2, 3, 1)
        stored[name] = value.contiguous()
    return stored


def generate(models, seed):
    from safetensors.torch import save_file

    with replace_folder(models, "dit") as folder:
        vocabulary = write_tokenizer(folder / "tokenizer", CORPUS)
        (folder / "config.json").write_text(json.dumps(DIT_CONFIG, indent=2), encoding="utf-8")
        save_file(dit_weights(vocabulary, generator(seed, "dit")), str(folder / "weights.safetensors"))
    with replace_folder(models, "decoder") as folder:
        (folder / "config.json").write_text(json.dumps(DECODER_CONFIG, indent=2), encoding="utf-8")
        save_file(decoder_weights(generator(seed, "decoder")), str(folder / "weights.safetensors"))
    return [models / "dit", models / "decoder"]
