"""A music drafter for vLLM: the RIduve draft model without its copies of the text rows.

Run as `python -m tunewick.backend.pytorch.vllm_runtime.lm_reduce_drafter SOURCE TARGET
[--out FOLDER]`. The released drafter carries the language model's whole
token table twice (its input embedding and its output head). The reduced
drafter has no input embedding (vLLM then embeds with the target's own) and
keeps only the rows from the text limit (the id of "<|endoftext|>") up of
its output head and of its Markov bias: it proposes control and music
tokens only, so the plan and score stages run at plain decoding speed and
the music stage keeps the speed-up. "d2t" maps a draft id to its token id
(id + d2t[id]), as vLLM reads it.

`reduce_drafter(source, target, out)` writes the two files into `out`.
`prepare(source, target)` keeps one verified copy in
"<target>/.tunewick/drafter": a marker lists the digests of the inputs and
of the written files, and is published last, so a run stopped anywhere
leaves a cache the next run rebuilds, and a run over unchanged inputs
reuses the cache without reducing again.
"""

import argparse
import hashlib
import json
import os
import shutil
import sys
import tempfile
from pathlib import Path

TEXT_END = "<|endoftext|>"
TABLE = "model.language_model.embed_tokens.weight"
EMBEDDING = "embed_tokens.weight"
HEAD = "lm_head.weight"
MARKOV = "markov_head.markov_w2.weight"
WEIGHTS = "model.safetensors"
CONFIG = "config.json"
MARKER = "prepared-v1.json"
CACHE = Path(".tunewick") / "drafter"
DRAFTER_INPUTS = (WEIGHTS, CONFIG)
TARGET_INPUTS = (WEIGHTS, CONFIG, "tokenizer.json", "tokenizer_config.json")
SEPARATE = "Choose an output directory separate from the source checkpoints"


def cache_folder(target):
    """Where `prepare` keeps the reduced drafter of a language-model folder."""
    return Path(target) / CACHE


# reducing


def text_limit(target):
    """The id of "<|endoftext|>" in the target's tokenizer, read from its own files only."""
    from transformers import AutoTokenizer

    tokenizer = AutoTokenizer.from_pretrained(str(target), local_files_only=True)
    return tokenizer.convert_tokens_to_ids(TEXT_END)


def _target_table(target):
    """The target's token table, from whichever of its top-level weight files holds it."""
    from safetensors import safe_open

    for shard in sorted(Path(target).glob("*.safetensors")):
        with safe_open(str(shard), framework="pt") as handle:
            if TABLE in handle.keys():
                return handle.get_tensor(TABLE)
    raise ValueError(f"the target has no {TABLE}")


def _same(tensor, table):
    import torch

    return tensor.dtype == table.dtype and tensor.shape == table.shape and bool(torch.equal(tensor, table))


def reduced_tensors(tensors, table, limit):
    """The reduced drafter's tensors from the source's, checked against the target's table."""
    import torch

    vocabulary = table.shape[0]
    if EMBEDDING not in tensors:
        raise ValueError("Expected a full RIduve drafter with its input embedding")
    for name in (HEAD, MARKOV):
        if name not in tensors:
            raise ValueError(f"the drafter has no {name}")
    for name in (EMBEDDING, HEAD):
        if not _same(tensors[name], table):
            raise ValueError(f"{name} differs from the target's embedding; this drafter cannot be reduced")
    rows = tensors[MARKOV].shape[0]
    if rows != vocabulary:
        raise ValueError(f"{MARKOV} has {rows} rows, expected {vocabulary}")
    reduced = {}
    for name, tensor in tensors.items():
        if name == EMBEDDING:
            continue
        # a copy of the kept rows, so the written file does not hold on to the whole table
        reduced[name] = tensor[limit:].clone() if name in (HEAD, MARKOV) else tensor
    reduced["d2t"] = torch.full((vocabulary - limit,), limit, dtype=torch.int64)
    return reduced


def _separate(out, *inputs):
    resolved = Path(out).resolve()
    if any(resolved == Path(folder).resolve() for folder in inputs):
        raise ValueError(SEPARATE)


