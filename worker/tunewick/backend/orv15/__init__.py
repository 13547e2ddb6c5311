"""The Orvane 1.5 model family."""
