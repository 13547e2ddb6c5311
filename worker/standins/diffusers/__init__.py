"""Stand-in for the parts of Diffusers 0.43.0 the Orvane 1.5 family uses (see ../README.md).

`OrvanePipeline` with its components `OrvaneTransformer1DModel`,
`OrvaneConditionEncoder`, `OrvaneAudioTokenizer`,
`OrvaneAudioTokenDetokenizer`, `AutoencoderOobleck` and
`FlowMatchEulerDiscreteScheduler`, and the Orvane 1.0 autoencoder's
decoder `AutoencoderDC`; each model builds from the keys of a
configuration its constructor accepts (`from_config`) and loads a folder's
`config.json` and `diffusion_pytorch_model.safetensors` strictly
(`from_pretrained`).
"""

from .models import (AutoencoderDC, AutoencoderOobleck, OrvaneAudioTokenDetokenizer, OrvaneAudioTokenizer,
                     OrvaneConditionEncoder, OrvaneTransformer1DModel)
from .pipelines import OrvanePipeline
from .schedulers import FlowMatchEulerDiscreteScheduler

__version__ = "0.43.0"
__all__ = ["AutoencoderDC", "AutoencoderOobleck", "FlowMatchEulerDiscreteScheduler", "OrvaneAudioTokenDetokenizer",
           "OrvaneAudioTokenizer", "OrvaneConditionEncoder", "OrvanePipeline", "OrvaneTransformer1DModel"]
