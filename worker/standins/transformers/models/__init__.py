"""Model families of the Transformers stand-in."""
