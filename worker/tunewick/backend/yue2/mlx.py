"""YuE2 on MLX: `Pipeline` renders a song with the release's networks on the Apple GPU.

The YuE2 package (imported from its verified wheel, `load_yue2`) gives the
tokenizer, the protocol's token layout and the generation settings; the
networks of the joint checkpoint (the autoregressive song model under `lm.`,
the code-to-latent flow under `flow.`) and the VAE decoder run here, read
by name from the release's safetensors. The request functions are the
PyTorch adapter's (`song_request`, `semantic_sampling`, `report_codes`,
`finish_codes`).

A song passes three stages, each kept in the song's state as soon as it is
done, so a paused song resumes after the last one: planned (`prefix`,
`abc_ids`, `abc`, `abc_truncated`: no score with planning "off", the given
score unchanged, else one sampled by the song model over the text ids),
coded (`codes`, 25 a second, offsets removed), rendered (the flow from
`noise(seed, frames)`, then the VAE: codes · 1920 − 64 samples).

Threading: all MLX work runs on the adapter's owner thread (`MetalOwner`);
the samplers keep private NumPy generators seeded by the song.
"""

import json
from pathlib import Path

import mlx.core as mx
import mlx.nn as nn
import numpy as np

from ..mlx.weights import Weights, tensors
from ..whole_song import Interrupted, WholeSong
from . import MODEL, finish_codes, load_yue2, report_codes, semantic_sampling, song_request
from .native import checked_audio

CACHE_BYTES = 2 * 2 ** 30


def noise(seed, frames, channels=64):
    """NumPy's default generator from the seed: standard normal [frames, channels] float32."""
    return np.random.default_rng(int(seed)).standard_normal((frames, channels)).astype(np.float32)


def _prefixed(values, prefix):
    return {name[len(prefix):]: value for name, value in values.items() if name.startswith(prefix)}


class SongModel(Weights):
    """The autoregressive song model: blocks of fused-projection attention and a SiLU MLP, a head over the ids."""

    def __init__(self, values, layers, heads, rope_theta=10000.0):
        super().__init__(values)
        self.layers, self.heads, self.base = int(layers), int(heads), float(rope_theta)
        self.width = self.w["embed.weight"].shape[1]
        self.head_width = self.width // self.heads
        mx.eval(self.w)

    def forward(self, ids, caches):
        """ids [1, length] after what the caches hold -> the head's scores of the last position."""
        x = self.w["embed.weight"][ids]
        batch, length, _ = x.shape
        for index, cache in zip(range(self.layers), caches):
            name = f"blocks.{index}"
            both = self.linear(f"{name}.qkv", self.norm(f"{name}.attention_norm", x))
            q, k, v = (both.reshape(batch, length, 3, self.heads, self.head_width)[:, :, part].transpose(0, 2, 1, 3)
                       for part in range(3))
            q = mx.fast.rope(q, self.head_width, traditional=False, base=self.base, scale=1.0, offset=cache.offset)
            k = mx.fast.rope(k, self.head_width, traditional=False, base=self.base, scale=1.0, offset=cache.offset)
            k, v = cache.update_and_fetch(k, v)
            out = mx.fast.scaled_dot_product_attention(q, k, v, scale=self.head_width ** -0.5,
                                                       mask="causal" if length > 1 else None)
            x = x + self.linear(f"{name}.proj", out.transpose(0, 2, 1, 3).reshape(batch, length, self.width))
            x = x + self.linear(f"{name}.down", nn.silu(self.linear(f"{name}.up", self.norm(f"{name}.mlp_norm", x))))
        return self.linear("head", self.norm("norm", x))[:, -1]

    def sample(self, prompt, allowed, count, seed, settings, cancelled, *, stop=None, minimum=0):
        """Yields up to `count` ids of the contiguous range `allowed`; a drawn `stop` (from step `minimum`) ends it.

        Each draw takes the `top_k` likeliest of the allowed ids (and the stop
        when it may be drawn) at the settings' temperature, and never one less
        likely than `min_p` times the likeliest.
        """
        from mlx_lm.models.cache import KVCache

        generator = np.random.default_rng(int(seed))
        caches = [KVCache() for _ in range(self.layers)]
        fed = list(prompt)
        for step in range(count):
            if cancelled():
                raise Interrupted()
            scores = np.array(self.forward(mx.array([fed], mx.int32), caches)[0].astype(mx.float32))
            ids = list(allowed) + ([stop] if stop is not None and step >= minimum else [])
            token = ids[_draw(scores[ids], settings, generator)]
            if token == stop:
                return
            fed = [token]
            yield token


def _draw(scores, settings, generator):
    scores = scores / max(float(settings.temperature), 1e-5)
    order = np.argsort(-scores, kind="stable")[:min(int(settings.top_k), len(scores))]
    chances = np.exp(scores[order] - scores[order[0]])
    chances /= chances.sum()
    chances = np.where(chances >= settings.min_p * chances[0], chances, 0.0)
    return int(order[generator.choice(len(order), p=chances / chances.sum())])


class Flow(Weights):
    """The velocity of the latent frames toward the audio the codes describe."""

    def velocity(self, x, codes, t):
        # x [frames, channels]; codes [frames] (offsets removed) -> [frames, channels]
        joined = mx.concatenate([x, mx.full((x.shape[0], 1), float(t), x.dtype)], axis=-1)
        h = self.linear("inp", joined) + self.w["embed.weight"][codes]
        weight = self.w["mix.weight"].swapaxes(1, 2)
        h = h + mx.conv1d(nn.silu(h)[None], weight, padding=1)[0] + self.w["mix.bias"]
        return self.linear("out", nn.silu(h))


