"""The joint YuE2 model and the VAE decoder.

`YuE2Model` is one Qwen tower with two sets of layers: the autoregressive
ones (`model.layers.N.self_attn`, `mlp` and their norms) write the score
and the semantic codes; the non-autoregressive ones (`model.layers.N.nar_*`)
turn a chunk of latent frames, with the keys and values of the song's
prompt and codes before them, into the flow's velocity. The latents enter
through `vae2llm` with a time embedding and learned positions and leave
through `llm2vae`.

`OobleckDecoder` turns 64-channel latent frames into stereo samples, 1920 a
frame except 64 at the end (weight-normalised convolutions, Snake
activations, strides 6, 5, 4, 4, 2, 2).
"""

import math

import torch
import torch.nn.functional as F
from torch import nn

TIME_WIDTH = 256
STRIDES = (6, 5, 4, 4, 2, 2)
DILATIONS = (1, 3, 9)


class RMSNorm(nn.Module):
    def __init__(self, width, eps=1e-6):
        super().__init__()
        self.weight = nn.Parameter(torch.ones(width))
        self.eps = eps

    def forward(self, x):
        return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + self.eps) * self.weight


def rotary(start, length, dim, theta):
    inverse = 1.0 / theta ** (torch.arange(0, dim, 2, dtype=torch.float32) / dim)
    angles = torch.arange(start, start + length, dtype=torch.float32)[:, None] * inverse[None]
    return angles.cos(), angles.sin()


def rotate(x, cos, sin):
    half = x.shape[-1] // 2
    a, b = x[..., :half], x[..., half:]
    return torch.cat((a * cos - b * sin, b * cos + a * sin), -1)


