"""The Orvane 1.5 language-model stage on the generated release: saved code states, the planned duration, the
taught model's codes, language-model folders refused before their weights load, and vLLM's output and device."""

import json

import pytest

from orv15_release import fixtures
from tunewick.backend.orv15 import lm

release, generated_catalogue, turbo = fixtures()


@pytest.mark.parametrize("state, message", [
    ({"format": "brevix", "metadata": {"duration": 10}, "codes": [0] * 50},
     "Expected Orvane 1.5 codes, not a Brevix or YuE2 checkpoint"),
    ({"format": lm.FORMAT, "metadata": {"duration": 601}, "codes": [0] * 3005},
     "Expected exactly five codes per second for 10–600 seconds"),
    ({"format": lm.FORMAT, "metadata": {"duration": 10}, "codes": [0] * 49},
     "Expected exactly five codes per second for 10–600 seconds"),
    ({"format": lm.FORMAT, "metadata": {"duration": 10}, "codes": [0] * 49 + [64000]}, "Invalid Orvane 1.5 code"),
    ({"format": lm.FORMAT, "metadata": {"duration": 600}, "codes": [63999] * 3000}, None),
], ids=["other-format", "601-seconds", "one-code-short", "code-past-the-codebook", "600-seconds"])
def test_a_saved_code_state_is_checked(state, message):
    if message is None:
        assert lm.validate(state) is state
    else:
        with pytest.raises(ValueError, match=message):
            lm.validate(state)


class _Answers:
    """An MLX-shaped runner that answers a duration question with fixed ids."""

    def __init__(self, ids):
        self.ids = ids

    def sample(self, prompt, allowed, count, seed, settings, cancelled, stop=None, minimum=None):
        return iter(self.ids)


@pytest.mark.parametrize("answer, maximum, seconds", [
    ("05", None, 10), ("999", None, 600), ("999", 45, 45), ("30\n", None, 30),
], ids=["05-clamps-to-10", "999-clamps-to-600", "999-clamps-to-max-duration", "30-with-its-newline"])
def test_a_planned_duration_is_clamped(release, answer, maximum, seconds):
    tokenizer = lm.load_tokenizer(release / "orv15" / "orvane-5Hz-lm-4B")
    ids = [tokenizer.encode(character)[0] for character in answer]
    metadata = {"caption": "a song"}
    assert lm.plan_duration(tokenizer, _Answers(ids), "mlx", metadata, "", maximum, None) == seconds


def test_the_taught_model_plans_a_duration_and_writes_codes(turbo):
    metadata = {"caption": "a calm piano ballad with soft strings", "bpm": 70}
    seconds = lm.plan_duration(turbo.tokenizer, turbo.model, "transformers", metadata, "[Instrumental]", None, None)
    assert 10 <= seconds <= 600
    prompt = lm.prompt_ids(turbo.tokenizer, metadata["caption"], "[Instrumental]", dict(metadata, duration=10))
    streamer = lm.MusicTokens(prompt, turbo.allowed)
    args = type("Args", (), {"backend": "transformers", "seed": 5})
    ids = lm.sample(args, prompt, turbo.allowed, 50, turbo.model, streamer, None)
    assert streamer.ids == ids and len(ids) == 50
    assert all(turbo.allowed[0] <= item < turbo.allowed[1] for item in ids)
    assert lm.sample(args, prompt, turbo.allowed, 50, turbo.model, lm.MusicTokens(prompt, turbo.allowed), None) == ids


def _broken_tokenizer(release, tmp_path, change):
    folder = tmp_path / "lm"
    folder.mkdir()
    for path in (release / "orv15" / "orvane-5Hz-lm-0.6B").iterdir():
        if path.suffix != ".safetensors":
            (folder / path.name).write_bytes(path.read_bytes())
    change(folder)
    return folder


def _swap_codes(folder):
    document = json.loads((folder / "tokenizer.json").read_text(encoding="utf-8"))
    tokens = {entry["content"]: entry for entry in document["added_tokens"]}
    first, second = tokens["<|audio_code_7|>"], tokens["<|audio_code_8|>"]
    first["id"], second["id"] = second["id"], first["id"]
    (folder / "tokenizer.json").write_text(json.dumps(document), encoding="utf-8")


def _not_causal(folder):
    config = json.loads((folder / "config.json").read_text(encoding="utf-8"))
    config["architectures"] = ["Qwen3Model"]
    (folder / "config.json").write_text(json.dumps(config), encoding="utf-8")


@pytest.mark.parametrize("change, message", [
    (_swap_codes, "Expected contiguous Orvane 1.5 audio code IDs"),
    (_not_causal, "Use a causal Orvane LM such as 0.6B or 4B"),
], ids=["codes-not-consecutive", "not-a-causal-lm"])
def test_a_language_model_folder_is_refused_before_any_weight_loads(release, tmp_path, change, message):
    # the copy has no weight file: a refusal after loading would fail differently
    folder = _broken_tokenizer(release, tmp_path, change)
    with pytest.raises(ValueError, match=message):
        lm.audio_ids(lm.load_tokenizer(folder))


class _Output:
    def __init__(self, request, ids, finished):
        self.request_id, self.finished = request, finished
        self.outputs = [type("Completion", (), {"token_ids": ids})]


class _Engine:
    """A vLLM-shaped engine that replays cumulative outputs, one list a step."""

    def __init__(self, steps):
        self.steps, self.aborted, self.request = list(steps), [], None

    def add_request(self, request, prompt, params):
        self.request = request

    def has_unfinished_requests(self):
        return bool(self.steps)

    def step(self):
        ids = self.steps.pop(0)
        return [_Output(self.request, ids, not self.steps)]

    def abort_request(self, ids):
        self.aborted.extend(ids)


def test_vllm_output_that_rewrites_a_passed_id_fails_and_its_request_is_aborted():
    engine = _Engine([[10, 11], [10, 12, 13]])
    streamer = lm.MusicTokens([], (0, 100))
    with pytest.raises(ValueError, match="vLLM changed the published music prefix"):
        lm.stream_vllm(engine, [1, 2], None, streamer, None)
    assert streamer.ids == [10, 11] and engine.aborted == [engine.request]
    engine = _Engine([[10], [10, 11]])
    assert lm.stream_vllm(engine, [1], None, lm.MusicTokens([], (0, 100)), None) == [10, 11]
    assert engine.aborted == []


def test_vllm_is_refused_without_a_gpu(release):
    args = type("Args", (), {"lm_device": None})
    with pytest.raises(ValueError, match="Orvane vLLM requires a GPU. Use Transformers for CPU inference."):
        lm.load_vllm(release / "orv15" / "orvane-5Hz-lm-4B", lm.CONTEXT, args)
