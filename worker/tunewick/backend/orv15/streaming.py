"""Streamed 1.5-generation songs: audio window by window while the language model still writes codes.

The codes arrive at 5 a second (5 latent frames each). `OrvTimeline` says
which window of latent frames to render next: the first 14 s, then 20 s
more at a time, each window re-rendering up to the last 60 s before it so
the DiT sees its history; the last 8 s of an open window stay unstable
until the next one. The `Decoder` renders a window with the DiT from the
song's one noise draw (the same draw the offline render makes), holding the
frames the previous window fixed at every step and blending the redone
ones at the end, and decodes it with the VAE. The worker core's `Timeline`
blends the seams and says which samples are final; `LiveCodes` publishes
each sample exactly once into the song's audio file, and on a resumed song
drops the packets that were published before the pause.

Threading: everything runs on the thread that receives the language
model's tokens, between tokens, so the LM and the DiT never compete for
the device.
"""

import time
from dataclasses import dataclass

from ...timeline import SAMPLES_PER_FRAME, Timeline, Window
from ..whole_song import Interrupted
from . import lm

OUTPUT_GAIN = 0.45
FRAME_RATE = 25
FRAMES_PER_CODE = 5
FIRST, HOP, CONTEXT, HISTORY = 14, 20, 8, 60
REDO = 16
LATENT_WIDTH = 64


def published(pcm):
    """What a listener gets of a decoded packet: a fixed gain with headroom, clipped to full scale."""
    import numpy as np

    return np.clip(np.asarray(pcm, dtype=np.float32) * OUTPUT_GAIN, -1.0, 1.0)


@dataclass(frozen=True)
class OrvWindow(Window):
    """A window with the frames at its end that are not yet stable (`hold`) and how far back the next reaches."""

    hold: int = CONTEXT * FRAME_RATE
    history: int = HISTORY * FRAME_RATE

    @property
    def skip(self):
        """Overlap frames the DiT needs but the VAE does not decode again."""
        return max(0, self.overlap - self.hold)

    @property
    def stable_pcm_end(self):
        end = self.end if self.final else self.end - self.hold
        return end * SAMPLES_PER_FRAME


class OrvTimeline(Timeline):
    latent_width = LATENT_WIDTH
    decoder_tails = frozenset({0})
    window_class = OrvWindow

    def __init__(self, first=FIRST, hop=HOP, context=CONTEXT, history=HISTORY):
        if any(value % 2 for value in (first, hop, context)) or not 2 <= context < first or hop <= 0:
            raise ValueError("Use even seconds, with 2 <= context < first and hop > 0")
        if history < context or history % 2:
            raise ValueError("DiT history must cover the overlap and be an even number of seconds")
        super().__init__(redo=REDO)
        self.first, self.hop = first * FRAME_RATE, hop * FRAME_RATE
        self.context, self.history = context * FRAME_RATE, history * FRAME_RATE

    def next_window(self, available, closed):
        """The next window once `available` codes have arrived, or None to wait."""
        frames = available * FRAMES_PER_CODE
        previous = len(self.latent)
        target = previous + self.hop if previous else self.first
        if frames <= previous or (frames < target and not closed):
            return None
        end = min(frames, target)
        overlap = min(previous, self.history)
        return OrvWindow(previous - overlap, end, overlap, min(overlap, self.redo), closed and end == frames,
                         hold=self.context, history=self.history)

    def fade_weights(self, window, samples):
        import numpy as np

        locked = window.locked - window.skip
        margin = locked // 3
        low, high = margin * SAMPLES_PER_FRAME, (locked - margin) * SAMPLES_PER_FRAME
        position = np.arange(samples, dtype=np.float64)
        ramp = (position - low) / max(high - low, 1)
        return np.clip(ramp, 0.0, 1.0).astype(np.float32)


