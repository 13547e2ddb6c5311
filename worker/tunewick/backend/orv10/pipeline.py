"""`Orv10Pipeline`: Orvane 1.0 songs on PyTorch.

Loading reads the release folder `<models>/orv10`: the UMT5 tokenizer and
text encoder (`umt5-base`), the lyric tokenizer of this package
(`vocab.json`), the DiT (`orvane_transformer`, with a LoRA adapter merged
in), the autoencoder (`tonarch_ae_f8c8`) and the vocoder (`music_vocoder`),
the last two always in 32-bit float.

A song: conditions for a batch of two rows (the second a weakened branch),
60 flow-matching steps of which the middle half run guided (both rows,
combined by the momentum projection `apg`), the autoencoder's mel
spectrograms, the vocoder in tiles of 448 mel frames, and the resampling
to 48 kHz. A paused song keeps nothing: it renders again from its seed.

Threading: one song at a time, on the worker's execute thread.
"""

import contextlib
from pathlib import Path

from ..whole_song import Interrupted, WholeSong
from . import (GUIDANCE, MODEL, OMEGA, STEPS, VOCABULARY, frames, guidance_active, lyrics_ids, normalize,
               resample)

__all__ = ["MODEL", "Orv10Pipeline", "apg", "normalize"]

TEXT_TOKENS = 256
SPEAKER_WIDTH = 512
WEAKENED = 0.01
TEXT_WEAKENED = ("encoder.block.8.layer.0.SelfAttention.q", "encoder.block.9.layer.0.SelfAttention.q")
LYRIC_WEAKENED = ("lyric_encoder.encoders.4.self_attn.linear_q", "lyric_encoder.encoders.5.self_attn.linear_q")
DIT_WEAKENED = tuple(f"transformer_blocks.{i}.{part}.to_q" for i in range(15, 20) for part in ("attn", "cross_attn"))
TILE = 448
CONTEXT = 32
HOP = 512
SCALE, SHIFT = 0.1786, 1.9091


def _weaken_rows(module, inputs, output):
    output = output.clone()
    output[1:] = output[1:] * WEAKENED
    return output


@contextlib.contextmanager
def weakened(model, paths):
    """Within the block, the outputs of the named projections are weakened for every row after the first."""
    modules = dict(model.named_modules())
    handles = []
    try:
        for path in paths:
            handles.append(modules[path].register_forward_hook(_weaken_rows))
        yield
    finally:
        # the resident model must never keep a hook past the step that set it
        for handle in handles:
            handle.remove()


def apg(positive, negative, momentum, scale):
    """The guided velocity by the momentum projection over (frequency, time), and the new momentum."""
    axes = (-2, -1)
    difference = (positive - negative).float()
    if momentum is not None:
        difference = difference - 0.75 * momentum
    norm = difference.norm(p=2, dim=axes, keepdim=True)
    delta = difference * (2.5 / norm.clamp(min=2.5))
    unit = positive.float() / positive.float().norm(p=2, dim=axes, keepdim=True).clamp(min=1e-12)
    delta = delta - (delta * unit).sum(axes, keepdim=True) * unit
    return (positive.float() + (scale - 1) * delta).to(positive.dtype), difference


def _dtype(torch, device):
    if device.type == "cpu":
        return torch.float32
    if device.type == "cuda" and not torch.cuda.is_bf16_supported():
        return torch.float16
    return torch.bfloat16


