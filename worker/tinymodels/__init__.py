"""Tiny model folders with seeded random weights, in the layout the worker loads.

Run as `/usr/bin/python3 -m tinymodels --models DIR [--seed N]` with
`worker/` and `worker/standins` on PYTHONPATH. It is a program of the
project, not part of the worker package: it writes configurations of the
real networks at a tiny width, so that tests and the offline demo go
through the real loading code without downloaded weights.

One module per model kind. Every module of this package that defines

    generate(models: pathlib.Path, seed: int) -> list[pathlib.Path]

is a generator: `__main__` calls each of them in module-name order with the
models folder and the seed, and prints the folders they wrote. A generator
writes its folders through `replace_folder(models, name)` (a new folder
appears whole, replacing an older one) and makes its weights from
`generator(seed, name)` so that the same seed gives the same bytes. The
tokenizer files are written with `tinymodels.tokenizer.write_tokenizer`.

- `audio`: `dit/` (config.json, tokenizer/, weights.safetensors) and
  `decoder/` (config.json, weights.safetensors).
- `lm`: `lm/`, `lm-int8/`, `lm-int4/` (the looped language model, taught its
  formats by a short training cached by its inputs) and `drafter/`.
- `orv15`: `orv15/` (the Orvane 1.5 release: both language-model sizes,
  taught by `orv15_lm`, the text encoder, both VAEs and the four DiT
  releases) and `catalogue/` (the component catalogue and the DiT release
  table of those files, for `TUNEWICK_CATALOGUE_DIR`).
- `audiocpp`: `audiocpp-gguf/tiny.gguf` (the stand-in audio.cpp server's
  model, metadata that names the decoder folder).
- `orv10`: `orv10/` (the Orvane 1.0 release: text encoder, DiT with its
  lyric encoder, autoencoder and vocoder) and a refreshed `catalogue/`.
- `yue2`: `yue2/` (the YuE2 release: the pipeline wheel, its song model
  taught the prompt layout, the flow and `vae/`) and a refreshed `catalogue/`.
- `native`: `gguf/` (the native back end's converted files, metadata that
  names the folders above for the stand-in native programs).
"""

import contextlib
import hashlib
import os
import shutil
import tempfile
from pathlib import Path


def generator(seed, name):
    """A torch random generator for one model of one seed."""
    import torch

    digest = hashlib.sha256(f"{seed}:{name}".encode()).digest()
    return torch.Generator().manual_seed(int.from_bytes(digest[:8], "little") & 0x7FFF_FFFF_FFFF_FFFF)


def seeded_state(module, seed, name, scale=0.02):
    """Weights for a module made from the seed alone: matrices, kernels and tables scaled normals, other
    vectors normals too unless named as a norm's weight (one) or a bias (zero); the module's own
    initial values, drawn from the global generator, are never kept."""
    import torch

    draw = generator(seed, name)
    state = {}
    for key, value in module.state_dict().items():
        if value.dim() > 1 or not (key.endswith(".weight") or key.endswith(".bias")):
            state[key] = (scale * torch.randn(value.shape, generator=draw)).contiguous()
        elif key.endswith(".bias"):
            state[key] = torch.zeros_like(value)
        else:
            state[key] = torch.ones_like(value)
    return state


@contextlib.contextmanager
def training_threads(count):
    """Runs a training on `count` framework threads and as many BLAS threads, then puts both back.

    Left to its defaults, the BLAS pool takes every processor beside the
    framework's threads and the two spin against each other: a step of the
    language model's training took three times as long.
    """
    import torch

    from tunewick.backend.threads import blas_thread_count, blas_threads

    framework, blas = torch.get_num_threads(), blas_thread_count()
    torch.set_num_threads(count)
    if "OPENBLAS_NUM_THREADS" not in os.environ:
        blas_threads(count)
    try:
        yield
    finally:
        torch.set_num_threads(framework)
        if blas is not None and "OPENBLAS_NUM_THREADS" not in os.environ:
            blas_threads(blas)


@contextlib.contextmanager
def replace_folder(models, name):
    """A fresh folder to write into; it replaces `<models>/<name>` when the block ends without an error."""
    models = Path(models)
    models.mkdir(parents=True, exist_ok=True)
    scratch = Path(tempfile.mkdtemp(prefix=f".{name}.", dir=models))
    umask = os.umask(0)
    os.umask(umask)
    # an ordinary folder, not the private one a temporary folder starts as
    os.chmod(scratch, 0o777 & ~umask)
    try:
        yield scratch
        target = models / name
        if target.exists():
            old = Path(tempfile.mkdtemp(prefix=f".{name}.old.", dir=models))
            target.rename(old / name)
            scratch.rename(target)
            shutil.rmtree(old)
        else:
            scratch.rename(target)
    except BaseException:
        shutil.rmtree(scratch, ignore_errors=True)
        raise
