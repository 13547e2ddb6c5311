"""The PyTorch back end: the audio worker and the product language model's PyTorch runtimes.

Here: the audio process (`worker`, with the DiT and the decoder), the
Transformers runtime (`lm_transformers`) and what every runtime of the
looped model shares (`loop_boundary`, `lm_window_penalty`). The
captured-graph runtime's engine is `nanovllm/` (its process
`lm_nanovllm`), and everything that runs inside a vLLM engine is
`vllm_runtime/`. Orvane 1.0's networks live with their family in
`backend/orv10`.
"""