class Orv10Pipeline(WholeSong):
    backend = "pytorch"

    def __init__(self, args):
        from ...host.accelerator import enable_gpu_compatibility

        # before the tensor library loads, or it is too late to redirect it
        enable_gpu_compatibility()
        import torch
        from diffusers import AutoencoderDC
        from tokenizers import Tokenizer
        from transformers import AutoTokenizer, UMT5EncoderModel

        from ... import lora
        from ..pytorch.devices import select_device
        from .transformer import OrvaneTransformer2DModel
        from .vocoder import ADaMoSHiFiGANV1
        from .weights import load_network

        self.torch = torch
        self.torch_device = select_device(args.audio_device)
        # the info document names the device as text
        self.device = str(self.torch_device)
        self.dtype = _dtype(torch, self.torch_device)
        root = Path(args.models) / "orv10"
        self.tokenizer = AutoTokenizer.from_pretrained(str(root / "umt5-base"), local_files_only=True)
        self.text_encoder = UMT5EncoderModel.from_pretrained(str(root / "umt5-base"), torch_dtype=self.dtype)
        self.lyric_tokenizer = Tokenizer.from_file(str(VOCABULARY))
        dit = lora.merge_torch(MODEL, load_network(OrvaneTransformer2DModel, root / "orvane_transformer", self.dtype))
        if self.lyric_tokenizer.get_vocab_size(with_added_tokens=True) != dit.lyric_embs.num_embeddings:
            raise ValueError("Orvane 1.0 lyrics vocabulary does not match the DiT checkpoint")
        self.dit = dit
        self.autoencoder = AutoencoderDC.from_pretrained(str(root / "tonarch_ae_f8c8"), torch_dtype=torch.float32)
        self.vocoder = load_network(ADaMoSHiFiGANV1, root / "music_vocoder", torch.float32)
        for model in (self.text_encoder, self.dit, self.autoencoder, self.vocoder):
            model.to(self.torch_device).eval().requires_grad_(False)

    def close(self):
        self.text_encoder = self.dit = self.autoencoder = self.vocoder = None

    # conditions

    def conditions(self, options):
        """(encoder states, encoder mask) for two identical rows, the second weakened."""
        torch = self.torch
        caption = self.tokenizer.encode(options.get("caption") or "")[:TEXT_TOKENS]
        ids = torch.tensor([caption] * 2, dtype=torch.long, device=self.torch_device)
        mask = torch.ones_like(ids)
        with weakened(self.text_encoder, TEXT_WEAKENED):
            text = self.text_encoder(input_ids=ids, attention_mask=mask).last_hidden_state
        lyrics = options.get("lyrics") or ""
        lyric = torch.tensor([lyrics_ids(self.lyric_tokenizer, lyrics)] * 2, device=self.torch_device)
        lyric_mask = torch.full(lyric.shape, 1 if lyrics.strip() else 0, device=self.torch_device)
        speaker = torch.zeros(2, SPEAKER_WIDTH, device=self.torch_device, dtype=self.dtype)
        with weakened(self.dit, LYRIC_WEAKENED):
            return self.dit.encode(text, mask, speaker, lyric, lyric_mask)

    # denoising

    def generate(self, session):
        """The denoised latent [1, 8, 16, frames] of the song."""
        from diffusers import FlowMatchEulerDiscreteScheduler

        torch = self.torch
        options = session.options
        count = frames(options["duration"])
        generator = torch.Generator("cpu").manual_seed(int(options["seed"]))
        latent = torch.randn((1, 8, 16, count), generator=generator).to(self.torch_device, self.dtype)
        frame_mask = torch.ones(2, count, device=self.torch_device)
        encoder, encoder_mask = self.conditions(options)
        scheduler = FlowMatchEulerDiscreteScheduler(num_train_timesteps=1000, shift=3.0)
        steps = int(options.get("steps") or STEPS)
        scheduler.set_timesteps(steps)
        sigmas = scheduler.sigmas
        momentum = None
        for i, timestep in enumerate(scheduler.timesteps[:steps]):
            if session.cancelled.is_set():
                raise Interrupted()
            rows = 2 if guidance_active(i, steps) else 1
            hooks = DIT_WEAKENED if rows == 2 else ()
            with weakened(self.dit, hooks):
                velocity = self.dit.decode(latent.expand(rows, -1, -1, -1), frame_mask[:rows], encoder[:rows],
                                           encoder_mask[:rows], timestep.expand(rows).to(self.torch_device), count).sample
            if rows == 2:
                velocity, momentum = apg(velocity[:1], velocity[1:], momentum, float(options.get("cfg_scale") or
                                                                                    GUIDANCE))
            delta = velocity.float() * float(sigmas[i + 1] - sigmas[i])
            latent = (latent.float() + delta + (delta - delta.mean()) * (OMEGA - 1)).to(self.dtype)
            session.dit_progress(i + 1, steps)
        return latent

    # decoding

    def mel(self, latent):
        """The stereo mel spectrograms [2, 128, 8 x frames] of the latent."""
        decoded = self.autoencoder.decode(latent.float() / SCALE - SHIFT).sample
        return ((decoded * 0.5 + 0.5) * 14 - 11)[0]

    def vocode(self, mel, session):
        """The 44.1 kHz stereo [samples, 2] of the mel spectrograms, 448 frames a tile with 32 of context."""
        torch = self.torch
        total = mel.shape[-1]
        pieces = []
        for start in range(0, total, TILE):
            if session.cancelled.is_set():
                raise Interrupted()
            left, right = max(0, start - CONTEXT), min(total, start + TILE + CONTEXT)
            waveform = self.vocoder.decode(mel[:, :, left:right])[:, 0]
            keep = min(TILE, total - start) * HOP
            pieces.append(waveform[:, (start - left) * HOP:(start - left) * HOP + keep])
        return torch.cat(pieces, -1).T.cpu().numpy()

    def render(self, session):
        options = session.options
        session.emit("metadata", caption=options.get("caption") or "", duration=options["duration"])
        with self.torch.no_grad():
            latent = self.generate(session)
            stereo = self.vocode(self.mel(latent), session)
        return resample(stereo, int(options["duration"]))


