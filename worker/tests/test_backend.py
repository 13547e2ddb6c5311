"""The back-end registry: worker command lines from launch options and model folders.

The language-model interpreters are small real programs: Debian's Python
without its site packages (so no PyTorch), with folders that stand for vLLM
or PyTorch put on its path, so the registry's import probe runs as it does
for a user's environment.
"""

import argparse
import json
import os
import subprocess
import sys

import pytest
from loguru import logger

from tunewick import backend


@pytest.fixture(scope="module")
def pythons(tmp_path_factory):
    """Interpreters that can import: "vllm" (vLLM and PyTorch), "torch" (PyTorch only), "bare" (neither)."""
    root = tmp_path_factory.mktemp("pythons")
    found = {}
    for name, modules in (("vllm", ("vllm", "torch")), ("torch", ("torch",)), ("bare", ())):
        site = root / f"{name}-site"
        for module in modules:
            (site / module).mkdir(parents=True)
            (site / module / "__init__.py").write_text("")
        script = root / f"python-{name}"
        script.write_text(f'#!/bin/sh\nPYTHONPATH="{site}" exec {sys.executable} -S "$@"\n')
        script.chmod(0o755)
        found[name] = str(script)
    return found


def options(models, *argv):
    parser = argparse.ArgumentParser()
    backend.add_model_arguments(parser)
    parser.add_argument("--commands")
    return parser.parse_args(["--models", str(models), *argv])


def install(models, *names, config=None):
    for name in names:
        (models / name).mkdir(parents=True, exist_ok=True)
        (models / name / "config.json").write_text(json.dumps(config or {}))


def converted(models, *names):
    (models / "gguf").mkdir(parents=True, exist_ok=True)
    for name in names:
        (models / "gguf" / name).write_bytes(b"GGUF")


@pytest.fixture
def models(tmp_path):
    folder = tmp_path / "models"
    install(folder, "lm", "dit", "decoder")
    return folder


@pytest.fixture
def said():
    lines = []
    sink = logger.add(lambda message: lines.append(message.record["message"]), level="INFO")
    yield lines
    logger.remove(sink)


def test_linux_with_vllm(models, pythons):
    commands = backend.worker_commands(options(models, "--ar-python", pythons["vllm"]))
    assert commands["lm"] == [pythons["vllm"], "-m", "tunewick.backend.pytorch.vllm_runtime.lm", "--checkpoint",
                              str(models / "lm")]
    assert commands["audio"] == [sys.executable, "-m", "tunewick.backend.pytorch.worker", "--dit", str(models / "dit"),
                                 "--decoder", str(models / "decoder")]


def test_pytorch_without_vllm_runs_the_captured_graph_runtime(models, pythons):
    args = options(models, "--ar-python", pythons["torch"], "--bits", "8", "--lm-device", "cpu")
    assert backend.worker_commands(args)["lm"] == [
        pythons["torch"], "-m", "tunewick.backend.pytorch.lm_nanovllm", "--checkpoint", str(models / "lm"),
        "--bits", "8", "--device", "cpu"]


def test_neither_runs_the_native_runtime_on_the_smallest_converted_model(models, pythons, said):
    converted(models, "lm-Q8_0.gguf", "lm.gguf")
    lm = backend.worker_commands(options(models, "--ar-python", pythons["bare"]))["lm"]
    assert lm == [pythons["bare"], "-m", "tunewick.backend.cpp.lm", "--model", str(models / "gguf" / "lm-Q8_0.gguf"),
                  "--checkpoint", str(models / "lm"), "--draft-text", "7", "--draft-music", "0"]
    assert (f"{models / 'gguf' / 'lm-Q4_K_M.gguf'} is missing; the C++ language model loads "
            f"{models / 'gguf' / 'lm-Q8_0.gguf'}, the smallest converted one") in said


@pytest.mark.parametrize("drafts, with_drafter", [((), True), (("--draft-text", "0", "--draft-music", "0"), False),
                                                  (("--draft-text", "0", "--draft-music", "2"), True)],
                         ids=["default-drafts", "no-drafts", "music-drafts"])
def test_the_native_runtime_takes_the_draft_model_only_when_it_drafts(models, pythons, drafts, with_drafter):
    converted(models, "lm-Q4_K_M.gguf", "drafter-Q8_0.gguf")
    lm = backend.worker_commands(options(models, "--lm-backend", "cpp", *drafts))["lm"]
    assert ("--drafter" in lm) == with_drafter
    if with_drafter:
        assert lm[lm.index("--drafter") + 1] == str(models / "gguf" / "drafter-Q8_0.gguf")


def test_vllm_bits_choose_a_folder_of_that_scheme(models):
    int4 = {"quantization_config": {"config_groups": {"g": {"weights": {"type": "int", "num_bits": 4}}}}}
    install(models, "lm-int4", config=int4)
    args = options(models, "--lm-backend", "vllm", "--bits", "4")
    assert backend.worker_commands(args)["lm"][-2:] == ["--checkpoint", str(models / "lm-int4")]
    assert args.target == str(models / "lm-int4")


