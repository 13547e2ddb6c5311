"""The stand-in audio.cpp server's model: `<models>/audiocpp-gguf/tiny.gguf`.

A GGUF file of metadata only (the native stand-ins' format) naming the
generated decoder folder, whose network the stand-in server
(worker/standins/audiocpp) makes its sound with. The path is relative, so a
models folder can move. No recipe is written: the desktop writes recipes
when it installs a model, and each test writes its own. It runs after the
`audio` generator, whose folder it names.
"""

from native.gguf_file import FOLDER, write_metadata

from . import replace_folder

FILE = "tiny.gguf"


def generate(models, seed):
    with replace_folder(models, "audiocpp-gguf") as folder:
        write_metadata(folder / FILE, {"general.architecture": "tunewick-standin-audio", FOLDER: "../decoder"})
    return [models / "audiocpp-gguf"]
