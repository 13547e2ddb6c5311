"""A stand-in of the project's own for the audio.cpp engine's server (see README.md)."""
