"""The tiny YuE2 release: `<models>/yue2` with the pipeline wheel, and `<models>/yue2/vae`.

Written into `yue2/`: the pipeline package built as its wheel from
`standins/yue2_wheel` (stored with fixed times, so the same sources give
the same bytes and digest), `qwen.tiktoken` (the 256 byte ranks),
`config.json` and `model.safetensors` (the joint Qwen model: its
autoregressive layers, and beside them the non-autoregressive `.nar_`
layers and the latent projections of the acoustic flow); `yue2/vae/` holds
the Oobleck decoder with weight-normalised convolutions. The autoregressive
layers are taught the prompt layout of `yue2.protocol` on synthetic songs:
after the ABC mark they write a short ABC score and close it, after the
music mark semantic codes until the end mark. The acoustic layers and the
VAE are drawn from the seed. The taught weights are cached by their inputs,
as the other taught models are.
The component catalogue is then refreshed with these files.
"""

import base64
import hashlib
import importlib.util
import json
import random
import shutil
import tempfile
import time
import zipfile
from pathlib import Path

STANDINS = Path(__file__).resolve().parents[1] / "standins"
SOURCE = STANDINS / "yue2_wheel"
# widths a multiple of 64, so that the MLX adapter can quantise every projection
MODEL = {"model_type": "yue2", "hidden_size": 64, "num_hidden_layers": 2, "num_attention_heads": 2, "head_dim": 32,
         "intermediate_size": 128, "rope_theta": 10000.0, "rms_norm_eps": 1e-6, "latent_channels": 64,
         "latent_positions": 1504}
VAE = {"latent_channels": 64, "width": 8}
VAE_GAIN = 0.66
TRAINING = {"steps": 300, "batch": 8, "learning_rate": 4e-3, "seed": 11}
TRAINING_INPUTS = ("tinymodels.yue2", "yue2_wheel.yue2.model", "yue2_wheel.yue2.protocol")

CAPTIONS = ("calm piano ballad", "upbeat pop song", "dark synth wave", "folk guitar tune", "lofi hip hop beat",
            "bright funk groove")
COLOURS = ("soft strings", "warm pads", "female vocals", "male vocals", "a slow drum kit")
WORDS = ("night", "river", "light", "home", "rain", "heart", "city", "road", "fire", "sky", "dream", "stone")
KEYS = {"C": "CDEFGABc", "G": "GABcdef^f", "D": "DEF^GAB^cd", "F": "FGA_Bcdef", "Am": "ABcdefga"}


def _protocol():
    from yue2_wheel.yue2 import protocol

    return protocol


# synthetic songs


def _lyrics(rng):
    if rng.random() < 0.2:
        return "[Instrumental]"
    lines = [" ".join(rng.choice(WORDS) for _ in range(rng.randint(2, 3))) for _ in range(rng.randint(1, 2))]
    return "[verse]\n" + "\n".join(lines)


def _abc(rng):
    key = rng.choice(sorted(KEYS))
    scale = KEYS[key]
    bars = ["".join(rng.choice(scale) for _ in range(4)) for _ in range(rng.randint(2, 3))]
    return f"X:1\nM:4/4\nL:1/4\nK:{key}\n" + "|".join(bars) + "|\n"


def _codes(rng, protocol, count):
    """Codes that step through the codec by five or by one, as a song model's codes follow one another."""
    code = rng.randrange(protocol.CODEC_SIZE)
    codes = []
    for _ in range(count):
        codes.append(protocol.CODEC_OFFSET + code)
        code = (code + (5 if rng.random() < 0.8 else 1)) % protocol.CODEC_SIZE
    return codes


