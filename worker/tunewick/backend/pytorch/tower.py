"""`Tower`: a stack of Qwen3.5 decoder layers with a final RMS norm.

The DiT's backbone is a bidirectional tower: full-attention layers see the
whole sequence and every odd-index gated delta-rule (GDN) layer scans the
sequence backwards, so the scans alternate direction. The two text encoders
are causal towers whose GDN layers all scan forwards.

The backbone's layers 18 to 23 carry the refiner: 16 learned key rows and
value rows and a scale. On those layers the audio rows' queries (computed
again from the normalised input, without a second mixer pass) also attend
to the learned rows, and the scaled result is added to the mixer output of
the audio rows only. The refiner is what makes the released DiT sound
right, so a backbone without it is refused.
"""

import torch
from torch import nn
from transformers.models.qwen3_5 import Qwen3_5DecoderLayer, Qwen3_5RMSNorm, Qwen3_5RotaryEmbedding, Qwen3_5TextConfig

from ...dit_refiner import MISSING_REFINER
from . import attention, weights

REFINER_LAYERS = range(18, 24)
REFINER_DEPTH = 24
REFINER_ROWS = 16
REFINER_BUFFERS = ("refiner_key", "refiner_value", "refiner_scale")
ONLY_ON_REFINER_LAYERS = "Expected refiner buffers only on DiT layers 18 through 23"
NEEDS_AUDIO_START = "Refiner DiT layers require the native audio start position"


def compute_dtype(device):
    """32-bit float on the CPU, bfloat16 on a GPU."""
    return torch.float32 if torch.device(device).type == "cpu" else torch.bfloat16


def _query_width(layer):
    mixer = layer.mixer
    if layer.layer_type == "full_attention":
        return mixer.num_heads * mixer.head_dim, mixer.num_heads
    return mixer.key_dim, mixer.num_k_heads


def _refiner_state(state, layers, bidirectional):
    """The refiner buffers by layer index, taken out of `state`, all checked."""
    found = {}
    for name in [name for name in state if name.rsplit(".", 1)[-1] in REFINER_BUFFERS]:
        parts = name.split(".")
        if len(parts) != 3 or parts[0] != "layers" or not parts[1].isdigit():
            raise ValueError(ONLY_ON_REFINER_LAYERS)
        found.setdefault(int(parts[1]), {})[parts[2]] = state.pop(name)
    if not found:
        if bidirectional:
            raise ValueError(MISSING_REFINER)
        return {}
    if not bidirectional or len(layers) != REFINER_DEPTH or set(found) - set(REFINER_LAYERS):
        raise ValueError(ONLY_ON_REFINER_LAYERS)
    for index in REFINER_LAYERS:
        buffers = found.get(index, {})
        width, heads = _query_width(layers[index])
        hidden = layers[index].input_layernorm.weight.shape[0]
        for name in REFINER_BUFFERS:
            tensor = buffers.get(name)
            if name == "refiner_scale":
                good = tensor is not None and tensor.dtype == torch.float32 and tensor.dim() == 0
            else:
                # one row per learned entry, as wide as the layer's queries and its output
                good = (tensor is not None and tensor.dtype == torch.bfloat16
                        and tuple(tensor.shape) == (REFINER_ROWS, width) and width == hidden and width % heads == 0)
            if not good or not bool(torch.isfinite(tensor.float()).all()):
                raise ValueError(f"Invalid refiner buffer layers.{index}.{name}")
    return found


