"""The PyTorch audio worker: the DiT and the audio decoder in one resident process.

Run as `python -m tunewick.backend.pytorch.worker --dit <folder> --decoder
<folder> [--device <name>]`. It loads both models once, writes its ready
line `{"ready": "audio", "backend": "pytorch", "device": ...}` and answers
the audio protocol (`backend.audio_protocol`) until its input ends. On a GPU the two
models are both resident, or take turns in low-VRAM mode
(TUNEWICK_LOW_VRAM=1, within TUNEWICK_AUDIO_VRAM_GIB, default 4), or on an
integrated GPU stay resident without host copies and hand the allocator's
cache back after each step.
"""

from ...host.accelerator import enable_gpu_compatibility

# Before anything imports the framework, so that a Moore Threads GPU takes the CUDA path.
enable_gpu_compatibility()

import argparse  # noqa: E402
import json  # noqa: E402
import os  # noqa: E402
import sys  # noqa: E402

import torch  # noqa: E402

from ...host import encoding, logging_setup  # noqa: E402
from ...host.accelerator import gpu_api  # noqa: E402
from ...host.loading import model_load, report_model_loads  # noqa: E402
from .. import audio_protocol, heap, threads  # noqa: E402
from . import devices  # noqa: E402
from .devices import select_device  # noqa: E402, F401 (the adapters of other families call it here)

log = logging_setup.get_logger("audio/pytorch")

DEFAULT_VRAM_GIB = 4.0
GIB = 1024 ** 3


def parse_args(argv):
    parser = argparse.ArgumentParser(prog="python -m tunewick.backend.pytorch.worker",
                                     description="The DiT and the audio decoder on PyTorch.")
    parser.add_argument("--dit", required=True, help="DiT assets folder")
    parser.add_argument("--decoder", required=True, help="audio-decoder assets folder")
    parser.add_argument("--device", help="PyTorch audio device, for example cuda, mps or cpu")
    return parser.parse_args(argv)


def device_name(device):
    if device.type == "cuda" and device.index is None:
        return f"cuda:{torch.cuda.current_device()}"
    return str(device)


def install_xpu_index_workaround():
    """tensor[index] and indexed assignment on an Intel GPU computed on the CPU (its driver gets them wrong)."""
    library = torch.library.Library("aten", "IMPL")

    def index(tensor, indices):
        moved = [None if item is None else item.cpu() for item in indices]
        return torch.ops.aten.index.Tensor(tensor.cpu(), moved).to(tensor.device)

    def index_put(tensor, indices, values, accumulate=False):
        moved = [None if item is None else item.cpu() for item in indices]
        host = tensor.cpu().index_put_(moved, values.cpu(), accumulate)
        return tensor.copy_(host)

    library.impl("index.Tensor", index, "XPU")
    library.impl("index_put_", index_put, "XPU")
    return library


class TakingTurns:
    """Low-VRAM mode: the DiT and the decoder visit the GPU one at a time."""

    def __init__(self, dit, decoder, device):
        self.dit, self.decoder, self.device = dit, decoder, device
        self.nvidia = devices.is_nvidia(device)
        self.dit_home = devices.Resident(dit.model, device)
        self.decoder_home = devices.Resident(decoder.network, device)
        self.dit_home.leave()
        devices.empty_cache(device)

    def prefetch_condition(self):
        return self.dit.prefetch_condition()

    def prepare_condition(self, condition):
        # the text encoders visit the GPU next
        self.dit_home.leave()
        return self.dit.prepare_condition(condition)

    def generate(self, *args, **kwargs):
        self.decoder_home.leave()
        devices.empty_cache(self.device)
        self.dit_home.enter()
        try:
            return self.dit.generate(*args, **kwargs)
        finally:
            devices.empty_cache(self.device)

    def iter_pcm(self, latent, start_sample=0):
        self.dit_home.leave()
        devices.empty_cache(self.device)
        self.decoder_home.enter()
        try:
            for piece in self.decoder.iter_pcm(latent, start_sample):
                yield piece.float()
                if not self.nvidia:
                    devices.empty_cache(self.device)
        finally:
            if self.nvidia:
                devices.empty_cache(self.device)

    def decode(self, latent, start_sample=0):
        pieces = list(self.iter_pcm(latent, start_sample))
        return torch.cat(pieces) if pieces else torch.zeros((0, 2), dtype=torch.float32)