def example(rng, protocol):
    """(ids, first taught position) of one song in the prompt layout."""
    text = lambda value: list(value.encode("utf-8"))  # noqa: E731 - the ranks are the bytes
    mode = rng.choice(("full", "full", "melody", "off"))
    caption = f"{rng.choice(CAPTIONS)} with {rng.choice(COLOURS)}"
    prompt = [protocol.MODES[mode], protocol.CAPTION, *text(caption), protocol.LYRICS, *text(_lyrics(rng))]
    if mode == "off":
        ids = prompt + [protocol.MUSIC_START]
        taught = len(ids)
    else:
        ids = prompt + [protocol.ABC_START]
        # a score given to the melody mode is part of the prompt; the full mode writes its own
        taught = len(ids)
        ids += text(_abc(rng)) + [protocol.ABC_END, protocol.MUSIC_START]
        if mode == "melody":
            taught = len(ids)
    ids += _codes(rng, protocol, rng.randint(16, 48)) + [protocol.MUSIC_END]
    return ids, taught


# teaching


def _inputs_digest():
    import torch

    digest = hashlib.sha256(f"torch {torch.__version__}\n{json.dumps([MODEL, TRAINING])}\n".encode())
    for name in TRAINING_INPUTS:
        spec = importlib.util.find_spec(name)
        digest.update(f"{name}\n".encode())
        digest.update(Path(spec.origin).read_bytes() if spec and spec.origin else b"absent")
    return digest.hexdigest()[:20]


def train(log=print):
    """The joint model's weights, its autoregressive layers taught."""
    import torch
    import torch.nn.functional as F
    from yue2_wheel.yue2.model import YuE2Model

    protocol = _protocol()
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    try:
        torch.manual_seed(TRAINING["seed"])
        rng = random.Random(TRAINING["seed"])
        model = YuE2Model(_config(protocol))
        optimiser = torch.optim.AdamW(model.parameters(), lr=TRAINING["learning_rate"], weight_decay=0.0)
        for step in range(TRAINING["steps"]):
            batch = [example(rng, protocol) for _ in range(TRAINING["batch"])]
            length = max(len(ids) for ids, _ in batch)
            ids = torch.zeros(len(batch), length, dtype=torch.long)
            targets = torch.full((len(batch), length), -100, dtype=torch.long)
            for row, (tokens, taught) in enumerate(batch):
                ids[row, :len(tokens)] = torch.tensor(tokens)
                targets[row, taught - 1:len(tokens) - 1] = torch.tensor(tokens[taught:])
            logits, _ = model(ids)
            loss = F.cross_entropy(logits.reshape(-1, logits.shape[-1]), targets.reshape(-1), ignore_index=-100)
            optimiser.zero_grad()
            loss.backward()
            optimiser.step()
            if step % 100 == 0 or step == TRAINING["steps"] - 1:
                log(f"tiny YuE2 song model: step {step}, loss {loss.item():.3f}")
        return {name: tensor.detach().clone().contiguous() for name, tensor in model.state_dict().items()}
    finally:
        torch.set_num_threads(threads)


