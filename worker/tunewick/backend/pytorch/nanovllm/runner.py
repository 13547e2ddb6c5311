"""One sequence through the looped language model, one captured decode step per token.

`NanoVLLMRunner` loads the model, packs its projections, owns the caches at
fixed device addresses, prefills a stage's prefix eagerly, captures one
decode step of the backbone as a device graph after the first real prefill
and replays it once per token. The head stays outside the graph: a stage
may restrict it to the rows it can emit, so its row count changes.

For speculative rounds it also runs a block of tokens (`extend`), and takes
a rejected tail back (`verify`, then `commit`): the recurrent state cannot
be edited, so it is restored and the accepted tokens run again.

Graph replay is only valid while every tensor the captured kernels touch
keeps its address: inputs, caches, lengths and outputs are owned here and
never reallocated, and the sequence length is advanced on the device.

Without a GPU the same steps run on the CPU with the library fallbacks of
every kernel. A decode step is then a chain of small operations bound by
their number, not their arithmetic, so the CPU path cuts their count: the
projections that read one activation are merged, the arithmetic runs in
float32 on the checkpoint's weight values (rounded to the named dtype
first, then widened once at load), because 16-bit operations on the CPU are
slower and each would need a conversion per token, and a token runs through
one compiled step per visit (`cpu_step`) in place of the graph a GPU
replays; eager decoding runs the same steps as Python. Float32 holds the
weights at twice their 16-bit size. The process sets its thread counts
before the model loads (`backend.threads`).

Threading: single-threaded; the caller's thread runs every operation. A
capture uses a private stream with full-device synchronisation around it.
"""

import torch

from ....host.logging_setup import logger as log
from . import cpu_step
from .attention import decode_mode, probe_flash
from .linear import as_rows, row_product
from .model import DEFAULT_CONTEXT, load_looped
from .quant import DEFAULT_BITS, combine_all, quantize, requested_bits
from .state import GDNStateCache, StaticKVCache
from .support import on_gpu, truthy_env

DTYPES = {"bfloat16": torch.bfloat16, "float16": torch.float16}
EAGER_ENV = "TUNEWICK_NANOVLLM_EAGER"
# positions a prefix must leave free (capture warm-ups and the first steps)
RESERVED_POSITIONS = 8


def default_device():
    return torch.device("cuda") if torch.cuda.is_available() else torch.device("cpu")


def _first_line(error):
    text = str(error)
    return text.splitlines()[0] if text else ""


def _runs(rows):
    """Consecutive runs [(first, last), ...] of a sorted id list."""
    runs = []
    for token in rows:
        if runs and token == runs[-1][1] + 1:
            runs[-1][1] = token
        else:
            runs.append([token, token])
    return runs


