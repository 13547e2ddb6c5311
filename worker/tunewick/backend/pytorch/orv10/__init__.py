"""The Orvane 1.0 networks on PyTorch: the DiT with its lyric encoder, the vocoder, and their loading.

`transformer.OrvaneTransformer2DModel` (with `conformer.ConformerEncoder`)
and `vocoder.ADaMoSHiFiGANV1` keep the parameter names of the release
weights; `weights.load_network` builds one from its release folder. The
adapter that runs them is `tunewick.backend.orv10.pipeline`.
"""
