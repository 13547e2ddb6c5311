"""Stand-in for MLX (see worker/standins/README.md): `mlx.core`, `mlx.nn` and `mlx.utils` on NumPy."""
