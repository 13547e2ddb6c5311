"""A transcriber of this project's own in place of SheetSage2: it writes a score from the audio's loudness.

Each bar is one beat-long note per quarter of the bar; a louder quarter
gets a higher note. The score is deterministic in the audio, so a test can
tell which song it came from. `transcribe(source, out_dir, melody_only,
progress=None)` takes a path (read with libsndfile) or (channels-first
samples, rate), writes `score.abc` into `out_dir` and returns {"abc",
"abc_error", "warnings"}.
"""

import json
from pathlib import Path

import torch

NOTES = "CDEGAcde"


class SheetSageModel(torch.nn.Module):
    def __init__(self, config, encoder):
        super().__init__()
        self.config = config
        self.encoder = encoder
        self.scale = torch.nn.Parameter(torch.ones(1))

    @classmethod
    def from_pretrained(cls, folder, base_model_path=None, **_):
        config = json.loads((Path(folder) / "config.json").read_text(encoding="utf-8"))
        return cls(config, base_model_path)

    def transcribe(self, source, out_dir, melody_only=False, progress=None):
        import numpy as np

        if isinstance(source, tuple):
            samples, rate = source
            mono = np.asarray(samples, dtype=np.float32).mean(axis=0)
        else:
            import soundfile

            data, rate = soundfile.read(source, dtype="float32", always_2d=True)
            mono = data.mean(axis=1)
        if progress is not None:
            progress("decoding")
        seconds = len(mono) / rate
        bars = max(1, round(seconds * self.config["bars_per_ten_seconds"] / 10))
        quarters = np.array_split(np.abs(mono), bars * 4)
        levels = np.array([part.mean() if len(part) else 0.0 for part in quarters])
        top = levels.max() or 1.0
        notes = [NOTES[min(len(NOTES) - 1, int(level / top * (len(NOTES) - 1)))] for level in levels]
        body = "|".join(" ".join(notes[i:i + 4]) for i in range(0, len(notes), 4)) + "|"
        chords = "" if melody_only else '"C"'
        abc = f"X:1\nT:Transcription\nM:4/4\nL:1/4\nQ:1/4=120\nK:C\n{chords}{body}\n"
        out = Path(out_dir)
        out.mkdir(parents=True, exist_ok=True)
        (out / "score.abc").write_text(abc, encoding="utf-8")
        warnings = [] if self.encoder else ["MERT encoder taken from the cache"]
        return {"abc": abc, "abc_error": None, "warnings": warnings}
