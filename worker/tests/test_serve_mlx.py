"""A song made through `tunewick serve --backend mlx` with the generated models.

The MLX audio process runs on the NumPy stand-in of MLX (worker/standins),
which is on the worker's path as a user runs the service offline; the
language model is the tiny scripted process of the commands file. The song's
committed audio must be what the PyTorch decoder makes of the song's latent:
the two back ends read one folder alike.
"""

import numpy as np
import pytest
import torch

from test_serve_audio import PROGRAM, Service, _song
from tunewick.backend.pytorch.decoder import TunewickBrevixAudioDecoder
from tunewick.timeline import SAMPLES_PER_FRAME

pytestmark = [pytest.mark.long(minutes=1.5),
              pytest.mark.skipif(not PROGRAM.is_file(), reason=f"{PROGRAM} is not built (scripts/build makes it)")]


@pytest.fixture(scope="module")
def service(tmp_path_factory, tiny_models):
    running = Service(tmp_path_factory.mktemp("serve-mlx"), tiny_models, ("--backend", "mlx"))
    yield running
    running.stop()


def test_the_service_makes_a_song_on_the_mlx_audio_process(service, tiny_models):
    info = service.until("/api/info", lambda d: d.get("readiness") in ("ready", "failed"))
    assert info["readiness"] == "ready", service.log()[-3000:]
    assert (info["audio_backend"], info["audio_device"]) == ("mlx", "cpu")
    song = _song(service, 7)
    raw = (service.library / "versions" / song / "audio.f32").read_bytes()
    assert len(raw) == 300 * SAMPLES_PER_FRAME * 8
    checkpoint = next((service.library / "versions" / song).glob("compute-*.npz"))
    with np.load(checkpoint, allow_pickle=False) as saved:
        latent = torch.from_numpy(saved["latent"])
    decoded = TunewickBrevixAudioDecoder(tiny_models / "decoder", "cpu").decode(latent).numpy()
    pcm = np.frombuffer(raw, "<f4").reshape(-1, 2)
    # the MLX decoder runs in float16
    assert np.abs(pcm - decoded).max() < 2e-2 * max(1.0, np.abs(decoded).max())
    assert np.abs(pcm).max() > 0
    assert service.stop() == 0
