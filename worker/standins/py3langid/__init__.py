"""Stand-in for py3langid (see ../README.md)."""
