"""The native back end: the worker's processes over the `tunewick-lm` and `tunewick-audio` programs."""
