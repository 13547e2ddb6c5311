"""The growing decode cache of the Transformers stand-in.

`DynamicCache` keeps, per layer index, what a causal model needs to go on
from where the last call stopped: the keys and values of an attention layer
(batch, key/value heads, positions, head width), appended by `update`, and
for a gated delta-rule layer its convolution inputs (the last kernel − 1
rows before the convolution, batch × rows × channels) and its recurrent
state (batch, heads, key width, value width) in float32.
"""


class DynamicCache:
    def __init__(self, config=None):
        self.key_cache = {}
        self.value_cache = {}
        self.conv_states = {}
        self.recurrent_states = {}

    def update(self, key_states, value_states, layer_idx, cache_kwargs=None):
        """The layer's keys and values with these new positions appended."""
        import torch

        if layer_idx in self.key_cache:
            key_states = torch.cat([self.key_cache[layer_idx], key_states], dim=-2)
            value_states = torch.cat([self.value_cache[layer_idx], value_states], dim=-2)
        self.key_cache[layer_idx] = key_states
        self.value_cache[layer_idx] = value_states
        return key_states, value_states

    def get_seq_length(self, layer_idx=None):
        """Positions already seen: of `layer_idx`, or of the first attention layer cached."""
        if layer_idx is None:
            layer_idx = min(self.key_cache, default=None)
        if layer_idx not in self.key_cache:
            return 0
        return self.key_cache[layer_idx].shape[-2]

    def linear_state(self, layer_idx):
        """(convolution inputs, recurrent state) of a delta-rule layer, or None before its first call."""
        if layer_idx not in self.recurrent_states:
            return None
        return self.conv_states[layer_idx], self.recurrent_states[layer_idx]

    def set_linear_state(self, layer_idx, conv_state, recurrent_state):
        self.conv_states[layer_idx] = conv_state
        self.recurrent_states[layer_idx] = recurrent_state