def sinusoid(t, width=TIME_WIDTH, period=10000):
    k = torch.arange(width // 2, dtype=torch.float32)
    angles = torch.as_tensor(t, dtype=torch.float32).reshape(-1, 1) * torch.exp(-2 * math.log(period) * k / width)
    return torch.cat((angles.cos(), angles.sin()), -1)


class Attention(nn.Module):
    def __init__(self, width, heads, head_dim, theta, eps):
        super().__init__()
        self.head_dim, self.theta = head_dim, theta
        self.q_proj = nn.Linear(width, heads * head_dim, bias=False)
        self.k_proj = nn.Linear(width, heads * head_dim, bias=False)
        self.v_proj = nn.Linear(width, heads * head_dim, bias=False)
        self.o_proj = nn.Linear(heads * head_dim, width, bias=False)
        self.q_norm = RMSNorm(head_dim, eps)
        self.k_norm = RMSNorm(head_dim, eps)

    def forward(self, x, past=None, causal=True):
        # x [batch, length, width]; past (key, value) [batch, heads, earlier, head_dim]: rotary positions go on
        batch, length, _ = x.shape

        def heads(projection):
            return projection(x).view(batch, length, -1, self.head_dim).transpose(1, 2)

        start = 0 if past is None else past[0].shape[2]
        cos, sin = rotary(start, length, self.head_dim, self.theta)
        q = rotate(self.q_norm(heads(self.q_proj)), cos.to(x.device), sin.to(x.device))
        k = rotate(self.k_norm(heads(self.k_proj)), cos.to(x.device), sin.to(x.device))
        v = heads(self.v_proj)
        if past is not None:
            k, v = torch.cat((past[0], k), 2), torch.cat((past[1], v), 2)
        scores = q @ k.transpose(-1, -2) / math.sqrt(self.head_dim)
        if causal:
            visible = torch.ones(length, k.shape[2], dtype=torch.bool, device=x.device).tril(k.shape[2] - length)
            scores = scores.masked_fill(~visible, float("-inf"))
        out = (scores.softmax(-1) @ v).transpose(1, 2).reshape(batch, length, -1)
        return self.o_proj(out), (k, v)


class MLP(nn.Module):
    def __init__(self, width, inner):
        super().__init__()
        self.gate_proj = nn.Linear(width, inner, bias=False)
        self.up_proj = nn.Linear(width, inner, bias=False)
        self.down_proj = nn.Linear(inner, width, bias=False)

    def forward(self, x):
        return self.down_proj(F.silu(self.gate_proj(x)) * self.up_proj(x))


class Layer(nn.Module):
    def __init__(self, config):
        super().__init__()
        width, eps = config["hidden_size"], config["rms_norm_eps"]
        shape = (width, config["num_attention_heads"], config["head_dim"], config["rope_theta"], eps)
        self.self_attn, self.mlp = Attention(*shape), MLP(width, config["intermediate_size"])
        self.input_layernorm, self.post_attention_layernorm = RMSNorm(width, eps), RMSNorm(width, eps)
        self.nar_self_attn, self.nar_mlp = Attention(*shape), MLP(width, config["intermediate_size"])
        self.nar_input_layernorm, self.nar_pre_mlp_layernorm = RMSNorm(width, eps), RMSNorm(width, eps)

    def forward(self, x, past):
        update, kept = self.self_attn(self.input_layernorm(x), past)
        x = x + update
        return x + self.mlp(self.post_attention_layernorm(x)), kept

    def acoustic(self, x, prefix):
        x = x + self.nar_self_attn(self.nar_input_layernorm(x), prefix, causal=False)[0]
        return x + self.nar_mlp(self.nar_pre_mlp_layernorm(x))


class Decoder(nn.Module):
    def __init__(self, config):
        super().__init__()
        self.embed_tokens = nn.Embedding(config["vocab_size"], config["hidden_size"])
        self.layers = nn.ModuleList(Layer(config) for _ in range(config["num_hidden_layers"]))
        self.norm = RMSNorm(config["hidden_size"], config["rms_norm_eps"])


class TimeEmbedder(nn.Module):
    def __init__(self, width):
        super().__init__()
        self.mlp = nn.Sequential(nn.Linear(TIME_WIDTH, width), nn.SiLU(), nn.Linear(width, width))

    def forward(self, t):
        return self.mlp(sinusoid(t))


class LatentPositions(nn.Module):
    def __init__(self, positions, width):
        super().__init__()
        self.pe = nn.Parameter(torch.zeros(positions, width))


class YuE2Model(nn.Module):
    def __init__(self, config):
        super().__init__()
        width, channels = config["hidden_size"], config["latent_channels"]
        self.model = Decoder(config)
        self.lm_head = nn.Linear(width, config["vocab_size"], bias=False)
        self.vae2llm = nn.Linear(channels, width)
        self.llm2vae = nn.Linear(width, channels)
        self.time_embedder = TimeEmbedder(width)
        self.latent_pos_embed = LatentPositions(config["latent_positions"], width)

    def forward(self, ids, past=None):
        """ids [batch, length] -> (logits [batch, length, vocabulary], every layer's keys and values so far)."""
        x = self.model.embed_tokens(ids)
        kept = []
        for index, layer in enumerate(self.model.layers):
            x, layer_cache = layer(x, None if past is None else past[index])
            kept.append(layer_cache)
        return self.lm_head(self.model.norm(x)), kept

    def velocity(self, state, t, prefix):
        """state [frames, channels] at time t, after the prefix's keys and values -> velocity [frames, channels]."""
        x = self.vae2llm(F.pad(state, (0, 0, 1, 1)))
        x = x + self.time_embedder(t) + self.latent_pos_embed.pe[:x.shape[0]]
        x = x[None]
        for layer, cache in zip(self.model.layers, prefix):
            x = layer.acoustic(x, cache)
        return self.llm2vae(self.model.norm(x))[0, 1:-1]


# the VAE decoder


class WeightNormConv(nn.Module):
    """A 1-D convolution (transposed when strided) whose weight is v · g / ‖v‖."""

    def __init__(self, inputs, outputs, kernel, stride=1, dilation=1):
        super().__init__()
        self.stride, self.dilation = stride, dilation
        shape = (inputs, outputs, kernel) if stride > 1 else (outputs, inputs, kernel)
        self.weight_g = nn.Parameter(torch.ones(shape[0], 1, 1))
        self.weight_v = nn.Parameter(torch.randn(shape) * 0.1)
        self.bias = nn.Parameter(torch.zeros(outputs))

    def forward(self, x):
        weight = torch._weight_norm(self.weight_v, self.weight_g, 0)
        if self.stride > 1:
            return F.conv_transpose1d(x, weight, self.bias, stride=self.stride, padding=(self.stride + 1) // 2)
        return F.conv1d(x, weight, self.bias, padding=self.dilation * (weight.shape[-1] // 2), dilation=self.dilation)


class Snake(nn.Module):
    def __init__(self, channels):
        super().__init__()
        self.alpha = nn.Parameter(torch.zeros(1, channels, 1))
        self.beta = nn.Parameter(torch.zeros(1, channels, 1))

    def forward(self, x):
        return x + torch.sin(self.alpha.exp() * x) ** 2 / (self.beta.exp() + 1e-9)


class ResidualUnit(nn.Module):
    def __init__(self, width, dilation):
        super().__init__()
        self.layers = nn.Sequential(Snake(width), WeightNormConv(width, width, 7, dilation=dilation), Snake(width),
                                    WeightNormConv(width, width, 1))

    def forward(self, x):
        return x + self.layers(x)


class UpBlock(nn.Module):
    def __init__(self, width, stride):
        super().__init__()
        self.layers = nn.Sequential(Snake(width), WeightNormConv(width, width, 2 * stride, stride=stride),
                                    *(ResidualUnit(width, dilation) for dilation in DILATIONS))

    def forward(self, x):
        return self.layers(x)


class Stack(nn.Module):
    def __init__(self, channels, width):
        super().__init__()
        self.layers = nn.Sequential(WeightNormConv(channels, width, 7), *(UpBlock(width, s) for s in STRIDES),
                                    Snake(width), WeightNormConv(width, 2, 7))


class OobleckDecoder(nn.Module):
    def __init__(self, latent_channels, width):
        super().__init__()
        self.decoder = Stack(latent_channels, width)

    def forward(self, latent):
        """latent [frames, channels] -> [frames x 1920 - 64, 2], clipped to [-1, 1]."""
        return self.decoder.layers(latent.T[None])[0].T.clamp(-1.0, 1.0)
