"""YuE2 on PyTorch: `Yue2Pipeline` renders a song through the package's own pipeline.

A song passes three stages, each kept in the song's state as soon as it is
done, so that a paused song resumes after the last one: planned (`prefix`,
`abc_ids`, `abc`, `abc_truncated`), coded (`codes`), rendered.

Threading: one song at a time, on the worker's execute thread.
"""


from ..whole_song import Interrupted, WholeSong
from . import (MODEL, SAMPLES_PER_CODE, TAIL, finish_codes, load_yue2, normalize, report_codes, semantic_sampling,
               song_request)

__all__ = ["MODEL", "Yue2Pipeline", "normalize"]


def _backend(torch, device):
    """The package's back end: its captured graph needs FlashAttention on CUDA."""
    cuda = device == "cuda" or (device == "auto" and torch.cuda.is_available())
    flash = getattr(torch.backends.cuda, "flash_sdp_enabled", None) if cuda else None
    return "torch-eager" if cuda and not (flash is not None and flash()) else "torch"


class Yue2Pipeline(WholeSong):
    backend = "pytorch"

    def __init__(self, args):
        from ...host.accelerator import enable_gpu_compatibility

        # before the tensor library loads, or it is too late to redirect it
        enable_gpu_compatibility()
        import torch

        from ... import lora

        root = f"{args.models}/{MODEL}"
        self.package = load_yue2(root)
        self.protocol = self.package.protocol
        device = args.audio_device or "auto"
        config = self.protocol.GenerationConfig(ode_steps=16)
        self.pipe = self.package.pipeline.YuE2Pipeline(root, f"{root}/vae", device=device,
                                                       backend=_backend(torch, device), generation_config=config,
                                                       progress=False)
        self.device = str(self.pipe.device)
        if args.lora:
            lora.merge_torch(MODEL, self.pipe._load_model())

    def close(self):
        pipe, self.pipe = getattr(self, "pipe", None), None
        if pipe is not None:
            pipe.close()

    def render(self, session):
        pipeline = self.package.pipeline
        options = session.options
        request = song_request(self.protocol, options)
        cancelled = session.cancelled.is_set
        state = session.state if isinstance(session.state, dict) else None
        if state is None or "prefix" not in state:
            plan = self.pipe.plan(request=request, cancelled=cancelled)
            if cancelled():
                raise Interrupted()
            session.state = state = {"prefix": list(plan.prefix), "abc_ids": list(plan.abc_ids), "abc": plan.abc,
                                     "abc_truncated": bool(plan.truncated)}
            session.save()
        plan = pipeline.SymbolicPlan(request, state["abc"], state["abc_ids"], state["prefix"],
                                     truncated=state["abc_truncated"])
        sampling = semantic_sampling(self.protocol, options, self.pipe.generation_config.semantic, plan.prefix)
        if "codes" not in state:
            codes = self._codes(session, plan, sampling)
            finish_codes(session, codes, sampling)
        codes = state["codes"]
        latent = self.pipe.synthesize(pipeline.SemanticResult(plan, codes, {}, False), cancelled=cancelled)
        if cancelled():
            raise Interrupted()
        pcm = self.pipe.decode(latent)
        return checked_audio(pcm, len(codes))

    def _codes(self, session, plan, sampling):
        protocol = self.protocol
        first, end = protocol.CODEC_OFFSET, protocol.CODEC_OFFSET + protocol.CODEC_SIZE
        count = 0

        def on_token(phase, token):
            nonlocal count
            if phase != "semantic" or token == protocol.MUSIC_END:
                return
            if not first <= token < end:
                raise RuntimeError("Unexpected YuE2 semantic token")
            count += 1
            report_codes(session, count, sampling)

        result = self.pipe.generate_semantic(plan, sampling=sampling, cancelled=session.cancelled.is_set,
                                             on_token=on_token)
        return list(result.tokens)


def checked_audio(pcm, codes):
    """The decoded PCM as 32-bit float stereo: exactly codes x 1,920 - 64 rows, finite and not silent."""
    import numpy as np

    pcm = np.asarray(pcm, dtype=np.float32)
    rows = codes * SAMPLES_PER_CODE - TAIL
    if pcm.ndim != 2 or pcm.shape != (rows, 2) or not np.isfinite(pcm).all() or not np.abs(pcm).max(initial=0) > 0:
        raise RuntimeError("Invalid YuE2 audio")
    return pcm


