"""`ADaMoSHiFiGANV1`: the 1.0 generation's vocoder on PyTorch, mel spectrograms to 44.1 kHz audio.

A ConvNeXt encoder (`backbone`) reads the 128 mel bins: a stem convolution
of 7 taps with replicate padding and a channels-first layer norm, then per
stage a layer norm and 1x1 convolution to the stage width (after the first
stage) and the stage's ConvNeXt blocks, and a final layer norm. A HiFi-GAN
generator (`head`) upsamples it by the product of its rates (512 samples a
mel frame): the weight-normalised `conv_pre`, per stage SiLU, a transposed
convolution and the mean of that stage's residual blocks, then SiLU,
`conv_post` to one channel and tanh. Only decoding exists.

Shapes: mel [batch, 128, frames] -> waveform [batch, 1, frames x 512].
"""

from dataclasses import dataclass, field

import torch
import torch.nn.functional as F
from torch import nn


@dataclass
class VocoderConfig:
    num_mels: int = 128
    depths: list = field(default_factory=lambda: [3, 3, 9, 3])
    dims: list = field(default_factory=lambda: [128, 256, 384, 512])
    kernel_size: int = 7
    upsample_rates: list = field(default_factory=lambda: [4, 4, 2, 2, 2, 2, 2])
    upsample_kernel_sizes: list = field(default_factory=lambda: [8, 8, 4, 4, 4, 4, 4])
    resblock_kernel_sizes: list = field(default_factory=lambda: [3, 7, 11, 13])
    resblock_dilation_sizes: list = field(default_factory=lambda: [[1, 3, 5]] * 4)
    num_channels: int = 512
    upsample_initial_channel: int = 1024
    pre_conv_kernel_size: int = 13
    post_conv_kernel_size: int = 13
    sampling_rate: int = 44100
    hop_length: int = 512


class ChannelsFirstNorm(nn.Module):
    def __init__(self, channels, eps=1e-6):
        super().__init__()
        self.weight = nn.Parameter(torch.ones(channels))
        self.bias = nn.Parameter(torch.zeros(channels))
        self.eps = eps

    def forward(self, x):
        # x [batch, channels, frames]
        return F.layer_norm(x.transpose(1, 2), (x.shape[1],), self.weight, self.bias, self.eps).transpose(1, 2)


class ConvNeXtBlock(nn.Module):
    def __init__(self, width, kernel):
        super().__init__()
        self.dwconv = nn.Conv1d(width, width, kernel, padding=kernel // 2, groups=width)
        self.norm = nn.LayerNorm(width, eps=1e-6)
        self.pwconv1 = nn.Linear(width, 4 * width)
        self.pwconv2 = nn.Linear(4 * width, width)
        self.gamma = nn.Parameter(torch.full((width,), 1e-6))

    def forward(self, x):
        h = self.norm(self.dwconv(x).transpose(1, 2))
        h = self.gamma * self.pwconv2(F.gelu(self.pwconv1(h)))
        return x + h.transpose(1, 2)


class ConvNeXtEncoder(nn.Module):
    def __init__(self, config):
        super().__init__()
        dims, kernel = config.dims, config.kernel_size
        self.stem = nn.ModuleList([nn.Conv1d(config.num_mels, dims[0], kernel, padding=kernel // 2,
                                             padding_mode="replicate"), ChannelsFirstNorm(dims[0])])
        self.downsample_layers = nn.ModuleList(
            nn.Sequential(ChannelsFirstNorm(dims[i - 1]), nn.Conv1d(dims[i - 1], dims[i], 1))
            for i in range(1, len(dims)))
        self.stages = nn.ModuleList(
            nn.Sequential(*(ConvNeXtBlock(width, kernel) for _ in range(depth)))
            for width, depth in zip(dims, config.depths))
        self.norm = ChannelsFirstNorm(dims[-1])

    def forward(self, mel):
        x = self.stem[1](self.stem[0](mel))
        x = self.stages[0](x)
        for downsample, stage in zip(self.downsample_layers, self.stages[1:]):
            x = stage(downsample(x))
        return self.norm(x)


class ResBlock(nn.Module):
    def __init__(self, channels, kernel, dilations):
        super().__init__()
        self.convs1 = nn.ModuleList(nn.Conv1d(channels, channels, kernel, dilation=d, padding=d * (kernel - 1) // 2)
                                    for d in dilations)
        self.convs2 = nn.ModuleList(nn.Conv1d(channels, channels, kernel, padding=(kernel - 1) // 2)
                                    for _ in dilations)

    def forward(self, x):
        for first, second in zip(self.convs1, self.convs2):
            x = x + second(F.silu(first(F.silu(x))))
        return x


class HiFiGANGenerator(nn.Module):
    def __init__(self, config):
        super().__init__()
        initial = config.upsample_initial_channel
        self.conv_pre = nn.utils.weight_norm(nn.Conv1d(config.num_channels, initial, config.pre_conv_kernel_size,
                                                       padding=config.pre_conv_kernel_size // 2))
        self.ups = nn.ModuleList()
        self.resblocks = nn.ModuleList()
        channels = initial
        for rate, kernel in zip(config.upsample_rates, config.upsample_kernel_sizes):
            following = max(channels // 2, 1)
            self.ups.append(nn.ConvTranspose1d(channels, following, kernel, rate, padding=(kernel - rate) // 2))
            for size, dilations in zip(config.resblock_kernel_sizes, config.resblock_dilation_sizes):
                self.resblocks.append(ResBlock(following, size, dilations))
            channels = following
        self.kernels = len(config.resblock_kernel_sizes)
        self.conv_post = nn.Conv1d(channels, 1, config.post_conv_kernel_size, padding=config.post_conv_kernel_size // 2)

    def forward(self, x):
        x = self.conv_pre(x)
        for stage, up in enumerate(self.ups):
            x = up(F.silu(x))
            blocks = self.resblocks[stage * self.kernels:(stage + 1) * self.kernels]
            x = sum(block(x) for block in blocks) / self.kernels
        return torch.tanh(self.conv_post(F.silu(x)))


class ADaMoSHiFiGANV1(nn.Module):
    Config = VocoderConfig

    def __init__(self, config):
        super().__init__()
        self.config = config
        self.backbone = ConvNeXtEncoder(config)
        self.head = HiFiGANGenerator(config)

    def decode(self, mel):
        """The waveform [batch, 1, frames x hop] of mel spectrograms [batch, 128, frames]."""
        return self.head(self.backbone(mel))