def reduce_drafter(source, target, out):
    """Write the reduced drafter of `source` for the language model `target` into `out`; its summary."""
    from safetensors.torch import load_file, save_file

    source, target, out = Path(source), Path(target), Path(out)
    _separate(out, source, target)
    limit = text_limit(target)
    table = _target_table(target)
    vocabulary = table.shape[0]
    if not 0 < limit < vocabulary:
        raise ValueError(f"text limit {limit} outside the vocabulary of {vocabulary}")
    tensors = reduced_tensors(load_file(str(source / WEIGHTS)), table, limit)
    with open(source / CONFIG, encoding="utf-8") as handle:
        config = json.load(handle)
    config["draft_vocab_size"] = vocabulary - limit
    out.mkdir(parents=True, exist_ok=True)
    save_file(tensors, str(out / WEIGHTS), metadata={"format": "pt"})
    with open(out / CONFIG, "w", encoding="utf-8", newline="\n") as handle:
        handle.write(json.dumps(config, indent=2) + "\n")
    return {"text_limit": limit, "vocabulary": vocabulary, "draft_vocab_size": vocabulary - limit,
            "source_bytes": (source / WEIGHTS).stat().st_size, "bytes": (out / WEIGHTS).stat().st_size}


# the verified cache


def file_digest(path):
    """The lower-case hexadecimal SHA-256 of a file."""
    with open(path, "rb") as handle:
        return hashlib.file_digest(handle, "sha256").hexdigest()


def input_digests(source, target):
    """"<role>/<file>" → digest of every file the reduced drafter is made from.

    Keyed by role rather than by folder name: a drafter and a language model
    unpacked into folders of the same name would otherwise share keys, the
    target's entries would hide the drafter's, and a changed drafter would
    reuse the stale copy.
    """
    digests = {}
    for role, folder, names in (("drafter", Path(source), DRAFTER_INPUTS), ("target", Path(target), TARGET_INPUTS)):
        for name in names:
            path = folder / name
            if not path.is_file():
                raise ValueError(f"Missing {path}")
            digests[f"{role}/{name}"] = file_digest(path)
    return digests


def _verified(cache, inputs):
    """Whether the cache holds the outputs its marker records for these inputs."""
    try:
        marker = json.loads((cache / MARKER).read_text(encoding="utf-8"))
    except (OSError, ValueError):
        # no marker, or one a stopped run or a hand left unreadable: rebuild
        return False
    if not isinstance(marker, dict) or marker.get("inputs") != inputs or not isinstance(marker.get("outputs"), dict):
        return False
    for name in (WEIGHTS, CONFIG):
        path = cache / name
        if not path.is_file() or marker["outputs"].get(name) != file_digest(path):
            return False
    return True


def _say(text):
    print(text, flush=True)


def prepare(source, target):
    """The verified reduced drafter of `source` for `target`, made only when the cache does not hold it."""
    cache = cache_folder(target)
    inputs = input_digests(source, target)
    if _verified(cache, inputs):
        _say(f"Reusing verified music drafter in {cache}")
        return cache
    _say("Preparing vLLM music drafter from local weights…")
    cache.parent.mkdir(parents=True, exist_ok=True)
    staging = Path(tempfile.mkdtemp(prefix=".drafter-", dir=cache.parent))
    try:
        reduce_drafter(source, target, staging)
        outputs = {name: file_digest(staging / name) for name in (WEIGHTS, CONFIG)}
        (staging / MARKER).write_text(json.dumps({"inputs": inputs, "outputs": outputs}, indent=2) + "\n",
                                      encoding="utf-8")
        cache.mkdir(exist_ok=True)
        # an old marker would vouch for files that are about to be replaced
        (cache / MARKER).unlink(missing_ok=True)
        for name in (WEIGHTS, CONFIG, MARKER):
            os.replace(staging / name, cache / name)
    finally:
        shutil.rmtree(staging, ignore_errors=True)
    return cache


def main(argv=None):
    parser = argparse.ArgumentParser(prog="lm_reduce_drafter", description=__doc__.splitlines()[0])
    parser.add_argument("source", help="the full RIduve drafter folder")
    parser.add_argument("target", help="the language-model folder the drafter serves")
    parser.add_argument("--out", help="write the reduced drafter here instead of the target's verified cache")
    args = parser.parse_args(argv)
    try:
        if args.out:
            print(json.dumps(reduce_drafter(args.source, args.target, args.out), indent=2), flush=True)
        else:
            prepare(args.source, args.target)
    except (OSError, ValueError) as error:
        print(f"Error: {error}", file=sys.stderr, flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
