"""Models of the Diffusers stand-in."""

from .oobleck import AutoencoderOobleck
from .orvane import (OrvaneAudioTokenDetokenizer, OrvaneAudioTokenizer, OrvaneConditionEncoder,
                     OrvaneTransformer1DModel)

__all__ = ["AutoencoderOobleck", "OrvaneAudioTokenDetokenizer", "OrvaneAudioTokenizer", "OrvaneConditionEncoder",
           "OrvaneTransformer1DModel"]
