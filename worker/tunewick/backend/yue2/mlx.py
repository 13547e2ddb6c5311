"""YuE2 on MLX: `Pipeline` renders a song from the release's joint checkpoint on the Apple GPU.

The YuE2 package (imported from its verified wheel, `load_yue2`) gives the
tokenizer, the protocol's token layout, the prompts (`token_prefixes`,
`negative_prefix`), the chunking of the codes (`chunk_ranges`) and the
generation settings. The joint checkpoint is one Qwen tower (`AcousticModel`):
its autoregressive layers write the score and the codes, its `.nar_` layers
give the acoustic flow's velocity of a chunk's latent frames after the
keys and values of the prompt and the chunk's codes. The Oobleck decoder of
`vae/` turns the latents into 48 kHz stereo. The request functions are the
PyTorch adapter's (`song_request`, `semantic_sampling`, `report_codes`,
`finish_codes`).

A song passes three stages, each kept in the song's state as soon as it is
done, so a paused song resumes after the last one: planned (`prefix`,
`abc_ids`, `abc`, `abc_truncated`), coded (`codes`, 25 a second, offsets
removed), rendered (the flow from `noise(seed, frames)`, chunk by chunk,
then the VAE: codes · 1920 − 64 samples).

Threading: all MLX work runs on the adapter's owner thread (`MetalOwner`);
the samplers keep private NumPy generators seeded by the song.
"""

from dataclasses import asdict
from pathlib import Path

import mlx.core as mx
import mlx.nn as nn
import numpy as np

from ... import solver
from ..mlx import device_name
from ..mlx.oobleck import Oobleck
from ..mlx.weights import Qwen, sinusoid
from ..whole_song import Interrupted, WholeSong
from . import MODEL, finish_codes, load_yue2, report_codes, semantic_sampling, song_request
from .pipeline import checked_audio

CACHE_BYTES = 2 * 2 ** 30
FLOW_STEPS = 16
LATENT_CHANNELS = 64
CHUNK_TOO_LONG = "YuE2 chunk exceeds model context"


def noise(seed, frames, channels=LATENT_CHANNELS):
    """NumPy's default generator from the seed: standard normal [frames, channels] float32."""
    return np.random.default_rng(int(seed)).standard_normal((frames, channels)).astype(np.float32)


class AcousticModel(Qwen):
    """The joint tower: `Qwen` for the score and the codes, the `.nar_` layers for the flow of the latents."""

    def __init__(self, root, bits=16, *, protocol):
        super().__init__(root, bits)
        self.protocol = protocol

    def velocity(self, state, t, cache):
        """state [frames, 64] at time t, after the prefix's per-layer keys and values -> [frames, 64]."""
        p = self.prefix
        x = self.linear("vae2llm", mx.pad(state, [(1, 1), (0, 0)]))
        time = self.linear("time_embedder.mlp.2", nn.silu(self.linear("time_embedder.mlp.0", sinusoid(t))))
        x = (x + time + self.w["latent_pos_embed.pe"][:x.shape[0]])[None]
        for index, previous in enumerate(cache):
            name = f"{p}layers.{index}.nar_"
            x = x + self.attention(f"{name}self_attn", self.norm(f"{name}input_layernorm", x, self.eps),
                                   dim=self.dim, base=self.base, previous=previous)
            x = x + self.mlp(f"{name}mlp", self.norm(f"{name}pre_mlp_layernorm", x, self.eps))
        return self.linear("llm2vae", self.norm(f"{p}norm", x, self.eps))[0, 1:-1]

    def chunk(self, prefix, codes, eps, steps, cancelled):
        """The latents of one chunk of codes, from its noise `eps`, by the midpoint solver on 1 -> 0."""
        protocol = self.protocol
        ids = list(prefix) + [int(code) + protocol.CODEC_OFFSET for code in codes] + [protocol.MUSIC_END]
        if len(ids) + len(codes) + 2 > protocol.CONTEXT:
            raise ValueError(CHUNK_TOO_LONG)
        _, cache = self.forward(mx.array([ids], mx.int32))
        mx.eval(cache)

        def velocity(state, t, _index, _middle):
            if cancelled():
                raise Interrupted()
            return self.velocity(state, t, cache)

        def update(state, value, delta):
            state = state - value * delta
            mx.eval(state)
            return state

        grid = [1 - index / steps for index in range(steps + 1)]
        start = mx.array(np.asarray(eps, np.float32)).astype(self.w["vae2llm.weight"].dtype)
        latents = solver.midpoint(start, grid, velocity, update)
        if not bool(mx.isfinite(latents).all()):
            raise ValueError("Invalid YuE2 latents")
        return np.array(latents.astype(mx.float32))