class Tower(nn.Module):
    """Decoder layers from a configuration, their state (keys "layers.N...."), the final norm's weight.

    The weights take the device's compute type, or `dtype` (a tower kept in
    host memory for a GPU gets the GPU's type).
    """

    def __init__(self, config, state, norm_weight, device, bidirectional, dtype=None):
        super().__init__()
        self.config = Qwen3_5TextConfig(**config)
        self.device = torch.device(device)
        self.bidirectional = bool(bidirectional)
        self.attention = attention.implementation(self.device)
        self.config._attn_implementation = self.attention
        with weights.building():
            layers = nn.ModuleList(Qwen3_5DecoderLayer(self.config, index)
                                   for index in range(self.config.num_hidden_layers))
        state = dict(state)
        refiner = _refiner_state(state, layers, self.bidirectional)
        prefix = "layers."
        self.layers = weights.assign(layers, {name[len(prefix):]: tensor for name, tensor in state.items()
                                              if name.startswith(prefix)}, "DiT tower")
        if any(not name.startswith(prefix) for name in state):
            raise ValueError(f"The DiT tower weights do not match the network: unexpected "
                             f"{sorted(name for name in state if not name.startswith(prefix))[:4]}")
        self.norm = Qwen3_5RMSNorm(self.config.hidden_size, self.config.rms_norm_eps)
        self.norm.weight = nn.Parameter(norm_weight, requires_grad=False)
        self.rotary = Qwen3_5RotaryEmbedding(self.config)
        dtype = dtype or compute_dtype(self.device)
        self.layers.to(device=self.device, dtype=dtype)
        self.norm.to(device=self.device, dtype=dtype)
        # the rotary angles stay in 32-bit float
        self.rotary.to(self.device)
        # the learned rows keep their stored type; they are cast where they are used
        for index, buffers in refiner.items():
            for name, tensor in buffers.items():
                self.layers[index].register_buffer(name, tensor.to(self.device))
        self.refined = frozenset(refiner)
        self.eval()
        self.requires_grad_(False)

    def _scans_backwards(self, index, layer):
        return self.bidirectional and layer.layer_type == "linear_attention" and index % 2 == 1

    def forward(self, hidden, positions=None, audio_start=None, reverse=None):
        """Hidden states (1, sequence, width) through every layer and the final norm."""
        length = hidden.shape[1]
        if self.refined and audio_start is None:
            raise ValueError(NEEDS_AUDIO_START)
        if positions is None:
            positions = torch.arange(length, device=hidden.device)
        if reverse is None:
            reverse = torch.arange(length - 1, -1, -1, device=hidden.device)
        rotary = self.rotary(hidden, positions.view(1, -1))
        causal = not self.bidirectional
        for index, layer in enumerate(self.layers):
            backwards = self._scans_backwards(index, layer)
            if index in self.refined:
                hidden = self._refined(layer, hidden, rotary, backwards, audio_start, reverse)
            elif backwards:
                hidden = layer(hidden.index_select(1, reverse), rotary, causal).index_select(1, reverse)
            else:
                hidden = layer(hidden, rotary, causal)
        return self.norm(hidden)

    def _refined(self, layer, hidden, rotary, backwards, audio_start, reverse):
        normed = layer.input_layernorm(hidden)
        mixer = layer.mixer
        if layer.layer_type == "full_attention":
            mixed = mixer(normed, rotary, not self.bidirectional)
            queries = mixer.queries(normed, rotary)
            heads = mixer.num_heads
        else:
            source = normed.index_select(1, reverse) if backwards else normed
            mixed = mixer(source, None, True)
            queries = mixer.queries(source)
            if backwards:
                mixed, queries = mixed.index_select(1, reverse), queries.index_select(1, reverse)
            heads = mixer.num_k_heads
            queries = queries.view(queries.shape[0], queries.shape[1], heads, -1).transpose(1, 2)
        audio = queries[:, :, audio_start:]
        rows = REFINER_ROWS
        keys = layer.refiner_key.to(audio.dtype).view(rows, heads, -1).transpose(0, 1).unsqueeze(0)
        values = layer.refiner_value.to(audio.dtype).view(rows, heads, -1).transpose(0, 1).unsqueeze(0)
        refined = attention.attend(audio, keys, values, False, self.attention)
        refined = refined.transpose(1, 2).reshape(audio.shape[0], audio.shape[2], -1)
        scale = layer.refiner_scale.to(mixed.dtype)
        mixed = torch.cat([mixed[:, :audio_start], mixed[:, audio_start:] + scale * refined.to(mixed.dtype)], dim=1)
        hidden = hidden + mixed
        return hidden + layer.mlp(layer.post_attention_layernorm(hidden))
