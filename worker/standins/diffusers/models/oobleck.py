"""`AutoencoderOobleck`: the stereo Oobleck autoencoder in its published layout.

Encoder: a convolution from the audio channels, then per downsampling ratio
three residual units (Snake, dilated convolution of 7 taps at dilations 1,
3 and 9, Snake, 1-tap convolution) and a Snake with a strided convolution
of twice the ratio taps; a final Snake and convolution give 2 x latent
channels: the posterior's means and scales (standard deviation
softplus(scale) + 0.0001). Decoder: the mirror with transposed
convolutions, in the order `decoder.conv1`, `decoder.block.N.snake1`,
`…conv_t1`, `…res_unit{1,2,3}.{snake1,conv1,snake2,conv2}`,
`decoder.snake1`, `decoder.conv2`. Snake's `alpha` and `beta` are stored as
logarithms. One latent frame is the product of the ratios in samples.

Shapes: audio [batch, channels, samples]; latents [batch, latent channels, frames].
"""

import math

import torch
import torch.nn.functional as F
from torch import nn

from ..configuration import ModelMixin, FrozenConfig


class Snake(nn.Module):
    def __init__(self, channels):
        super().__init__()
        self.alpha = nn.Parameter(torch.zeros(1, channels, 1))
        self.beta = nn.Parameter(torch.zeros(1, channels, 1))

    def forward(self, x):
        alpha, beta = self.alpha.exp(), self.beta.exp()
        return x + torch.sin(alpha * x).pow(2) / (beta + 1e-9)


class ResidualUnit(nn.Module):
    def __init__(self, channels, dilation):
        super().__init__()
        self.snake1 = Snake(channels)
        self.conv1 = nn.Conv1d(channels, channels, 7, dilation=dilation, padding=3 * dilation)
        self.snake2 = Snake(channels)
        self.conv2 = nn.Conv1d(channels, channels, 1)

    def forward(self, x):
        return x + self.conv2(self.snake2(self.conv1(self.snake1(x))))


class EncoderBlock(nn.Module):
    def __init__(self, inputs, outputs, stride):
        super().__init__()
        self.res_unit1 = ResidualUnit(inputs, 1)
        self.res_unit2 = ResidualUnit(inputs, 3)
        self.res_unit3 = ResidualUnit(inputs, 9)
        self.snake1 = Snake(inputs)
        self.conv1 = nn.Conv1d(inputs, outputs, 2 * stride, stride=stride, padding=math.ceil(stride / 2))

    def forward(self, x):
        return self.conv1(self.snake1(self.res_unit3(self.res_unit2(self.res_unit1(x)))))


class DecoderBlock(nn.Module):
    def __init__(self, inputs, outputs, stride):
        super().__init__()
        self.snake1 = Snake(inputs)
        self.conv_t1 = nn.ConvTranspose1d(inputs, outputs, 2 * stride, stride=stride, padding=math.ceil(stride / 2))
        self.res_unit1 = ResidualUnit(outputs, 1)
        self.res_unit2 = ResidualUnit(outputs, 3)
        self.res_unit3 = ResidualUnit(outputs, 9)

    def forward(self, x):
        return self.res_unit3(self.res_unit2(self.res_unit1(self.conv_t1(self.snake1(x)))))


class Encoder(nn.Module):
    def __init__(self, channels, hidden, multiples, ratios, latent):
        super().__init__()
        widths = [hidden * m for m in (1, *multiples)]
        self.conv1 = nn.Conv1d(channels, widths[0], 7, padding=3)
        self.block = nn.ModuleList(EncoderBlock(widths[i], widths[i + 1], s) for i, s in enumerate(ratios))
        self.snake1 = Snake(widths[-1])
        self.conv2 = nn.Conv1d(widths[-1], 2 * latent, 3, padding=1)

    def forward(self, x):
        x = self.conv1(x)
        for block in self.block:
            x = block(x)
        return self.conv2(self.snake1(x))


class Decoder(nn.Module):
    def __init__(self, channels, hidden, multiples, ratios, latent):
        super().__init__()
        widths = [hidden * m for m in (*reversed(multiples), 1)]
        self.conv1 = nn.Conv1d(latent, widths[0], 7, padding=3)
        self.block = nn.ModuleList(DecoderBlock(widths[i], widths[i + 1], s) for i, s in enumerate(reversed(ratios)))
        self.snake1 = Snake(widths[-1])
        self.conv2 = nn.Conv1d(widths[-1], channels, 7, padding=3, bias=False)

    def forward(self, z):
        x = self.conv1(z)
        for block in self.block:
            x = block(x)
        return self.conv2(self.snake1(x))


class DiagonalGaussian:
    def __init__(self, parameters):
        # parameters [batch, 2 x latent, frames]: means, then scales
        self.parameters = parameters
        self.mean, scale = parameters.chunk(2, dim=1)
        self.std = F.softplus(scale) + 1e-4

    def sample(self, generator=None):
        noise = torch.randn(self.mean.shape, generator=generator, dtype=torch.float32).to(self.mean)
        return self.mean + self.std * noise

    def mode(self):
        return self.mean


class AutoencoderOobleck(ModelMixin):
    def __init__(self, encoder_hidden_size=8, downsampling_ratios=(2, 4, 4, 6, 10), channel_multiples=(1, 2, 4, 8, 16),
                 decoder_channels=8, decoder_input_channels=64, audio_channels=2, sampling_rate=48000):
        super().__init__()
        self.encoder = Encoder(audio_channels, encoder_hidden_size, channel_multiples, downsampling_ratios,
                               decoder_input_channels)
        self.decoder = Decoder(audio_channels, decoder_channels, channel_multiples, downsampling_ratios,
                               decoder_input_channels)
        self.hop_length = int(math.prod(downsampling_ratios))

    def encode(self, audio, return_dict=True):
        posterior = DiagonalGaussian(self.encoder(audio))
        return FrozenConfig(latent_dist=posterior) if return_dict else (posterior,)

    def decode(self, latents, return_dict=True):
        sample = self.decoder(latents)
        return FrozenConfig(sample=sample) if return_dict else (sample,)
