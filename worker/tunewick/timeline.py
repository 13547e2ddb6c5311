"""Coordinates of a streamed song and the window rules that make its audio.

Three clocks run side by side: music-token frames and latent frames (25 a
second, one latent frame per music token) and PCM frames (48,000 a second).
The language model's music tokens grow while the song is made; `Timeline`
decides which window of latent frames the DiT renders next, checks what the
audio process sends back and says which PCM frames are final, so that every
PCM frame is published exactly once and never changes afterwards.

A `Timeline` is not thread-safe; its session's lock guards it.
"""

# numpy is imported inside the functions that use it: every module of the
# package must import on a machine without the numeric libraries.

from dataclasses import dataclass

FRAME_RATE = 25
SAMPLE_RATE = 48_000
SAMPLES_PER_FRAME = SAMPLE_RATE // FRAME_RATE
CODEC_TAIL = 480
CONTEXT = 256
HOP = 512
WINDOW_FRAMES = CONTEXT + HOP
LATENT_WIDTH = 128
REDO_FRAMES = (12, 16, 32)
DEFAULT_REDO = 16


@dataclass(frozen=True)
class Window:
    """Latent frames [start, end) to render; the first `overlap` repeat stored ones."""

    start: int
    end: int
    overlap: int
    redo: int
    final: bool

    @property
    def locked(self):
        """Frames at the start that must come back unchanged."""
        return self.overlap - self.redo

    @property
    def stable_pcm_end(self):
        """The PCM frame up to which this window's audio is final.

        The last CONTEXT frames of an open window are rendered again by the
        next window, so their audio is only kept pending.
        """
        end = self.end if self.final else max(0, self.end - CONTEXT)
        return end * SAMPLES_PER_FRAME


def _frames(width, values=None):
    import numpy as np

    if values is None:
        return np.zeros((0, width), dtype=np.float32)
    return np.asarray(values, dtype=np.float32)


class Timeline:
    """The absolute token, latent and PCM cursor of one song."""

    latent_width = LATENT_WIDTH
    # PCM frames a decoder may leave off a window's end
    decoder_tails = frozenset({0, CODEC_TAIL})
    window_class = Window

    def __init__(self, redo=DEFAULT_REDO, fixed_window=False):
        import numpy as np

        self.redo = int(redo)
        self.fixed_window = bool(fixed_window)
        self.latent = _frames(self.latent_width)
        self.first_packet_latent = _frames(self.latent_width)
        self.committed = 0
        self.pending = np.zeros((0, 2), dtype=np.float32)
        self.retake = False

    def next_window(self, available, closed):
        """The next window given `available` token frames, or None to wait."""
        previous = len(self.latent)
        if available <= previous:
            return None
        overlap = min(previous, CONTEXT)
        if self.fixed_window:
            target = previous - overlap + WINDOW_FRAMES
        elif previous > 0 or self.retake:
            target = previous + HOP
        else:
            target = CONTEXT
        if not closed and available < target:
            return None
        end = min(available, target)
        # A retake's overlap is the kept take: all of it stays locked.
        redo = 0 if self.retake else min(overlap, self.redo)
        return self.window_class(previous - overlap, end, overlap, redo, closed and end == available)

    def reference(self, window):
        return self.latent[window.start:window.start + window.overlap].copy()

    def fade_weights(self, window, n):
        import numpy as np

        return np.linspace(0.0, 1.0, n, dtype=np.float32) if n > 0 else np.zeros(0, dtype=np.float32)

    def accept(self, window, latent, pcm, pcm_start=0, codec_tail=CODEC_TAIL):
        """Take a rendered window; returns (begin, PCM to publish at begin)."""
        import numpy as np

        if len(self.latent) != window.start + window.overlap:
            raise ValueError("stale DiT window")
        latent = np.asarray(latent, dtype=np.float32)
        pcm = np.asarray(pcm, dtype=np.float32)
        length = window.end - window.start
        expected = length * SAMPLES_PER_FRAME - codec_tail
        if (codec_tail not in self.decoder_tails
                or not 0 <= pcm_start <= expected
                or latent.shape != (length, self.latent_width)
                or pcm.shape != (expected - pcm_start, 2)):
            raise ValueError("invalid latent or decoded sample range")
        if not (np.isfinite(latent).all() and np.isfinite(pcm).all()):
            raise ValueError("non-finite latent or PCM")
        locked = window.locked
        if locked > 0 and not np.array_equal(latent[:locked], self.latent[window.start:window.start + locked]):
            raise ValueError("locked prefix changed")
        offset = self.committed - window.start * SAMPLES_PER_FRAME - pcm_start
        if not 0 <= offset <= len(pcm):
            raise ValueError("decoded window does not cover next PCM sample")
        continuation = pcm[offset:].copy()
        n = min(len(self.pending), len(continuation))
        if n:
            weights = self.fade_weights(window, n)[:, None]
            # (1 - w) * pending + w * continuation, in place: a full window's
            # fade otherwise makes four temporaries of 20 s of audio each
            head = continuation[:n]
            head *= weights
            head += (1.0 - weights) * self.pending[:n]
        count = min(len(continuation), max(0, window.stable_pcm_end - self.committed))
        begin = self.committed
        published = continuation[:count]
        self.committed += count
        self.pending = continuation[count:]
        self.latent = np.concatenate([self.latent[:window.start], latent])
        self.first_packet_latent = _frames(self.latent_width)
        self.retake = False
        return begin, published

    def finish(self):
        """Release the pending tail once the token stream has ended on a rendered window."""
        import numpy as np

        begin = self.committed
        tail = self.pending
        self.committed += len(tail)
        self.pending = np.zeros((0, 2), dtype=np.float32)
        return begin, tail

    def fork(self, frame, old_pcm):
        """The timeline of a retake that keeps everything before latent frame `frame`."""
        import numpy as np

        available = self.first_packet_latent if len(self.first_packet_latent) else self.latent
        if frame < 0 or frame % 2 or frame > len(available):
            raise ValueError("retake must use an available even frame")
        cut = frame * SAMPLES_PER_FRAME
        if cut > self.committed:
            raise ValueError("retake must start within committed audio")
        branch = type(self)(self.redo, self.fixed_window)
        branch.latent = np.array(available[:frame], dtype=np.float32)
        branch.committed = cut
        # The new take fades in over the old audio after the cut.
        branch.pending = np.array(old_pcm[cut:cut + CONTEXT * SAMPLES_PER_FRAME], dtype=np.float32).reshape(-1, 2)
        branch.retake = True
        return branch

    def validate_latent(self):
        if self.latent.ndim != 2 or self.latent.shape[1] != self.latent_width:
            raise ValueError("Invalid latent shape in checkpoint")
