"""Pipelines of the Diffusers stand-in."""

from .orvane import OrvanePipeline

__all__ = ["OrvanePipeline"]