class NanoVLLMRunner:
    def __init__(self, checkpoint, device=None, dtype="bfloat16", context=DEFAULT_CONTEXT, eager=None):
        if dtype not in DTYPES:
            raise ValueError(f"the captured-graph runtime runs bfloat16 or float16, not {dtype}")
        self.dtype = DTYPES[dtype]
        self.device = torch.device(device) if device else default_device()
        self.context = int(context)
        self.flash = probe_flash(self.device, self.dtype)
        self.model, self.config, self.depth = load_looped(checkpoint, self.device, self.dtype, self.context,
                                                          flash=self.flash)
        self._choose_width()
        # the type the layers compute in and the caches hold
        self.compute_dtype = self.dtype
        self._product = torch.nn.functional.linear
        if self.device.type == "cpu":
            combine_all(self.model)
            as_rows(self.model.to(torch.float32))
            self.compute_dtype = torch.float32
            self._product = row_product
        self._size_caches()
        self.position = 0
        self._graph = None
        self._hidden = None
        self._before_verify = None
        self._inputs = torch.zeros(1, 1, dtype=torch.int64, device=self.device)
        self._positions = torch.zeros(1, 1, dtype=torch.int64, device=self.device)
        self.vocabulary = None
        self._head = self.model.embed.weight
        self.disabled = bool(eager) if eager is not None else truthy_env(EAGER_ENV)
        if self.device.type == "cpu":
            # no device graph to capture here: compiled one-token steps take its place
            self.model.steps = cpu_step.build(self.model, self.kv, self.gdn, compile_steps=not self.disabled)
        self.decode_backend = decode_mode()
        self.weight_precision = self._precision()
        from .gdn import kernel_names

        steps = self.model.steps
        log.debug("nanovllm: {} KV visits, {} delta-rule visits, kernels {}, prefill {}, decode {}{}",
                  self.model.kv_count, self.model.gdn_count, kernel_names(),
                  "aotriton" if self.flash is not None else "torch", self.decode_backend,
                  "" if steps is None else f", CPU steps {'compiled' if steps.compiled else 'as Python'}")

    # construction

    def _choose_width(self):
        asked = requested_bits()
        packed = self.model.packed_layers
        if packed:
            stored = self.model.packed_bits
            if asked is not None and asked != stored:
                raise ValueError(f"the checkpoint holds INT{stored} packed weights; --bits {asked} does not apply "
                                 "to it")
            self.bits, self.quantized = stored, packed
            return
        self.bits = asked if asked is not None else DEFAULT_BITS
        self.quantized = quantize(self.model, self.bits)

    def _size_caches(self):
        blocks = self.model.blocks
        attention = next(block.self_attn for block in blocks if block.block_type == "full_attention")
        delta = next(block.linear_attn for block in blocks if block.block_type == "linear_attention")
        self.kv = StaticKVCache(self.model.kv_count, self.context, attention.kv_heads, attention.head_dim,
                                self.compute_dtype, self.device)
        self.gdn = GDNStateCache(self.model.gdn_count, delta.conv_dim, delta.conv_kernel_size, delta.num_v_heads,
                                 delta.head_k_dim, delta.head_v_dim, self.compute_dtype, self.device)
        self.model.attach(self.kv, self.gdn)

    def _precision(self):
        if self.model.packed_activations == "int8":
            return f"W8A8 ({self.quantized} layers)"
        if self.quantized:
            return f"INT{self.bits} ({self.quantized} layers)"
        return "BF16" if self.dtype == torch.bfloat16 else "F16"

    # the head

    def set_vocabulary(self, rows):
        """Score only these sorted ids (None: the whole table); the ids as a device tensor, or None."""
        table = self.model.embed.weight
        if rows is None or len(rows) >= table.shape[0]:
            self.vocabulary = None
            self._head = table
            return None
        rows = [int(token) for token in rows]
        # slices of the tied table, never a gather by index
        pieces = [table[first:last + 1] for first, last in _runs(rows)]
        self._head = pieces[0] if len(pieces) == 1 else torch.cat(pieces)
        self.vocabulary = torch.tensor(rows, dtype=torch.int64, device=self.device)
        return self.vocabulary

    def logits(self, hidden):
        """Scores of hidden rows [..., width] against the current head, in the layer dtype."""
        return self._product(hidden, self._head)

    # the sequence

    def reset(self):
        self.kv.reset()
        self.gdn.reset()
        self.position = 0

    @torch.no_grad()
    def prefill(self, tokens, taps=None):
        """Run the whole prefix from empty caches; the logits of its last position."""
        tokens = list(tokens)
        if not tokens:
            raise ValueError("the language model needs a non-empty prompt")
        if len(tokens) > self.context:
            raise ValueError(f"the prefix is {len(tokens)} tokens, the KV cache holds {self.context}")
        if len(tokens) > self.context - RESERVED_POSITIONS:
            raise ValueError(f"the prefix is {len(tokens)} tokens, the context is {self.context}")
        self.reset()
        ids = torch.tensor([tokens], dtype=torch.int64, device=self.device)
        positions = torch.arange(len(tokens), device=self.device)[None, :]
        hidden = self.model(ids, positions, decode=False, taps=taps)
        self.position = len(tokens)
        return self.logits(hidden[0, -1])

    @torch.no_grad()
    def decode(self, token):
        """Run one token; the logits of the next position. The caller keeps `position` below the context."""
        self._inputs.fill_(int(token))
        self._positions.fill_(self.position)
        self.position += 1
        if self._graph is not None:
            self._graph.replay()
            hidden = self._hidden
        else:
            hidden = self.model(self._inputs, self._positions, decode=True)
        return self.logits(hidden[0, -1])

    @torch.no_grad()
    def extend(self, tokens, taps=None):
        """Run a block of tokens after the caches; the logits of every block position [n, rows]."""
        tokens = list(tokens)
        if not tokens:
            raise ValueError("a verification block needs at least one token")
        if self.position + len(tokens) > self.context:
            raise ValueError(f"the block would reach {self.position + len(tokens)} tokens, the context is "
                             f"{self.context}")
        if len(tokens) == 1 and taps is None and self._graph is not None:
            return self.decode(tokens[0])[None, :]
        ids = torch.tensor([tokens], dtype=torch.int64, device=self.device)
        positions = torch.arange(self.position, self.position + len(tokens), device=self.device)[None, :]
        hidden = self.model(ids, positions, decode=True, taps=taps)
        self.position += len(tokens)
        return self.logits(hidden[0])

    def verify(self, tokens, taps=None):
        """`extend`, remembering where the block started so that `commit` can take its tail back."""
        self._before_verify = (self.gdn.snapshot(), self.position)
        try:
            return self.extend(tokens, taps)
        except BaseException:
            self._before_verify = None
            raise

    @torch.no_grad()
    def commit(self, accepted, tokens):
        """Keep the first `accepted` tokens of the verified block."""
        if self._before_verify is None:
            raise ValueError("commit needs a verify call before it")
        saved, start = self._before_verify
        self._before_verify = None
        tokens = list(tokens)
        if accepted >= len(tokens):
            return
        # rejected keys stay beyond ctx and are overwritten later; the recurrence is rebuilt
        self.gdn.restore(saved)
        self.kv.ctx.fill_(start)
        self.position = start
        if accepted:
            self.extend(tokens[:accepted])

    # the graph

    @property
    def _gpu(self):
        return on_gpu(self.device)

    def _synchronize(self):
        if self._gpu:
            torch.cuda.synchronize(self.device)

    def _side_stream(self):
        stream = torch.cuda.Stream(device=self.device)
        stream.wait_stream(torch.cuda.current_stream(self.device))
        return torch.cuda.stream(stream)

    def _record(self):
        graph = torch.cuda.CUDAGraph()
        with torch.cuda.graph(graph, stream=torch.cuda.current_stream(self.device)):
            hidden = self.model(self._inputs, self._positions, decode=True)
        return graph, hidden

    @torch.no_grad()
    def capture(self, warmups=2):
        """Capture one decode step of the backbone; whether a graph is held."""
        if self._graph is not None:
            return True
        if self.disabled or not self._gpu:
            return False
        if self.position + warmups + 2 > self.context:
            log.debug("nanovllm: not capturing, the song is {} tokens into a {} token context", self.position,
                      self.context)
            return False
        saved = self.gdn.snapshot()
        length = self.kv.ctx.clone()
        # the copies must be complete before the side stream starts, or the restore
        # would put back the warm-ups' state and every later token would sit one place off
        self._synchronize()
        try:
            with self._side_stream():
                for step in range(warmups):
                    self._inputs.fill_(0)
                    self._positions.fill_(self.position + step)
                    self.model(self._inputs, self._positions, decode=True)
                self._synchronize()
                graph, hidden = self._record()
                self._synchronize()
            self._graph, self._hidden = graph, hidden
            log.debug("nanovllm: captured the decode graph at position {}", self.position)
            return True
        except Exception as error:
            log.warning("nanovllm: the decode graph could not be captured ({}: {}); decoding eagerly",
                        type(error).__name__, _first_line(error))
            self.disabled = True
            return False
        finally:
            # the warm-ups' key/value rows lie at or beyond ctx and are overwritten before any read
            self.gdn.restore(saved)
            self.kv.ctx.copy_(length)
            self._synchronize()

    def release(self):
        self._graph = None
        self._hidden = None
        self._head = None
        self.vocabulary = None
        self.model = None
        self.kv = None
        self.gdn = None
        if self._gpu:
            torch.cuda.empty_cache()

