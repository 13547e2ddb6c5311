"""A configured LoRA adapter of the language model, as a GGUF adapter for `tunewick-lm`.

The program applies the adapter beside the unchanged base model, so the
GGUF model is never rewritten. `start` translates the configured adapter
(`tunewick.lora.read`) into a temporary `adapter.gguf` and starts the
program with it; `translate` maps the base model's weight names onto the
converted model's tensors.

The converted model unrolls the loop: after the first 16 layers it holds
two extra visits of eight layers each, so layer n >= 16 is block n + 16.
Some converters join two projections that share an input into one tensor;
a pair for one of them fills only its own rows of the joined tensor.

The `gguf` package is optional: it is needed only when an adapter is set.
"""

import shutil
import tempfile
from pathlib import Path

from ... import lora
from ...host.logging_setup import get_logger

log = get_logger("lm/cpp")

ADAPTER_FILE = "adapter.gguf"
LOADED = "lora-loaded"
UNROLLED_FROM = 16
UNROLLED_EXTRA = 16

# projection of the base model -> tensor of the GGUF model
NAMES = {
    "mlp.up_proj": "ffn_up",
    "mlp.down_proj": "ffn_down",
    "mlp.gate_proj": "ffn_gate",
    "self_attn.q_proj": "attn_q",
    "self_attn.k_proj": "attn_k",
    "self_attn.v_proj": "attn_v",
    "self_attn.o_proj": "attn_output",
    "linear_attn.in_proj_qkv": "attn_qkv",
    "linear_attn.in_proj_z": "attn_gate",
    "linear_attn.in_proj_a": "ssm_alpha",
    "linear_attn.in_proj_b": "ssm_beta",
    "linear_attn.out_proj": "ssm_out",
}

# GGUF tensor -> (joined tensor, first row, rows of the joined tensor, rows of the part)
FUSED = {
    "attn_qkv": ("attn_qkv_gate", 0, 8192, 6144),
    "attn_gate": ("attn_qkv_gate", 6144, 8192, 2048),
    "ssm_beta": ("ssm_beta_alpha", 0, 32, 16),
    "ssm_alpha": ("ssm_beta_alpha", 16, 32, 16),
}

NO_GGUF = "Brevix C++ LoRA needs the gguf Python package used by convert_lm"
OLD_PROGRAM = "Update tunewick-lm to use a Brevix LoRA"


def _block(layer):
    return layer if layer < UNROLLED_FROM else layer + UNROLLED_EXTRA


def _place(name, pair, shapes):
    """(target tensor, its rows, the pair's first row) for one adapted weight."""
    parts = name.split(".")
    if len(parts) != 5 or parts[0] != "layers" or not parts[1].isdigit() or parts[4] != "weight":
        raise ValueError(f"Unsupported Brevix LM LoRA layer {name}")
    tensor = NAMES.get(f"{parts[2]}.{parts[3]}")
    if tensor is None:
        raise ValueError(f"Unsupported Brevix LM LoRA layer {name}")
    index = _block(int(parts[1]))
    target = f"blk.{index}.{tensor}.weight"
    if target in shapes:
        pair.check(target, shapes[target])
        return target, shapes[target][0], 0
    if tensor not in FUSED:
        raise ValueError(f"GGUF has no LoRA target {target}")
    joined, first_row, joined_rows, part_rows = FUSED[tensor]
    target = f"blk.{index}.{joined}.weight"
    shape = shapes.get(target)
    if shape is None or shape[0] != joined_rows:
        raise ValueError(f"Incompatible GGUF target {target}")
    pair.check(target, (part_rows, shape[1]))
    return target, joined_rows, first_row


def translate(pairs, shapes):
    """[(GGUF tensor, A, B)] of float32 matrices: A stacks the pairs' ranks, B holds each pair's rows.

    `pairs` maps base weight names to `lora.Pair`s of NumPy arrays; `shapes`
    maps the GGUF model's tensor names to (rows, columns).
    """
    import numpy as np

    targets = {}
    for name, pair in pairs.items():
        target, rows, first_row = _place(name, pair, shapes)
        targets.setdefault(target, (rows, []))[1].append((pair, first_row))
    translated = []
    for target, (rows, placed) in targets.items():
        a = np.concatenate([np.asarray(pair.a, dtype=np.float32) for pair, _ in placed], axis=0)
        b = np.zeros((rows, a.shape[0]), dtype=np.float32)
        column = 0
        for pair, first_row in placed:
            part = np.asarray(pair.b, dtype=np.float32) * np.float32(pair.factor)
            rank = part.shape[1]
            # the rows of another part of a joined tensor stay zero in this pair's columns
            b[first_row:first_row + part.shape[0], column:column + rank] = part
            column += rank
        translated.append((target, a, b))
    return translated


def _shapes(gguf, model):
    """Tensor name -> (rows, columns): GGUF lists a tensor's dimensions innermost first."""
    reader = gguf.GGUFReader(str(model))
    return {tensor.name: tuple(int(size) for size in reversed(list(tensor.shape))) for tensor in reader.tensors}


def _write_adapter(gguf, path, targets):
    writer = gguf.GGUFWriter(str(path), "qwen35")
    writer.add_string("general.type", "adapter")
    writer.add_string("adapter.type", "lora")
    # the strength is already folded into B
    writer.add_float32("adapter.lora.alpha", 0.0)
    for target, a, b in targets:
        writer.add_tensor(f"{target}.lora_a", a)
        writer.add_tensor(f"{target}.lora_b", b)
    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()


def start(program_class, command, model):
    """The started program, given the configured adapter when there is one."""
    pairs = lora.read("brevix", "np")
    if not pairs:
        return program_class(command)
    try:
        import gguf
    except ImportError:
        raise ValueError(NO_GGUF) from None
    targets = translate(pairs, _shapes(gguf, model))
    folder = Path(tempfile.mkdtemp(prefix="tunewick-lora-"))
    try:
        path = folder / ADAPTER_FILE
        _write_adapter(gguf, path, targets)
        log.info("LoRA adapter: {} tensors translated for {}", len(targets), model)
        program = program_class(list(command) + ["--lora", str(path)])
    finally:
        # the program reads the adapter before its ready line
        shutil.rmtree(folder, ignore_errors=True)
    if LOADED not in program.ready[1:]:
        program.close()
        raise ValueError(OLD_PROGRAM)
    program.ready = program.ready[:1] + [word for word in program.ready[1:] if word != LOADED]
    return program