def test_a_named_folder_of_another_scheme_is_refused(models):
    fp8 = {"quantization_config": {"config_groups": {"g": {"weights": {"type": "float", "num_bits": 8}}}}}
    install(models, "lm-fp8", config=fp8)
    target = models / "lm-fp8"
    with pytest.raises(ValueError) as refused:
        backend.worker_commands(options(models, "--lm-backend", "vllm", "--bits", "8", "--target", str(target)))
    assert str(refused.value) == (f"--bits 8 asks for a INT8 language model, but --target {target} is FP8; drop --bits "
                                  "to load it as it is")


def test_vllm_bits_without_such_a_folder(models):
    with pytest.raises(ValueError) as refused:
        backend.worker_commands(options(models, "--lm-backend", "vllm", "--bits", "4"))
    assert str(refused.value) == (
        f"--bits 4 with the vLLM language model needs a INT4 checkpoint in {models / 'lm-int4'}, and none was found; "
        f"write one with `python src/tools/quantize_lm.py --source {models / 'lm'} --out {models / 'lm-int4'} --bits 4`"
        " in the vLLM environment, or pass one with --target. FP8 and MXFP8 checkpoints are chosen with --target (or "
        "the service's --precision), not --bits")


def test_a_draft_length_over_8_is_refused_by_the_parser(models, capsys):
    with pytest.raises(SystemExit):
        options(models, "--draft-text", "9")
    assert "expected 0 to 8, got 9" in capsys.readouterr().err


def test_the_native_audio_program_needs_its_converted_dit(models):
    converted(models, "lm-Q4_K_M.gguf")
    with pytest.raises(FileNotFoundError) as refused:
        backend.worker_commands(options(models, "--backend", "cpp"))
    assert str(refused.value) == (f"The C++ backend needs {models / 'gguf' / 'dit.gguf'}; convert the models into "
                                  "MODELS/gguf (see the C++ section of tunewick/backend/README.md)")


@pytest.mark.parametrize("missing, argv, listed", [
    (("dit",), (), ["dit"]),
    (("lm", "decoder"), (), ["lm", "decoder"]),
    (("lm",), ("--lm-backend", "mlx"), ["lm-mlx-4bit or {models}/lm"]),
], ids=["dit", "lm-and-decoder", "mlx-by-width"])
def test_missing_models_are_named(models, missing, argv, listed):
    for name in missing:
        (models / name / "config.json").unlink()
    with pytest.raises(FileNotFoundError) as refused:
        backend.worker_commands(options(models, *argv))
    entries = ", ".join(f"{models}/" + entry.format(models=models) for entry in listed)
    assert str(refused.value) == (f"No model found in {entries}. Put the downloaded models in the models folder "
                                  "(see docs/INSTALL.md, Models) or choose it with --models.")


def test_mlx_by_width(models, monkeypatch):
    # the registry sets the width for the processes this one starts; the test's process must not keep it
    monkeypatch.setenv("TUNEWICK_WEIGHT_BITS", "unset")
    install(models, "lm-mlx-8bit", "drafter")
    commands = backend.worker_commands(options(models, "--lm-backend", "mlx", "--backend", "mlx", "--bits", "8",
                                               "--audio-device", "gpu"))
    assert commands["lm"][1:] == ["-m", "tunewick.backend.mlx.lm", "--checkpoint", str(models / "lm-mlx-8bit"),
                                  "--models", str(models), "--drafter", str(models / "drafter")]
    assert commands["audio"] == ["env", "MLX_CONV_WINOGRAD=0", sys.executable, "-m", "tunewick.backend.mlx.worker",
                                 "--dit", str(models / "dit"), "--decoder", str(models / "decoder")]
    assert os.environ["TUNEWICK_WEIGHT_BITS"] == "8"


def test_runtime_refusals_and_notices(models, said):
    with pytest.raises(ValueError, match="^--bits is not supported by the Transformers baseline"):
        backend.worker_commands(options(models, "--lm-backend", "transformers", "--bits", "8"))
    args = options(models, "--lm-backend", "transformers", "--lm-device", "cpu", "--audio-device", "cpu")
    commands = backend.worker_commands(args)
    assert commands["lm"][1:] == ["-m", "tunewick.backend.pytorch.lm_transformers", "--checkpoint", str(models / "lm"),
                                  "--device", "cpu"]
    assert commands["audio"][-2:] == ["--device", "cpu"]
    backend.worker_commands(options(models, "--lm-backend", "nanovllm", "--draft-music", "3"))
    assert backend.NO_DRAFTER in said