class Pipeline(WholeSong):
    backend = "mlx"

    def __init__(self, args):
        self.device = device_name()
        from ..mlx import lora as mlx_lora

        mx.set_cache_limit(CACHE_BYTES)
        self.root = Path(args.models) / MODEL
        self.package = load_yue2(self.root)
        self.protocol = self.package.protocol
        self.settings = self.protocol.GenerationConfig()
        # the package's pipeline object gives the text tokenizer; it loads no network until asked
        self.tokenizer = self.package.pipeline.YuE2Pipeline(self.root, self.root / "vae", device="cpu").tokenizer
        self.model = AcousticModel(self.root, protocol=self.protocol)
        mlx_lora.merge(MODEL, self.model.w)
        self.model.quantize_ar(args.bits or 4)
        self.vae = Oobleck(self.root / "vae")
        mx.clear_cache()

    def close(self):
        self.model = self.vae = None
        mx.clear_cache()

    # the stages

    def plan(self, request, cancelled):
        """The planned state of a fresh song: no score with planning "off", a given one unchanged, else sampled."""
        protocol, tokenizer = self.protocol, self.tokenizer
        sampled = request.cot != "off" and not request.abc
        if request.cot == "off":
            abc_ids = None
        elif request.abc:
            abc_ids = list(tokenizer.encode(request.abc))
        else:
            settings = self.settings.abc
            abc_ids = list(self.model.sample(protocol.token_prefixes(request, tokenizer), range(protocol.EOD),
                                             settings.max_tokens, request.seed, asdict(settings), cancelled,
                                             stop=protocol.ABC_END, minimum=settings.min_tokens))
        return {"prefix": list(protocol.token_prefixes(request, tokenizer, abc_ids)), "abc_ids": abc_ids or [],
                "abc": None if abc_ids is None else tokenizer.decode(abc_ids),
                "abc_truncated": sampled and len(abc_ids) == self.settings.abc.max_tokens}

    def codes(self, session, request, prefix, sampling):
        """The song's codes (offsets removed), each reported as it is drawn."""
        protocol = self.protocol
        guided = request.guidance != 1
        negative = protocol.negative_prefix(request, self.tokenizer) if guided else None
        codec = range(protocol.CODEC_OFFSET, protocol.CODEC_OFFSET + protocol.CODEC_SIZE)
        codes = []
        for token in self.model.sample(prefix, codec, sampling.max_tokens, request.seed + 1, asdict(sampling),
                                       session.cancelled.is_set, stop=protocol.MUSIC_END, minimum=sampling.min_tokens,
                                       negative=negative, guidance=float(request.guidance)):
            codes.append(token - protocol.CODEC_OFFSET)
            report_codes(session, len(codes), sampling)
        return codes

    def synthesize(self, session):
        """The latents [codes, 64] of the song's codes, chunk by chunk, from the song's noise."""
        codes, prefix = session.state["codes"], session.state["prefix"]
        eps = noise(session.options.get("seed") or 0, len(codes))
        pieces = [self.model.chunk(prefix, codes[start:end], eps[start:end], FLOW_STEPS, session.cancelled.is_set)
                  for start, end in self.protocol.chunk_ranges(len(codes), len(prefix))]
        return np.concatenate(pieces) if pieces else eps

    def render(self, session):
        options = session.options
        request = song_request(self.protocol, options)
        state = session.state if isinstance(session.state, dict) else None
        if state is None or "prefix" not in state:
            session.state = state = self.plan(request, session.cancelled.is_set)
            session.save()
        sampling = semantic_sampling(self.protocol, options, self.settings.semantic, state["prefix"])
        if "codes" not in state:
            finish_codes(session, self.codes(session, request, state["prefix"], sampling), sampling)
        pcm = self.vae.decode(self.synthesize(session))
        return checked_audio(np.array(pcm.astype(mx.float32)), len(state["codes"]))
