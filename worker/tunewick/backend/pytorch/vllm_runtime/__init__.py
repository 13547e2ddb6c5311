"""The vLLM runtime of the product's looped language model: its process, engine, model classes and processors.

Everything here exists to run the model in a vLLM engine on a Linux GPU;
the loop layout (`..loop_boundary`) and the sampling rules the other
PyTorch runtimes share (`..lm_window_penalty`, `..lm_transformers.truncate`)
stay in the parent package. The folder is not named `vllm`, so no path on
which it lies can make it stand in for the engine's own package. Importing
this package imports nothing: vLLM's front-end process loads the processors
by module path, and they must stay light.
"""