def test_the_transformers_process_refuses_a_folder_without_a_checkpoint_on_the_protocol(tmp_path):
    # Launched like the worker launches it: an error line naming what is missing, and a failing exit.
    done = subprocess.run([sys.executable, "-m", "tunewick.backend.pytorch.lm_transformers", "--checkpoint",
                           str(tmp_path)], stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert done.returncode == 1
    errors = [line for line in map(json.loads, done.stdout.splitlines()) if line.get("event") == "error"]
    assert len(errors) == 1 and str(tmp_path / "tokenizer.json") in errors[0]["message"]


@pytest.mark.parametrize("config, scheme", [
    ({}, "bf16"),
    ({"quantization": {"bits": 4}}, "mlx"),
    ({"quantization_config": {"config_groups": {"a": {"weights": {"num_bits": 8}}}}}, "int8"),
    ({"quantization_config": {"config_groups": {"a": {"weights": {"type": "float", "num_bits": 8}}}}}, "fp8"),
    ({"quantization_config": {"format": "mxfp8-pack",
                              "config_groups": {"a": {"weights": {"type": "float", "num_bits": 8}}}}}, "mxfp8"),
    ({"quantization_config": {"config_groups": {"a": {"format": "mxfp8", "weights": {"type": "float",
                                                                                     "num_bits": 8}}}}}, "mxfp8"),
    ({"quantization_config": {"config_groups": {"a": {"weights": {"num_bits": 4}},
                                                "b": {"weights": {"num_bits": 8}}}}}, None),
    ({"quantization_config": {"config_groups": {"a": {"weights": {"num_bits": 2}}}}}, None),
    ({"quantization_config": {"config_groups": {}}}, None),
], ids=["plain", "mlx", "int8", "fp8", "mxfp8-config", "mxfp8-group", "mixed", "two-bits", "no-groups"])
def test_checkpoint_schemes(tmp_path, config, scheme):
    install(tmp_path, "lm", config=config)
    assert backend.checkpoint_scheme(tmp_path / "lm") == scheme


def test_mlx_widths(tmp_path):
    install(tmp_path, "lm-mlx-4bit", config={"quantization": {"bits": 4}})
    folder = tmp_path / "lm-mlx-4bit"
    assert backend.mlx_checkpoint_bits(folder, None) == 4 and backend.mlx_checkpoint_bits(folder, 4) == 4
    with pytest.raises(ValueError) as refused:
        backend.mlx_checkpoint_bits(folder, 8)
    assert str(refused.value) == (f"{folder} is already quantized to 4 bits by MLX; start with --bits 4, or point "
                                  "--target at the BF16 language model to choose another width")
    assert backend.mlx_language_model(tmp_path, 4) == folder
    assert backend.mlx_language_model(tmp_path, 8) == tmp_path / "lm"
    with pytest.raises(FileNotFoundError) as missing:
        backend.mlx_language_model(tmp_path, 8, required=True)
    assert str(missing.value) == (f"The 8-bit language model needs {tmp_path / 'lm-mlx-8bit'} or {tmp_path / 'lm'}; "
                                  "download it with `tunewick download --precision int8`")
    with pytest.raises(FileNotFoundError, match="needs .*/lm; download it with `tunewick download --precision bf16`"):
        backend.mlx_language_model(tmp_path, 16, required=True)


@pytest.mark.parametrize("present, bits, chosen", [
    (("drafter-Q8_0.gguf", "drafter.gguf"), 4, "drafter-Q8_0.gguf"),
    (("drafter-Q8_0.gguf", "drafter.gguf"), 16, "drafter.gguf"),
    (("drafter.gguf",), 8, "drafter.gguf"),
    ((), None, None),
], ids=["below-8", "exact", "only-16", "none"])
def test_the_converted_draft_model_is_never_below_8_bits(tmp_path, present, bits, chosen):
    converted(tmp_path, *present)
    found = backend.converted_drafter(tmp_path / "gguf", bits)
    assert found == (None if chosen is None else tmp_path / "gguf" / chosen)


def test_a_commands_file_naming_the_language_model_alone_gets_the_registry_audio_process(tmp_path, models):
    lm = ["/usr/bin/python3", "lm.py"]
    alone = tmp_path / "alone.json"
    alone.write_text(json.dumps({"lm": lm}))
    commands, registry = backend.launch_commands(options(models, "--commands", str(alone)))
    assert registry and commands["lm"] == lm
    assert commands["audio"][1:] == ["-m", "tunewick.backend.pytorch.worker", "--dit", str(models / "dit"),
                                     "--decoder", str(models / "decoder")]
    both = tmp_path / "both.json"
    both.write_text(json.dumps({"lm": lm, "audio": ["audio.py"]}))
    assert backend.launch_commands(options(models, "--commands", str(both))) == ({"lm": lm, "audio": ["audio.py"]},
                                                                                   False)
    (models / "decoder" / "config.json").unlink()
    with pytest.raises(FileNotFoundError, match=f"^No model found in {models / 'decoder'}\\. "):
        backend.launch_commands(options(models, "--commands", str(alone)))
