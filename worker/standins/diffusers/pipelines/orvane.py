"""`OrvanePipeline`: caption, lyrics and audio codes to 48 kHz stereo through the Orvane 1.5 components.

A call builds the caption text ("# Instruction", "# Caption", "# Metas"
with bpm, time signature, key and duration) for the text encoder and the
lyric text ("# Languages", "# Lyric") for its token embeddings, turns both
and the timbre reference into the condition sequence, detokenizes the audio
codes ("<|audio_code_N|>" texts joined) into the DiT's context, and runs
the flow from the given or freshly drawn latents (`prepare_latents`) over
the shifted grid of `num_inference_steps` (or the given `timesteps`).
Guidance above 1 runs the DiT a second time on the null condition and adds
the part of the difference orthogonal to the conditioned prediction
(adaptive projected guidance). `callback_on_step_end(pipe, step, t,
{"latents": …})` may replace the latents after each step. The output is the
VAE's audio as arrays [batch, channels, samples], or the latents
[batch, frames, channels] with `output_type="latent"`.
"""

import json
import re
from pathlib import Path

import torch

from ..configuration import FrozenConfig

CODE = re.compile(r"<\|audio_code_(\d+)\|>")
INSTRUCTION = "Generate audio semantic tokens based on the given conditions:"


def _meta(value):
    return "N/A" if value in (None, "") else str(value)


def caption_text(instruction, prompt, bpm, timesignature, keyscale, duration):
    return (f"# Instruction\n{instruction}\n\n# Caption\n{prompt}\n\n# Metas\n- bpm: {_meta(bpm)}\n"
            f"- timesignature: {_meta(timesignature)}\n- keyscale: {_meta(keyscale)}\n"
            f"- duration: {_meta(duration)} seconds\n<|endoftext|>\n")


def lyric_text(language, lyrics):
    return f"# Languages\n{language}\n\n# Lyric\n{lyrics}<|endoftext|>"


def _component(folder, name, entry, dtype):
    import importlib

    library, class_name = entry
    if library == "diffusers":
        cls = getattr(importlib.import_module("diffusers"), class_name)
        if class_name == "FlowMatchEulerDiscreteScheduler":
            return cls.from_pretrained(folder, subfolder=name)
        return cls.from_pretrained(folder, subfolder=name, torch_dtype=dtype)
    transformers = importlib.import_module("transformers")
    if "Tokenizer" in class_name:
        return transformers.AutoTokenizer.from_pretrained(str(Path(folder) / name))
    return transformers.AutoModel.from_pretrained(str(Path(folder) / name), torch_dtype=dtype)


