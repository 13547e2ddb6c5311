"""A song through `tunewick serve` on the native back end: `--backend cpp --lm-backend cpp`.

The worker's registry starts the native language-model and audio processes
on the generator's converted files (`<models>/gguf`); they drive the
project's stand-ins for `tunewick-lm` and `tunewick-audio`
(worker/standins/native), which run the generated models, so the plan, the
score, the music tokens and the audio are real model outputs that crossed
the line protocol and its `.npy` files.
"""

import json

import numpy as np
import pytest
import torch

from service_process import PROGRAM, WORKER, Service, follow
from tunewick.backend.pytorch.decoder import TunewickBrevixAudioDecoder
from tunewick.timeline import SAMPLES_PER_FRAME

pytestmark = [pytest.mark.long,
              pytest.mark.skipif(not PROGRAM.is_file(), reason="the service program is not built (scripts/build)")]


def test_a_song_through_the_native_programs(tiny_models, tmp_path):
    service = Service(tmp_path / "service", tiny_models, extra=("--backend", "cpp", "--lm-backend", "cpp"),
                      env={"TUNEWICK_CPP_DIR": str(WORKER / "standins" / "native")})
    try:
        service.wait(lambda: service.get("/api/info").get("readiness") in ("ready", "failed"), 600,
                     "the models' start")
        info = service.get("/api/info")
        assert info["readiness"] == "ready", service.output()
        assert (info["lm_backend"], info["audio_backend"], info["audio_device"], info["brevix_precision"],
                info["loop_depth"]) == ("cpp", "cpp", "CPU", "BF16", 2)
        created = service.post("/api/sessions", {"caption": "a quiet song about the sea", "lyrics":
                                                 "[Verse]\nwaves come in\nwaves go out", "seed": 11, "abc": True,
                                                 "duration": 12})
        song = created["id"]
        events = follow(service, song)
        record = service.get(f"/api/sessions/{song}")
        assert record["status"] == "complete", json.dumps(events[-5:]) + service.output()
        ends = [event for event in events if event["event"] == "stage_end"]
        assert list(dict.fromkeys(end["stage"] for end in ends)) == ["plan", "abc", "music"], ends
        # the text stages ended by their markers (the score's through the halt file), the music at its duration
        assert {end["reason"] for end in ends if end["stage"] != "music"} == {"stop"}, ends
        assert [end["reason"] for end in ends if end["stage"] == "music"] == ["length"], ends

        # the committed audio is what the decoder makes of the song's latent: arrays pass through unchanged
        folder = service.library / "versions" / song
        raw = (folder / "audio.f32").read_bytes()
        assert len(raw) == 300 * SAMPLES_PER_FRAME * 8
        with np.load(next(folder.glob("compute-*.npz")), allow_pickle=False) as saved:
            latent = torch.from_numpy(saved["latent"])
        decoded = TunewickBrevixAudioDecoder(tiny_models / "decoder", "cpu").decode(latent)
        assert np.allclose(np.frombuffer(raw, "<f4").reshape(-1, 2), decoded.numpy(), atol=1e-6)
        # no halt file is left beside the song's cancel file
        assert not list(folder.glob("*.halt"))

        logs = service.library / "logs"
        assert "language model ready on tunewick-lm: BF16, loop depth 2" in (logs / "lm.log").read_text()
        assert "C++ audio worker on the default ggml device" in (logs / "audio.log").read_text()
    finally:
        assert service.stop() == 0, service.output()
