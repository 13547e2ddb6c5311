"""Covers of uploaded songs: score transformations and transcription."""