class OrvanePipeline:
    COMPONENTS = ("transformer", "condition_encoder", "audio_tokenizer", "audio_token_detokenizer", "vae",
                  "text_encoder", "tokenizer", "scheduler")

    def __init__(self, **components):
        missing = [name for name in self.COMPONENTS if components.get(name) is None]
        if missing:
            raise ValueError(f"OrvanePipeline needs {', '.join(missing)}")
        for name in self.COMPONENTS:
            setattr(self, name, components[name])
        self._progress = True

    @classmethod
    def from_pretrained(cls, folder, torch_dtype=None, **given):
        with open(Path(folder) / "model_index.json", encoding="utf-8") as handle:
            index = json.load(handle)
        if index.get("_class_name") != cls.__name__:
            raise ValueError(f"{folder} is not an {cls.__name__} export")
        components = {}
        for name in cls.COMPONENTS:
            if given.get(name) is not None:
                components[name] = given[name]
                continue
            entry = index.get(name)
            if not entry or entry[0] is None or not (Path(folder) / name).is_dir():
                raise ValueError(f"{folder} has no {name}; pass one")
            components[name] = _component(folder, name, entry, torch_dtype)
        return cls(**components)

    def set_progress_bar_config(self, disable=False, **_):
        self._progress = not disable

    def to(self, device):
        for name in self.COMPONENTS:
            part = getattr(self, name)
            if isinstance(part, torch.nn.Module):
                part.to(device)
        return self

    @property
    def device(self):
        return next(self.transformer.parameters()).device

    @property
    def sample_rate(self):
        return int(self.vae.config.sampling_rate)

    @property
    def latents_per_second(self):
        return self.sample_rate / self.vae.hop_length

    def prepare_latents(self, batch, frames, dtype=torch.float32, device="cpu", generator=None):
        """Standard normal latents [batch, frames, channels], drawn on the CPU with `generator`."""
        channels = self.transformer.proj_out_conv.out_channels
        return torch.randn((batch, frames, channels), generator=generator, dtype=torch.float32).to(device, dtype)

    def _encode(self, text):
        ids = torch.tensor([self.tokenizer.encode(text)], dtype=torch.long, device=self.device)
        return ids

    def _conditions(self, prompt, lyrics, language, duration, bpm, keyscale, timesignature, instruction):
        text_ids = self._encode(caption_text(instruction, prompt, bpm, timesignature, keyscale, duration))
        lyric_ids = self._encode(lyric_text(language, lyrics))
        dtype = self.transformer.dtype
        text = self.text_encoder(input_ids=text_ids).last_hidden_state.to(dtype)
        lyric = self.text_encoder.get_input_embeddings()(lyric_ids).to(dtype)
        return self.condition_encoder(text, lyric)

    def _context(self, audio_codes, frames, dtype):
        codes = [int(found) for found in CODE.findall(audio_codes or "")]
        if not codes:
            return torch.zeros((1, frames, self.transformer.proj_out_conv.out_channels), dtype=dtype,
                               device=self.device)
        context = self.audio_token_detokenizer.detokenize(torch.tensor([codes], device=self.device)).to(dtype)
        if context.shape[1] != frames:
            raise ValueError(f"{len(codes)} audio codes do not cover {frames} latent frames")
        return context

    def _schedule(self, steps, shift, timesteps):
        if timesteps is not None:
            self.scheduler.set_timesteps(timesteps=timesteps)
            return
        grid = torch.linspace(1.0, 0.0, steps + 1)
        shifted = shift * grid / (1 + (shift - 1) * grid)
        self.scheduler.set_timesteps(sigmas=shifted[:-1])

    @staticmethod
    def _guided(conditioned, unconditioned, scale):
        # adaptive projected guidance: only the part of the difference orthogonal to the prediction
        difference = (conditioned - unconditioned).float()
        flat = conditioned.float().flatten(1)
        along = (difference.flatten(1) * flat).sum(-1, keepdim=True) / flat.pow(2).sum(-1, keepdim=True).clamp_min(1e-12)
        orthogonal = difference - (along * flat).view_as(difference)
        return (conditioned.float() + (scale - 1) * orthogonal).to(conditioned.dtype)

    @torch.no_grad()
    def __call__(self, prompt="", lyrics="", vocal_language="unknown", audio_duration=None, bpm=None, keyscale=None,
                 timesignature=None, audio_codes=None, task_type="text2music", instruction=INSTRUCTION,
                 num_inference_steps=8, guidance_scale=1.0, shift=1.0, generator=None, latents=None,
                 timesteps=None, output_type="np", callback_on_step_end=None,
                 callback_on_step_end_tensor_inputs=("latents",), return_dict=True):
        dtype, device = self.transformer.dtype, self.device
        if latents is None:
            frames = int(round(float(audio_duration) * self.latents_per_second))
            latents = self.prepare_latents(1, frames, dtype, device, generator)
        latents = latents.to(device, dtype)
        frames = latents.shape[1]
        if task_type == "cover" and not audio_codes:
            raise ValueError("a cover needs audio codes")
        conditions, mask = self._conditions(prompt, lyrics, vocal_language, audio_duration, bpm, keyscale,
                                            timesignature, instruction)
        context = self._context(audio_codes, frames, dtype)
        self._schedule(int(num_inference_steps), float(shift), timesteps)
        for index, t in enumerate(self.scheduler.timesteps):
            level = (t / self.scheduler.config.num_train_timesteps).to(device, dtype).reshape(1)
            velocity = self.transformer(latents, level, conditions, mask, context, return_dict=False)[0]
            if guidance_scale > 1:
                free = self.transformer(latents, level, self.condition_encoder.unconditional(conditions), mask,
                                        context, return_dict=False)[0]
                velocity = self._guided(velocity, free, guidance_scale)
            latents = self.scheduler.step(velocity, t, latents, return_dict=False)[0]
            if callback_on_step_end is not None:
                given = {name: latents for name in callback_on_step_end_tensor_inputs if name == "latents"}
                latents = (callback_on_step_end(self, index, t, given) or {}).get("latents", latents)
        if output_type == "latent":
            audio = latents
        else:
            audio = self.vae.decode(latents.transpose(1, 2).to(self.vae.dtype)).sample.float()
            if output_type in ("np", "numpy"):
                audio = audio.cpu().numpy()
        return FrozenConfig(audios=audio) if return_dict else (audio,)
