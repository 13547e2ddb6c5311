"""The tiny language-model generator: the release's folder layout and tokenizer contract, the training
arithmetic against the runtime's, and the cache of the taught weights."""

import json
import os
import random
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest
import torch

from lm_checkpoints import PACKED_ENV
from tinymodels import lm as tiny
from tinymodels import lm_training
from transformers import AutoTokenizer
from tunewick.backend.pytorch.nanovllm import NanoVLLMRunner, gdn, quant
from tunewick.backend.pytorch.nanovllm.riduve import RIduveDrafter
from tunewick.lm.contract import build_chat_prompt, cot_stop_token_ids, stop_token_ids, validate_music_tokenizer

WORKER = Path(__file__).resolve().parents[1]


def test_the_folders_hold_the_release_layout(tiny_models):
    for folder in ("lm", "lm-int8", "lm-int4"):
        root = tiny_models / folder
        for name in ("config.json", "tokenizer.json", "tokenizer_config.json", "model.safetensors",
                     "loop/weights.safetensors", "loop/initial_state.safetensors", "loop/config.json"):
            assert (root / name).is_file(), f"{folder}/{name}"
    config = json.loads((tiny_models / "lm-int4" / "config.json").read_text())
    assert quant.checkpoint_scheme(config) == {"bits": 4, "group": 32, "symmetric": True, "activations": None}
    assert quant.checkpoint_scheme(json.loads((tiny_models / "lm-int8" / "config.json").read_text()))["bits"] == 8
    assert "quantization_config" not in json.loads((tiny_models / "lm" / "config.json").read_text())
    assert len(config["text_config"]["layer_types"]) == 24
    drafter = json.loads((tiny_models / "drafter" / "config.json").read_text())
    assert drafter["target_layer_ids"] == [1, 8, 15, 22, 29] and drafter["hidden_size"] == tiny.WIDTH


def test_the_tokenizer_keeps_the_contract_of_the_stages(tiny_models):
    tokenizer = AutoTokenizer.from_pretrained(tiny_models / "lm", extra_special_tokens={})
    first, last = validate_music_tokenizer(tokenizer)
    assert last - first == 32767
    think = tokenizer.convert_tokens_to_ids("</think>")
    assert cot_stop_token_ids(tokenizer) == stop_token_ids(tokenizer) | {think}
    assert tokenizer.convert_tokens_to_ids("<|im_end|>") in stop_token_ids(tokenizer)
    # text stays below <|endoftext|>, which the score stage may not pass
    limit = tokenizer.convert_tokens_to_ids("<|endoftext|>")
    assert max(tokenizer.encode("X:1\nK:C\nCDEF|</abc> Grüße, 雨!")) < limit < first
    for text in (build_chat_prompt("# Caption\nsoft rain\n\n# Lyric\n[Instrumental]\n"),
                 "<think>\nbpm: 90\ncaption: dark road\n</think>\n\n<|00017|><|32767|><|im_end|>", "naïve ☂ ok"):
        assert tokenizer.decode(tokenizer.encode(text)) == text
    assert tokenizer.encode("<|00005|>") == [first + 5]


def test_every_variant_and_the_drafter_load_in_the_runtime(tiny_models, monkeypatch):
    monkeypatch.setattr(quant, "CHUNK", int(PACKED_ENV["TUNEWICK_NANOVLLM_CHUNK"]))
    monkeypatch.delenv(quant.BITS_ENV, raising=False)
    for folder, precision in (("lm", "BF16"), ("lm-int8", "INT8 (96 layers)"), ("lm-int4", "INT4 (96 layers)")):
        runner = NanoVLLMRunner(tiny_models / folder, device="cpu")
        assert runner.weight_precision == precision
    drafter = RIduveDrafter(tiny_models / "drafter", runner.model.embed.weight, runner._head, device="cpu")
    assert drafter.count == 8 and len(drafter.layers) == 1


def test_the_chunked_rule_of_the_training_is_the_reference_recurrence():
    generator = torch.Generator().manual_seed(2)
    q, k, v = (torch.randn(2, 70, 3, 8, generator=generator) for _ in range(3))
    g = -torch.rand(2, 70, 3, generator=generator)
    beta = torch.rand(2, 70, 3, generator=generator)
    chunked = lm_training.chunked_delta_rule(q, k, v, g, beta, chunk=32)
    for row in range(2):
        reference = gdn._torch_recurrent(q[row:row + 1], k[row:row + 1], v[row:row + 1], g[row:row + 1],
                                         beta[row:row + 1])
        assert torch.allclose(chunked[row:row + 1], reference, atol=1e-4)


