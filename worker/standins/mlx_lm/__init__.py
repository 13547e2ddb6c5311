"""Stand-in for mlx-lm (see worker/standins/README.md): the Qwen3.5 layers, the gated delta rule and caches."""