def _train_apart(staging, log):
    """Trains in a child process whose thread pools are one thread wide from the start.

    Lowering the thread count in a process whose pools already exist does not
    stop their idle threads from spinning: on a busy machine one training run
    then took minutes of system time instead of seconds.
    """
    import os
    import subprocess
    import sys

    environment = dict(os.environ, OMP_NUM_THREADS="1", MKL_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1",
                       PYTHONPATH=os.pathsep.join(path for path in sys.path if path))
    child = subprocess.run([sys.executable, "-m", "tinymodels.yue2", str(staging / "weights.safetensors")],
                           env=environment, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    for line in child.stdout.splitlines():
        log(line)
    if child.returncode != 0:
        raise RuntimeError(f"teaching the tiny YuE2 song model failed ({child.returncode})")


def taught(log=print):
    """The song model's weights, from the cache or taught now under the cache's lock."""
    from safetensors.torch import load_file

    from .lm import _cache_root, _entry_lock

    root = _cache_root()
    entry = root / f"yue2-{_inputs_digest()}"
    if not (entry / "done").is_file():
        with _entry_lock(root, entry):
            if not (entry / "done").is_file():
                started = time.monotonic()
                staging = Path(tempfile.mkdtemp(prefix=".yue2-", dir=root))
                try:
                    _train_apart(staging, log)
                    (staging / "done").write_text(f"{time.monotonic() - started:.1f} s\n", encoding="utf-8")
                    staging.rename(entry)
                except BaseException:
                    shutil.rmtree(staging, ignore_errors=True)
                    raise
                log(f"tiny YuE2 song model taught in {time.monotonic() - started:.1f} s")
    return load_file(str(entry / "weights.safetensors"))


# the release files


def wheel_name():
    """The wheel's file name, as the catalogue lists it."""
    from tunewick import catalogue

    names = [file["path"] for file in catalogue.component_files("yue2") if file["path"].endswith(".whl")]
    (name,) = names
    return name


def write_wheel(path):
    """The pipeline package as a wheel; entries in name order with a fixed time, so the bytes repeat."""
    name, version = path.name.split("-")[:2]
    dist_info = f"{name}-{version}.dist-info"
    files = {f"yue2/{source.name}": source.read_bytes()
             for source in sorted((SOURCE / "yue2").glob("*.py"))}
    files[f"{dist_info}/METADATA"] = f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n".encode()
    files[f"{dist_info}/WHEEL"] = b"Wheel-Version: 1.0\nGenerator: tinymodels\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    record = []
    for member, data in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.append(f"{member},sha256={digest},{len(data)}")
    record.append(f"{dist_info}/RECORD,,")
    files[f"{dist_info}/RECORD"] = ("\n".join(record) + "\n").encode()
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for member, data in files.items():
            info = zipfile.ZipInfo(member, date_time=(1980, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            archive.writestr(info, data)


def write_tokenizer(path):
    path.write_text("".join(f"{base64.b64encode(bytes([i])).decode()} {i}\n" for i in range(256)), encoding="ascii")


def _config(protocol):
    return dict(MODEL, vocab_size=protocol.VOCABULARY)


def _acoustic(name):
    """Whether a weight belongs to the acoustic flow (drawn from the seed, never taught)."""
    return ".nar_" in name or not name.startswith(("model.", "lm_head."))


def write_release(folder, seed, log=print):
    import torch
    from safetensors.torch import save_file
    from yue2_wheel.yue2.model import OobleckDecoder, YuE2Model

    from . import seeded_state

    protocol = _protocol()
    write_wheel(folder / wheel_name())
    write_tokenizer(folder / "qwen.tiktoken")
    config = _config(protocol)
    (folder / "config.json").write_text(json.dumps(config, indent=2) + "\n", encoding="utf-8")
    tensors = taught(log)
    drawn = seeded_state(YuE2Model(config), seed, "yue2-acoustic", scale=0.2)
    tensors.update({name: value for name, value in drawn.items() if _acoustic(name)})
    save_file(tensors, str(folder / "model.safetensors"))
    (folder / "vae").mkdir()
    (folder / "vae" / "config.json").write_text(json.dumps(VAE, indent=2) + "\n", encoding="utf-8")
    vae = seeded_state(OobleckDecoder(**VAE), seed, "yue2-vae", scale=0.3)
    # every convolution's weight at this norm keeps the level of a song through the stack about even:
    # 0.6 fades it to silence, 0.8 saturates it
    vae.update({name: torch.full_like(value, VAE_GAIN) for name, value in vae.items() if name.endswith("weight_g")})
    save_file(vae, str(folder / "vae" / "model.safetensors"))


def _log(line):
    import sys

    print(line, file=sys.stderr, flush=True)


def generate(models, seed):
    from . import replace_folder
    from .catalogue import refresh

    models = Path(models)
    with replace_folder(models, "yue2") as folder:
        write_release(folder, seed, _log)
    return [models / "yue2", refresh(models)]


if __name__ == "__main__":
    # the teaching run of `_train_apart`: python -m tinymodels.yue2 WEIGHTS_FILE
    import sys

    from safetensors.torch import save_file

    save_file(train(lambda line: print(line, flush=True)), sys.argv[1])
