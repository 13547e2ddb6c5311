"""tunewick model worker: runs the song models and speaks JSON lines with the service."""