class Decoder:
    """The PyTorch window renderer of one song: latents and audio of each window in turn."""

    def __init__(self, pipe, params, data, seed, cancelled, progress):
        import torch

        from . import cover
        from .diffusion import audio_conditions

        self.pipe, self.params, self.cancelled, self.progress = pipe, params, cancelled, progress
        frames = int(data["metadata"]["duration"]) * FRAME_RATE
        generator = torch.Generator("cpu").manual_seed(int(seed))
        dtype, device = pipe.transformer.dtype, pipe.device
        # drawn once on the absolute timeline, exactly as the offline render draws it
        noise = pipe.prepare_latents(1, frames, dtype, device, generator)
        self.timesteps = None
        if data.get("cover_noise_strength"):
            points = cover.schedule(params, data["cover_noise_strength"])
            noise = cover.initial_state(noise, data["source_latent"], points[0])
            self.timesteps = points[:-1]
        self.noise = noise
        self.conditions = audio_conditions(data)
        # the previous window's state at each step: (absolute first frame, [steps] latents)
        self.kept = None

    def render(self, window, codes):
        """(latents [frames, 64], PCM [samples from skip, 2]) of one window."""
        import torch

        from .diffusion import run_diffusion
        from .vocab import code_token

        if len(codes) * FRAMES_PER_CODE != window.end - window.start:
            raise ValueError("Music codes do not cover the window")
        latents = self.noise[:, window.start:window.end].clone()
        conditions = dict(self.conditions, audio_codes="".join(code_token(code) for code in codes))
        kept_start, kept = self.kept if self.kept else (None, None)
        states = []
        steps = len(self.timesteps) if self.timesteps is not None else int(self.params["steps"])

        def on_step(index, current):
            if window.overlap and kept is not None:
                offset = window.start - kept_start
                current[:, :window.locked] = kept[index][:, offset:offset + window.locked]
                if index == steps - 1 and window.redo:
                    final = kept[-1][:, offset + window.locked:offset + window.overlap]
                    weights = torch.linspace(0.0, 1.0, window.redo, dtype=current.dtype, device=current.device)
                    redo = current[:, window.locked:window.overlap]
                    current[:, window.locked:window.overlap] = final + weights[None, :, None] * (redo - final)
            if not window.final:
                states.append(current[:, -window.history:].clone())
            return current

        out = run_diffusion(self.pipe, self.params, conditions, None, latents, self.timesteps, self.cancelled,
                            self.progress, on_step=on_step, output_type="latent")
        if not window.final:
            self.kept = (max(0, window.end - window.history), states)
        with torch.no_grad():
            vae = self.pipe.vae
            audio = vae.decode(out[:, window.skip:].transpose(1, 2).to(vae.dtype)).sample
        pcm = audio[0].transpose(0, 1).float().cpu().numpy()
        return out[0].float().cpu().numpy(), pcm


class CodeStream:
    """Codes in, windows rendered and accepted as soon as the timeline has one, released audio out."""

    def __init__(self, total, timeline, renderer, publish):
        self.total, self.timeline, self.renderer, self.publish = total, timeline, renderer, publish
        self.codes = []

    def push(self, code):
        if isinstance(code, bool) or not isinstance(code, int) or not 0 <= code < lm.CODEBOOK \
                or len(self.codes) >= self.total:
            raise ValueError("Unexpected Orvane music code")
        self.codes.append(code)
        while True:
            window = self.timeline.next_window(len(self.codes), len(self.codes) == self.total)
            if window is None:
                return
            latents, pcm = self.renderer.render(window, self.codes[window.start // FRAMES_PER_CODE:
                                                                   window.end // FRAMES_PER_CODE])
            begin, released = self.timeline.accept(window, latents, pcm, window.skip * SAMPLES_PER_FRAME, 0)
            if len(released):
                self.publish(begin, released)

    def finish(self):
        if len(self.codes) != self.total or self.timeline.committed != self.total * FRAMES_PER_CODE * \
                SAMPLES_PER_FRAME:
            raise ValueError("Incomplete LM stream")

    @classmethod
    def stream(cls, source, total, timeline, renderer, publish):
        """Replays a saved code sequence through the same path."""
        replay = cls(total, timeline, renderer, publish)
        for code in source:
            replay.push(code)
        replay.finish()
        return replay


class LiveCodes:
    """The song's side of a stream: the codes it has, and audio appended to its file exactly once."""

    def __init__(self, session, total, prefix=()):
        self.session, self.total, self.prefix = session, total, list(prefix or ())
        self.received = []

    def consume(self, code):
        raise NotImplementedError

    def push(self, code):
        if self.session.cancelled.is_set():
            raise Interrupted()
        if len(self.received) >= self.total:
            raise ValueError("Too many music codes")
        position = len(self.received)
        if position < len(self.prefix) and self.prefix[position] != code:
            raise ValueError("Cannot resume because the LM changed the saved music prefix")
        self.received.append(code)
        # the last code waits until the LM's whole result has been validated
        if len(self.received) < self.total:
            self.consume(code)

    def finish(self, codes):
        if not self.received:
            for code in codes:
                self.push(code)
        if len(codes) != self.total or self.received != list(codes):
            raise ValueError("Live music codes disagree with the final sequence")
        self.consume(self.received[-1])

    def publish(self, offset, pcm):
        session = self.session
        if session.cancelled.is_set():
            raise Interrupted()
        committed = session.timeline.committed
        if offset + len(pcm) <= committed:
            # published before the pause
            return
        if offset != committed:
            raise ValueError("Stream does not align with the saved PCM boundary")
        writing = len(self.received) < self.total
        with session.lock:
            if writing:
                session.state = dict(session.state or {}, stream_prefix=list(self.received))
            session.append(offset, pcm)
            session.timeline.committed = offset + len(pcm)
            if writing:
                session.save()


class OrvStream(LiveCodes):
    """A song streamed through an `OrvTimeline` with its window renderer."""

    def __init__(self, session, total, prefix, renderer):
        super().__init__(session, total, prefix)
        self.codes = CodeStream(total, OrvTimeline(), renderer, self._release)
        self.decode_seconds = 0.0

    def consume(self, code):
        started = time.monotonic()
        try:
            self.codes.push(code)
        finally:
            self.decode_seconds += time.monotonic() - started

    def _release(self, offset, pcm):
        self.publish(offset, published(pcm))

    def finish(self, codes):
        super().finish(codes)
        self.codes.finish()
