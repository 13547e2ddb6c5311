"""The converted models of the native back end: `<models>/gguf` for the stand-in programs.

The native programs load GGUF files converted from the released folders.
No converter runs here: `lm.gguf`, `dit.gguf` and `decoder.gguf` are
GGUF files of metadata only, each naming the generated folder whose
weights the stand-in programs (worker/standins/native) load; `dit.gguf`
also names the language-model folder whose tokenizer writes the ids of
the DiT's conditions. The paths are relative, so a models folder can move.
It runs after the `audio` and `lm` generators, whose folders it names.
"""

from native.gguf_file import FOLDER, VOCABULARY, write_metadata

from . import replace_folder

FILES = {
    "lm.gguf": {"general.architecture": "qwen35", FOLDER: "../lm"},
    "dit.gguf": {"general.architecture": "tunewick-dit", FOLDER: "../dit", VOCABULARY: "../lm"},
    "decoder.gguf": {"general.architecture": "tunewick-decoder", FOLDER: "../decoder"},
}


def generate(models, seed):
    with replace_folder(models, "gguf") as folder:
        for name, values in FILES.items():
            write_metadata(folder / name, values)
    return [models / "gguf"]
