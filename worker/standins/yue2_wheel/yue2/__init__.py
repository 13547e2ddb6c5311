"""YuE2 song pipeline (this project's stand-in for the published wheel).

`protocol` holds the request, the sampling settings and the token layout;
`pipeline.YuE2Pipeline` plans a song (the ABC score it will follow), writes
its semantic codes with the autoregressive model, turns them into a latent
with the non-autoregressive flow and decodes that to 48 kHz stereo with the
VAE. Pure Python on PyTorch, loaded from its wheel without installing it.
"""

__version__ = "0.1.5"
