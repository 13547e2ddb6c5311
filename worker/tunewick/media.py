"""The worker's media operations over the song files.

PCM ranges run on the playback pool and never wait behind other media work;
exports, covers, uploads, transcription checks and scores run on the media
pool one at a time under `lock`. The work itself is `audio_output`'s.
"""

import threading

from . import audio_output
from .protocol import fields


class Media:
    OPERATIONS = audio_output.MEDIA_OPERATIONS

    def __init__(self, root):
        self.root = root
        self.lock = threading.Lock()
        # gain cache of the playback pool
        self.playback_gains = audio_output.PlaybackGains()

    def handle(self, op, data):
        if op == "pcm":
            return audio_output.pcm(self.root, fields(data), self.playback_gains)
        with self.lock:
            return audio_output.media_operation(op, fields(data), self.root, self.playback_gains)