class VaeDecoder(Weights):
    def __init__(self, folder):
        with open(Path(folder) / "config.json", encoding="utf-8") as handle:
            config = json.load(handle)
        super().__init__(tensors(folder))
        self.hop, self.tail = int(config["hop"]), int(config["tail"])
        mx.eval(self.w)

    def decode(self, latent):
        """latent [frames, channels] -> stereo [frames · hop − tail, 2]."""
        weight = self.w["inp.weight"].swapaxes(1, 2)
        h = nn.silu(mx.conv1d(latent[None], weight, padding=1)[0] + self.w["inp.bias"])
        samples = (0.5 * mx.tanh(self.linear("out", h))).reshape(latent.shape[0] * self.hop, 2)
        return samples[:samples.shape[0] - self.tail]


class Pipeline(WholeSong):
    backend = "mlx"
    device = "gpu"

    def __init__(self, args):
        from ..mlx import lora as mlx_lora

        mx.set_cache_limit(CACHE_BYTES)
        self.root = Path(args.models) / MODEL
        self.package = load_yue2(self.root)
        self.protocol = self.package.protocol
        # the package's pipeline object gives its tokenizer and settings; it loads no network here
        plans = self.package.pipeline.YuE2Pipeline(self.root, self.root / "vae", device="cpu",
                                                   generation_config=self.protocol.GenerationConfig(ode_steps=16))
        self.tokenizer, self.config, self.settings = plans.tokenizer, plans.config, plans.generation_config
        values = tensors(self.root)
        # an adapter names the song model's weights as the PyTorch adapter's model does (without "lm.")
        song = mlx_lora.merge(MODEL, _prefixed(values, "lm."))
        self.model = SongModel(song, self.config["lm"]["layers"], self.config["lm"]["heads"],
                               self.config["lm"].get("rope_theta", 10000.0))
        self.flow = Flow(_prefixed(values, "flow."))
        self.vae = VaeDecoder(self.root / "vae")
        mx.eval(self.flow.w)
        mx.clear_cache()

    def close(self):
        self.model = self.flow = self.vae = None
        mx.clear_cache()

    # the stages

    def _prefix(self, request, abc_ids):
        """The prompt the codes continue: mode, caption, lyrics, the plan between its marks (unless "off")."""
        protocol, encode = self.protocol, self.tokenizer.encode
        prompt = [protocol.MODES[request.cot], protocol.CAPTION, *encode(request.caption), protocol.LYRICS,
                  *encode(request.lyrics)]
        if request.cot == "off":
            return prompt + [protocol.MUSIC_START]
        return prompt + [protocol.ABC_START, *abc_ids, protocol.ABC_END, protocol.MUSIC_START]

    def plan(self, request, cancelled):
        """The planned state of a fresh song."""
        protocol = self.protocol
        truncated = False
        if request.cot == "off":
            abc_ids = None
        elif request.abc:
            abc_ids = list(self.tokenizer.encode(request.abc))
        else:
            # text ids only: the control tokens and the codes lie above them
            text = range(min(protocol.SPECIAL_TOKENS.values()))
            prompt = self._prefix(request, [])[:-3] + [protocol.ABC_START]
            abc_ids = list(self.model.sample(prompt, text, protocol.ABC_BUDGET, request.seed, self.settings.semantic,
                                             cancelled, stop=protocol.ABC_END))
            truncated = len(abc_ids) == protocol.ABC_BUDGET
        return {"prefix": self._prefix(request, abc_ids or []), "abc_ids": abc_ids or [],
                "abc": None if abc_ids is None else self.tokenizer.decode(abc_ids), "abc_truncated": truncated}

    def codes(self, session, prefix, sampling):
        protocol = self.protocol
        codec = range(protocol.CODEC_OFFSET, protocol.CODEC_OFFSET + protocol.CODEC_SIZE)
        codes = []
        for token in self.model.sample(prefix, codec, sampling.max_tokens, int(session.options.get("seed") or 0) + 1,
                                       sampling, session.cancelled.is_set, stop=protocol.MUSIC_END,
                                       minimum=sampling.min_tokens):
            codes.append(token - protocol.CODEC_OFFSET)
            report_codes(session, len(codes), sampling)
        return codes

    def synthesize(self, session):
        """The latent [codes, channels] of the song's codes: Euler steps of the flow from its noise."""
        codes = session.state["codes"]
        steps = int(self.settings.ode_steps)
        x = mx.array(noise(session.options.get("seed") or 0, len(codes), self.config["flow"]["channels"]))
        index = mx.array(codes, mx.int32)
        for step in range(steps):
            if session.cancelled.is_set():
                raise Interrupted()
            x = x + self.flow.velocity(x, index, step / steps) / steps
            mx.eval(x)
        if not bool(mx.isfinite(x).all()):
            raise ValueError("Invalid YuE2 latents")
        return x

    def render(self, session):
        options = session.options
        request = song_request(self.protocol, options)
        state = session.state if isinstance(session.state, dict) else None
        if state is None or "prefix" not in state:
            session.state = state = self.plan(request, session.cancelled.is_set)
            session.save()
        sampling = semantic_sampling(self.protocol, options, self.settings.semantic, state["prefix"])
        if "codes" not in state:
            finish_codes(session, self.codes(session, state["prefix"], sampling), sampling)
        pcm = self.vae.decode(self.synthesize(session))
        return checked_audio(np.array(pcm.astype(mx.float32)), len(state["codes"]))
