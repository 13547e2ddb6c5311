"""The audio side of the Orvane 1.5 adapter that the offline render, the windows and the other back ends share.

`audio_conditions` are the pipeline's keyword conditions of a code state
(and `cover_prompts` its texts, as the MLX variant feeds them); `run_diffusion`
runs the pipeline, correcting a turbo DiT's latents after every step
(`turbo_correction`); `check_pcm` refuses audio that is the wrong length,
not finite, silent or dominated by an offset.
"""

from ..whole_song import Interrupted
from . import lm
from .vocab import code_token

SAMPLE_RATE = 48_000
INSTRUCTION = "Generate audio semantic tokens based on the given conditions:"


def check_pcm(pcm, duration):
    """Refuses audio of the wrong length, non-finite audio and a channel that is silent or mostly offset."""
    import numpy as np

    pcm = np.asarray(pcm)
    if pcm.shape != (int(duration) * SAMPLE_RATE, 2) or not np.isfinite(pcm).all():
        raise ValueError(f"Invalid audio {pcm.shape}")
    for channel in pcm.T:
        offset, spread = float(abs(channel.mean())), float(channel.std())
        if not spread > offset:
            raise ValueError(f"Silent or DC-dominated audio (offset={offset:.6g}, AC RMS={spread:.6g})")
    return pcm


def audio_conditions(data):
    """The pipeline's keyword conditions of a code state."""
    metadata = data["metadata"]
    beats = metadata.get("timesignature")
    return {"task_type": "cover", "instruction": INSTRUCTION, "prompt": metadata.get("caption", ""),
            "lyrics": data.get("lyrics", ""), "vocal_language": metadata.get("language", "unknown"),
            "audio_duration": metadata["duration"], "bpm": metadata.get("bpm"), "keyscale": metadata.get("keyscale"),
            "timesignature": None if beats is None else str(beats),
            "audio_codes": "".join(code_token(code) for code in data.get("codes") or ())}


def _meta(value):
    return "N/A" if value in (None, "") else value


def cover_prompts(data):
    """(caption text, lyric text) of a code state, as the MLX variant feeds its encoders."""
    metadata = data["metadata"]
    caption = (f"# Instruction\n{INSTRUCTION}\n\n# Caption\n{metadata.get('caption', '')}\n\n# Metas\n"
               f"- bpm: {_meta(metadata.get('bpm'))}\n- timesignature: {_meta(metadata.get('timesignature'))}\n"
               f"- keyscale: {_meta(metadata.get('keyscale'))}\n- duration: {metadata['duration']} seconds\n"
               f"<|endoftext|>\n")
    lyric = f"# Languages\n{metadata.get('language', 'unknown')}\n\n# Lyric\n{data.get('lyrics', '')}<|endoftext|>"
    return caption, lyric


def turbo_correction(latents, residual, t):
    """Latents with each pair of neighbouring frames nudged by its residual's mean and half-difference."""
    import torch

    low, high = 0.05 * float(t), 0.02 * (1 - float(t))
    partner = torch.zeros_like(residual)
    frames = residual.shape[1]
    even = frames - frames % 2
    partner[:, 0:even:2] = residual[:, 1:even:2]
    partner[:, 1:even:2] = residual[:, 0:even:2]
    return latents + (low + high) / 2 * residual + (low - high) / 2 * partner


def run_diffusion(pipe, params, conditions, generator, latents, timesteps, cancelled, progress, on_step=None,
                  output_type="np"):
    """The pipeline's output for these conditions; with guidance 1 (turbo) the latents are corrected each step."""
    turbo = float(params["guidance"]) <= 1.0
    steps = len(timesteps) if timesteps is not None else int(params["steps"])
    captured = {}

    def keep(module, inputs, output):
        captured["velocity"] = output[0] if isinstance(output, tuple) else output["sample"]

    def step_end(pipeline, index, t, values):
        current = values["latents"]
        if lm.is_cancelled(cancelled):
            raise Interrupted()
        if turbo:
            sigmas = pipeline.scheduler.sigmas
            start, end = float(sigmas[index]), float(sigmas[index + 1])
            if end != 0:
                current = turbo_correction(current, captured["velocity"] * end, start)
        if on_step is not None:
            current = on_step(index, current)
        if progress is not None:
            progress(index + 1, steps)
        return {"latents": current}

    hook = pipe.transformer.register_forward_hook(keep) if turbo else None
    try:
        out = pipe(**conditions, num_inference_steps=int(params["steps"]), guidance_scale=float(params["guidance"]),
                   shift=float(params["shift"]), generator=generator, latents=latents, timesteps=timesteps,
                   output_type=output_type, callback_on_step_end=step_end)
    finally:
        if hook is not None:
            hook.remove()
    return out.audios
