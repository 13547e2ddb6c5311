"""Small model processes and runtimes for the worker's tests."""
