"""`AutoencoderDC`: the deep-compression autoencoder's decoder, spatially 8 times, 8 latent channels.

Only decoding: `decode(latent).sample`. The decoder is `decoder.conv_in`
(latent channels to the widest width), one stage per halving of the
compression (`decoder.up_blocks.N`: a residual pair of 3x3 convolutions
with RMS-normalised channels, then a convolution to four times the next
width and a pixel shuffle that doubles both axes), `decoder.norm_out` and
`decoder.conv_out` to the image channels.

Shapes: latent [batch, latent channels, height, width] -> [batch, out channels, 8 x height, 8 x width].
"""

import torch
import torch.nn.functional as F
from torch import nn

from ..configuration import FrozenConfig, ModelMixin


class ChannelNorm(nn.Module):
    def __init__(self, channels, eps=1e-6):
        super().__init__()
        self.weight = nn.Parameter(torch.ones(channels))
        self.eps = eps

    def forward(self, x):
        normed = x * torch.rsqrt(x.pow(2).mean(1, keepdim=True) + self.eps)
        return normed * self.weight[None, :, None, None]


class UpBlock(nn.Module):
    def __init__(self, width, out_width):
        super().__init__()
        self.norm = ChannelNorm(width)
        self.conv1 = nn.Conv2d(width, width, 3, padding=1)
        self.conv2 = nn.Conv2d(width, width, 3, padding=1)
        self.upsample = nn.Conv2d(width, 4 * out_width, 3, padding=1)

    def forward(self, x):
        x = x + self.conv2(F.silu(self.conv1(self.norm(x))))
        return F.pixel_shuffle(self.upsample(x), 2)


class Decoder(nn.Module):
    def __init__(self, latent_channels, out_channels, widths):
        super().__init__()
        self.conv_in = nn.Conv2d(latent_channels, widths[0], 3, padding=1)
        self.up_blocks = nn.ModuleList(UpBlock(width, following) for width, following in zip(widths, widths[1:]))
        self.norm_out = ChannelNorm(widths[-1])
        self.conv_out = nn.Conv2d(widths[-1], out_channels, 3, padding=1)

    def forward(self, latent):
        x = self.conv_in(latent)
        for block in self.up_blocks:
            x = block(x)
        return self.conv_out(F.silu(self.norm_out(x)))


class AutoencoderDC(ModelMixin):
    def __init__(self, in_channels=2, latent_channels=8, decoder_block_out_channels=(256, 128, 64, 32)):
        super().__init__()
        widths = list(decoder_block_out_channels)
        if len(widths) != 4:
            raise ValueError("a compression of 8 takes four decoder widths")
        self.decoder = Decoder(latent_channels, in_channels, widths)

    def decode(self, latent, return_dict=True):
        sample = self.decoder(latent)
        return FrozenConfig(sample=sample) if return_dict else (sample,)
