"""Configuration of a Qwen3.5-style text model (stand-in).

Every key of the configuration object becomes an attribute; the ones the
layers read have defaults. `layer_types` names each layer "full_attention"
or "linear_attention"; without it every fourth layer (3, 7, ...) is a full
attention layer. The rotary settings may come in a `rope_parameters` object
(`rope_theta`, `partial_rotary_factor`, `mrope_section`), as newer
exports write them; keys given at the top level win. `dtype` (or the older
`torch_dtype`) names the type the model is meant to compute in.
"""

DEFAULTS = {
    "hidden_size": 64,
    "num_hidden_layers": 4,
    "num_attention_heads": 4,
    "num_key_value_heads": 2,
    "head_dim": None,
    "intermediate_size": 128,
    "hidden_act": "silu",
    "rms_norm_eps": 1e-6,
    "rope_theta": 10000.0,
    "partial_rotary_factor": 1.0,
    "rope_scaling": None,
    "linear_num_key_heads": 4,
    "linear_num_value_heads": 4,
    "linear_key_head_dim": 16,
    "linear_value_head_dim": 16,
    "linear_conv_kernel_dim": 4,
    "layer_types": None,
    "vocab_size": 0,
    "max_position_embeddings": 32768,
    "_attn_implementation": "sdpa",
}


class Qwen3_5TextConfig:
    model_type = "qwen3_5_text"

    def __init__(self, **values):
        merged = dict(DEFAULTS)
        rope = values.get("rope_parameters")
        if isinstance(rope, dict):
            for key in ("rope_theta", "partial_rotary_factor"):
                if key in rope:
                    merged[key] = rope[key]
            if rope.get("mrope_section"):
                merged["rope_scaling"] = {"mrope_section": list(rope["mrope_section"])}
        merged.update(values)
        if "torch_dtype" in merged and "dtype" not in merged:
            merged["dtype"] = merged["torch_dtype"]
        for name, value in merged.items():
            setattr(self, name, value)
        if self.head_dim is None:
            self.head_dim = self.hidden_size // self.num_attention_heads
        if self.layer_types is None:
            self.layer_types = ["full_attention" if (index + 1) % 4 == 0 else "linear_attention"
                                for index in range(self.num_hidden_layers)]
        if len(self.layer_types) != self.num_hidden_layers:
            raise ValueError("layer_types must name every layer")

    def to_dict(self):
        return dict(vars(self))
