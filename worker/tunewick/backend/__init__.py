"""Model back ends of the worker: the runtimes and model families it can load."""
