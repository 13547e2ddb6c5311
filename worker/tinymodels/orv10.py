"""The tiny Orvane 1.0 release: `<models>/orv10` in its published layout.

Written into `orv10/`: `umt5-base/` (the text encoder with a byte-level
tokenizer learned from a few captions), `orvane_transformer/` (the DiT with
its lyric encoder, 20 blocks so that the guided blocks 15 to 19 exist, and
six lyric-encoder layers), `tonarch_ae_f8c8/` (the autoencoder's decoder)
and `music_vocoder/` (the vocoder with the published upsampling rates),
each with its configuration and seeded random weights at a tiny width. The
DiT's lyric embedding has as many rows as the package's lyric vocabulary.
The component catalogue is then refreshed with these files.
"""

import json
from pathlib import Path

TEXT = {"d_model": 32, "d_kv": 8, "num_heads": 4, "d_ff": 64, "num_layers": 10, "relative_attention_num_buckets": 32,
        "relative_attention_max_distance": 128, "model_type": "umt5", "feed_forward_proj": "gated-gelu"}
DIT = {"in_channels": 8, "num_layers": 20, "attention_head_dim": 8, "num_attention_heads": 2, "mlp_ratio": 2.0,
       "out_channels": 8, "max_position": 32768, "rope_theta": 1000000.0, "speaker_embedding_dim": 512,
       "text_embedding_dim": TEXT["d_model"], "lyric_encoder_vocab_size": 6681, "lyric_hidden_size": 32,
       "patch_size": [16, 1], "max_height": 16, "max_width": 4096, "ssl_encoder_depths": [1, 1],
       "ssl_latent_dims": [32, 24], "lyric_attention_heads": 2, "lyric_linear_units": 64, "lyric_num_blocks": 6,
       "projector_dim": 32, "_class_name": "OrvaneTransformer2DModel"}
AUTOENCODER = {"in_channels": 2, "latent_channels": 8, "decoder_block_out_channels": [16, 16, 8, 8],
               "_class_name": "AutoencoderDC"}
VOCODER = {"num_mels": 128, "depths": [1, 1, 1, 1], "dims": [16, 16, 24, 32], "kernel_size": 7,
           "upsample_rates": [4, 4, 2, 2, 2, 2, 2], "upsample_kernel_sizes": [8, 8, 4, 4, 4, 4, 4],
           "resblock_kernel_sizes": [3, 7, 11, 13], "resblock_dilation_sizes": [[1, 3, 5]] * 4, "num_channels": 32,
           "upsample_initial_channel": 64, "pre_conv_kernel_size": 13, "post_conv_kernel_size": 13,
           "sampling_rate": 44100, "hop_length": 512, "_class_name": "ADaMoSHiFiGANV1"}
CAPTIONS = ("a calm piano ballad with soft strings", "upbeat pop with bright synths and a driving beat",
            "slow folk guitar, warm and gentle", "dark electronic pulse with deep bass")
WEIGHTS = "diffusion_pytorch_model.safetensors"


def _save(state, path):
    from safetensors.torch import save_file

    save_file(state, str(path))


def write_text_encoder(folder, seed):
    from transformers.models.umt5 import UMT5Config, UMT5EncoderModel

    from . import seeded_state
    from .tokenizer import write_tokenizer

    folder.mkdir()
    size = write_tokenizer(folder, " ".join(CAPTIONS * 4), merges=64)
    config = dict(TEXT, vocab_size=size)
    (folder / "config.json").write_text(json.dumps(config, indent=2) + "\n", encoding="utf-8")
    (folder / "special_tokens_map.json").write_text(json.dumps({"eos_token": "<|endoftext|>"}) + "\n",
                                                    encoding="utf-8")
    model = UMT5EncoderModel(UMT5Config.from_dict(config))
    _save(seeded_state(model, seed, "orv10-umt5", scale=0.2), folder / "model.safetensors")


def write_network(folder, network, config, seed, name, scale=0.02):
    from . import seeded_state

    folder.mkdir()
    (folder / "config.json").write_text(json.dumps(config, indent=2) + "\n", encoding="utf-8")
    _save(seeded_state(network, seed, name, scale), folder / WEIGHTS)


def write_release(folder, seed):
    from diffusers import AutoencoderDC

    from tunewick.backend.orv10.transformer import OrvaneTransformer2DModel
    from tunewick.backend.orv10.vocoder import ADaMoSHiFiGANV1
    from tunewick.backend.orv10.weights import configuration

    write_text_encoder(folder / "umt5-base", seed)
    dit = OrvaneTransformer2DModel(configuration(OrvaneTransformer2DModel.Config, DIT))
    write_network(folder / "orvane_transformer", dit, DIT, seed, "orv10-dit")
    autoencoder = AutoencoderDC(**{key: value for key, value in AUTOENCODER.items() if not key.startswith("_")})
    write_network(folder / "tonarch_ae_f8c8", autoencoder, AUTOENCODER, seed, "orv10-autoencoder", scale=0.1)
    vocoder = ADaMoSHiFiGANV1(configuration(ADaMoSHiFiGANV1.Config, VOCODER))
    # the seven upsampling stages multiply the weights' scale: at this one the song peaks near 0.16
    write_network(folder / "music_vocoder", vocoder, VOCODER, seed, "orv10-vocoder", scale=0.17)


def generate(models, seed):
    from . import replace_folder
    from .catalogue import refresh

    models = Path(models)
    with replace_folder(models, "orv10") as folder:
        write_release(folder, seed)
    return [models / "orv10", refresh(models)]
