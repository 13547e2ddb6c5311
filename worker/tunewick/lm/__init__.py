"""The product language model's stages, prompts and plan texts."""