class ReturningCache:
    """A shared GPU: after each DiT window and each whole decode the allocator's cache is given back."""

    def __init__(self, model, device, step):
        self.model, self.device, self.step = model, device, step

    def __getattr__(self, name):
        return getattr(self.model, name)

    def _return(self):
        api = gpu_api(self.device.type)
        log.info("{} done on {}: {:.2f} GiB in use, peak {:.2f} GiB, {:.2f} GiB held by the allocator, returned",
                 self.step, self.device, api.memory_allocated(self.device) / GIB,
                 api.max_memory_allocated(self.device) / GIB, api.memory_reserved(self.device) / GIB)
        devices.empty_cache(self.device)

    def generate(self, *args, **kwargs):
        try:
            return self.model.generate(*args, **kwargs)
        finally:
            self._return()

    def iter_pcm(self, latent, start_sample=0):
        try:
            yield from self.model.iter_pcm(latent, start_sample)
        finally:
            self._return()

    def decode(self, latent, start_sample=0):
        pieces = list(self.iter_pcm(latent, start_sample))
        return torch.cat(pieces) if pieces else torch.zeros((0, 2), dtype=torch.float32, device=self.device)


def _cap_memory(device):
    api = gpu_api(device.type)
    budget = float(os.environ.get("TUNEWICK_AUDIO_VRAM_GIB") or DEFAULT_VRAM_GIB) * GIB
    total = api.get_device_properties(device).total_memory
    api.set_per_process_memory_fraction(min(1.0, budget / total), device)


def load(args, output):
    """The two models on their device, wrapped for the device's memory."""
    device = select_device(args.device)
    gpu = "" if device.type == "cpu" else f" ({gpu_api(device.type).get_device_name(device)})"
    log.info("PyTorch audio worker on {}{}", device, gpu)
    if device.type == "xpu" and os.environ.get("TUNEWICK_XPU_INDEX_ON_CPU") != "0":
        install_xpu_index_workaround()
        log.info("tensor[index] lookups run on the CPU to work around an Intel iGPU driver bug")
    shared = devices.shared_gpu(device)
    low_vram = devices.low_vram(device)
    if low_vram:
        _cap_memory(device)
    from .decoder import TunewickBrevixAudioDecoder
    from .dit_runner import TunewickBrevixDiT

    with report_model_loads(output, "pytorch"):
        with model_load("DiT", args.dit):
            dit = TunewickBrevixDiT(args.dit, device)
            devices.synchronize(device)
        with model_load("Audio decoder", args.decoder):
            decoder = TunewickBrevixAudioDecoder(args.decoder, device)
            devices.synchronize(device)
    if low_vram:
        turns = TakingTurns(dit, decoder, device)
        return device, turns, turns
    if shared:
        api = gpu_api(device.type)
        log.info("models loaded: {:.2f} GiB on {} ({:.2f} GiB held by the allocator)",
                 api.memory_allocated(device) / GIB, device, api.memory_reserved(device) / GIB)
        return device, ReturningCache(dit, device, "DiT window"), ReturningCache(decoder, device, "decode")
    return device, dit, decoder


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    output = audio_protocol.reserve_stdout()
    encoding.utf8_streams(output, sys.stderr)
    logging_setup.configure("audio/pytorch")
    threads.claim("audio")
    heap.keep_freed_blocks()
    if os.environ.get("TUNEWICK_AUDIO_EXPANDABLE_SEGMENTS") == "1":
        os.environ.setdefault("PYTORCH_ALLOC_CONF", "expandable_segments:True")
    try:
        device, dit, decoder = load(args, output)
    except Exception as error:
        log.error("the audio models could not be loaded: {}", error)
        output.write(json.dumps({"error": str(error) or type(error).__name__}) + "\n")
        output.flush()
        return 1

    def to_array(array):
        return torch.from_numpy(array).to(device)

    def to_numpy(tensor):
        return tensor.detach().float().cpu().numpy()

    handle = audio_protocol.audio_handler(dit, decoder, "pytorch", to_array, to_numpy)
    ready = {"ready": "audio", "backend": "pytorch", "device": device_name(device)}
    with torch.no_grad():
        audio_protocol.serve_requests(output, ready, handle)
    return 0


if __name__ == "__main__":
    sys.exit(main())
