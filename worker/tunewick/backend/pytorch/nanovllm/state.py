"""The caches of one sequence, at fixed device addresses.

A captured decode step replays the kernels it recorded, so every tensor
they read or write must keep its address: these caches are allocated once
and only ever updated in place. The live sequence length that decode
attention reads lives in device memory and is advanced by the step
itself, so one captured graph serves every length.

Each attention visit owns one key/value slot and each delta-rule visit one
state slot: the core layers repeat their weights, not their caches.
"""

import torch


class StaticKVCache:
    """Keys and values [slots, max_seq, kv_heads, head_dim]; row t is position t."""

    def __init__(self, slots, max_seq, kv_heads, head_dim, dtype, device):
        self.slots = slots
        self.max_seq = max_seq
        self.kv_heads = kv_heads
        self.head_dim = head_dim
        shape = (max(slots, 1), max_seq, kv_heads, head_dim)
        self.k = torch.zeros(shape, dtype=dtype, device=device)
        self.v = torch.zeros(shape, dtype=dtype, device=device)
        # the length attention reads, the current token included
        self.ctx = torch.zeros(1, dtype=torch.int32, device=device)
        # where the current step writes
        self._slot = torch.zeros(1, dtype=torch.int64, device=device)

    def k_layer(self, slot):
        return self.k[slot]

    def v_layer(self, slot):
        return self.v[slot]

    def reset(self):
        self.ctx.zero_()

    def begin_prefill(self, length):
        if length > self.max_seq:
            raise ValueError(f"the prefix is {length} tokens, the KV cache holds {self.max_seq}")
        self.ctx.fill_(length)

    def begin_decode(self, count=1):
        """The device-side write position of this step; the length grows by `count` in place."""
        self._slot.copy_(self.ctx)
        self.ctx.add_(count)
        return self._slot

    def write_prefill(self, slot, keys, values):
        # keys, values [1, length, kv_heads, head_dim]
        length = keys.shape[1]
        self.k[slot, :length].copy_(keys[0])
        self.v[slot, :length].copy_(values[0])

    def write_decode(self, slot, index, keys, values):
        # keys, values [count, kv_heads, head_dim] at positions index, index + 1, ...
        rows = index if keys.shape[0] == 1 else index + torch.arange(keys.shape[0], device=index.device)
        self.k[slot].index_copy_(0, rows, keys)
        self.v[slot].index_copy_(0, rows, values)


class GDNStateCache:
    """Short-convolution and recurrent state of every delta-rule visit."""

    def __init__(self, slots, conv_dim, kernel, value_heads, key_dim, value_dim, dtype, device):
        self.slots = slots
        self.state_len = kernel - 1
        count = max(slots, 1)
        self.conv = torch.zeros(count, 1, conv_dim, kernel - 1, dtype=dtype, device=device)
        # float32: a 16-bit recurrence drifts over thousands of music tokens
        self.rec = torch.zeros(count, 1, value_heads, key_dim, value_dim, dtype=torch.float32, device=device)

    def conv_state(self, slot):
        return self.conv[slot]

    def rec_state(self, slot):
        return self.rec[slot]

    def reset(self):
        self.conv.zero_()
        self.rec.zero_()

    def snapshot(self):
        return self.conv.clone(), self.rec.clone()

    def restore(self, saved):
        conv, rec = saved
        self.conv.copy_(conv)
        self.rec.copy_(rec)
