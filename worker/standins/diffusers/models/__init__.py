"""Models of the Diffusers stand-in."""

from .autoencoder_dc import AutoencoderDC
from .oobleck import AutoencoderOobleck
from .orvane import (OrvaneAudioTokenDetokenizer, OrvaneAudioTokenizer, OrvaneConditionEncoder,
                     OrvaneTransformer1DModel)

__all__ = ["AutoencoderDC", "AutoencoderOobleck", "OrvaneAudioTokenDetokenizer", "OrvaneAudioTokenizer",
           "OrvaneConditionEncoder", "OrvaneTransformer1DModel"]