def test_the_training_forward_pass_is_the_runtimes(random_models):
    # in float32, where a random model's 32 visits do not amplify 16-bit rounding
    from safetensors.torch import load_file
    from tunewick.backend.pytorch.nanovllm.model import load_looped
    from tunewick.backend.pytorch.nanovllm.state import GDNStateCache, StaticKVCache

    folder = random_models / "lm"
    backbone, _, _ = load_looped(folder, "cpu", torch.float32, context=256)
    delta = backbone.blocks[0].linear_attn
    backbone.attach(StaticKVCache(backbone.kv_count, 256, tiny.KV_HEADS, tiny.HEAD_DIM, torch.float32, "cpu"),
                    GDNStateCache(backbone.gdn_count, delta.conv_dim, tiny.CONV_KERNEL, tiny.LINEAR_HEADS,
                                  tiny.LINEAR_DIM, tiny.LINEAR_DIM, torch.float32, "cpu"))
    stored = load_file(str(folder / "model.safetensors"))
    weights = {name[len("model.language_model."):]: tensor for name, tensor in stored.items()}
    model = lm_training.TrainingModel(weights, load_file(str(folder / "loop" / "weights.safetensors")))
    model.table = backbone.injection.initial_state
    text = "".join(piece for piece, _ in tiny.song(random.Random(4)))
    ids = torch.tensor([AutoTokenizer.from_pretrained(folder).encode(text)[:120]])
    with torch.no_grad():
        expected = model.forward(ids, chunk=32)[0]
        hidden = backbone(ids, torch.arange(ids.shape[1])[None], decode=False)[0]
    # The chunked rule and the BLAS threads sum in other orders than the
    # training's loop: float32 rounding, grown over a random model's 32 visits,
    # reaches about 1e-3 of the cosine; a wrong layer or order falls far lower.
    cosine = torch.nn.functional.cosine_similarity(hidden @ backbone.embed.weight.t(), expected, dim=-1)
    assert cosine.min() > 0.995


def test_the_taught_weights_come_from_the_cache(tmp_path, monkeypatch):
    entry = tmp_path / f"lm-{tiny._inputs_digest()}"
    entry.mkdir()
    tokenizer = tiny.tokenizer_files(["a small corpus <think>"])
    weights, loop = tiny.random_weights(tiny.vocabulary_size(tokenizer[0]), tiny.first_music_id(tokenizer[0]))
    (entry / "tokenizer.json").write_text(json.dumps(tokenizer[0]))
    (entry / "tokenizer_config.json").write_text(json.dumps(tokenizer[1]))
    tiny._save(weights, entry / "weights.safetensors")
    tiny._save(loop, entry / "loop.safetensors")
    (entry / "done").write_text("0 s\n")
    monkeypatch.setattr(lm_training, "train", lambda *args: pytest.fail("trained again"))
    cached_tokenizer, cached_weights, _ = tiny.trained(tmp_path)
    assert cached_tokenizer == tokenizer
    assert torch.equal(cached_weights["norm.weight"], weights["norm.weight"])


def _digest(path):
    """The cache key as a fresh generator process computes it with `path` first on its import path."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(path), str(WORKER), str(WORKER / "standins")]))
    # `-c` puts the working folder first on the path: run from worker/, it would import the real package
    done = subprocess.run([sys.executable, "-c", "from tinymodels import lm; print(lm._inputs_digest())"],
                          capture_output=True, text=True, timeout=120, env=env, cwd=path)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


@pytest.mark.parametrize("package, constant, change", [
    ("tinymodels", "_ALPHABET", " + 'é'"),
    ("tinymodels", "_BLOCKS", " + ((0x370, 0x3FF),)"),
    ("tinymodels", "MUSIC_WINDOW", " + 1"),
    ("tunewick", "SYSTEM_PROMPT", " + ' '"),
], ids=["corpus-alphabet", "corpus-blocks", "corpus-window", "chat-prompt"])
def test_a_changed_input_of_the_training_is_a_new_cache_key(tmp_path, package, constant, change):
    # A copy of the package with one module-level constant changed, as an edit of the file would change it:
    # the weights taught from it differ, so the cache must not serve the old ones under the same key.
    copy = tmp_path / "copy"
    shutil.copytree(WORKER / package, copy / package, ignore=shutil.ignore_patterns("__pycache__"))
    sources = [path for path in (copy / package).rglob("*.py")
               if re.search(rf"^{constant} = ", path.read_text(encoding="utf-8"), re.MULTILINE)]
    assert len(sources) == 1, sources
    text = sources[0].read_text(encoding="utf-8")
    sources[0].write_text(text + f"\n{constant} = {constant}{change}\n", encoding="utf-8")
    assert _digest(copy) != _digest(tmp_path)


def test_parallel_runs_teach_the_model_once(tmp_path):
    # Two generator processes asking for the same weights: the second waits for the first's and reads them.
    script = (
        "import os, sys, time\n"
        "from pathlib import Path\n"
        "from tinymodels import lm, lm_training\n"
        "def train(tokenizer, initial, settings, log):\n"
        "    (Path(sys.argv[2]) / f'taught-by-{os.getpid()}').touch()\n"
        "    time.sleep(2)\n"
        "    return initial\n"
        "lm_training.train = train\n"
        "tokenizer, weights, loop = lm.trained(sys.argv[1], log=lambda line: None)\n"
        "print(float(weights['embed_tokens.weight'].sum()))\n")
    (tmp_path / "marks").mkdir()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(WORKER), str(WORKER / "standins")]))
    runs = [subprocess.Popen([sys.executable, "-c", script, str(tmp_path / "cache"), str(tmp_path / "marks")],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env) for _ in range(2)]
    answers = [run.communicate(timeout=300) for run in runs]
    assert [run.returncode for run in runs] == [0, 0], [error for _, error in answers]
    assert len(list((tmp_path / "marks").iterdir())) == 1
    assert answers[0][0] == answers[1][0]


def test_the_head_tells_the_run_codes_apart():
    table = tiny.run_embeddings()
    assert table.shape == (tiny.MUSIC_LONGEST, tiny.WIDTH)
    # a hidden row along code k's embedding scores k first, by a wide margin over its neighbours
    scores = table @ table[700]
    assert int(scores.argmax()) == 700 and float(scores[699]) < 0.9 * float(scores[700])
    assert int(scores.argmax()) == 700 and sorted(scores.topk(3).indices.tolist()) == [699, 700, 701]
