"""Stand-ins of the project's own for the native programs `tunewick-lm` and `tunewick-audio` (see README.md)."""
