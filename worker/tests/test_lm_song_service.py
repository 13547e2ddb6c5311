"""A real song through `tunewick serve` on a models folder the project's generator wrote: the worker's
registry starts a language-model process on the taught checkpoint (the captured-graph runtime, as this
machine can import PyTorch but not vLLM, or the portable Transformers baseline) and the PyTorch audio process
on the generated DiT and decoder. The language model writes the plan, the score and the music tokens for
real and ends each stage by its own marker."""

import json

import pytest
import torch
from safetensors.torch import save_file

from lm_checkpoints import PACKED_ENV
from service_process import PROGRAM, Service, follow, side_by_side

pytestmark = [pytest.mark.long(minutes=2),
              pytest.mark.skipif(not PROGRAM.is_file(), reason="the service program is not built (scripts/build)")]

RUNTIMES = {
    # runtime: (launch flags, the readiness document's fields, the language model's ready line)
    "captured-graph": ((), {"lm_backend": "nanovllm", "brevix_precision": "BF16", "loop_depth": 2},
                       "language model ready: 32 logical visits over 24 physical layers, BF16"),
    # the Transformers stand-in's causal model with the loop applied by the runtime, one token at a time
    "transformers": (("--lm-backend", "transformers"), {"lm_backend": "transformers", "loop_depth": 2},
                     "language model ready: 32 logical visits over 24 physical layers"),
}


@pytest.fixture(scope="module")
def songs(tiny_models, tmp_path_factory):
    def song(runtime):
        folder = tmp_path_factory.mktemp(runtime)
        service = Service(folder / "service", tiny_models, extra=RUNTIMES[runtime][0])
        try:
            service.wait(lambda: service.get("/api/info").get("readiness") in ("ready", "failed"), 600,
                         "the models' start")
            info = service.get("/api/info")
            assert info["readiness"] == "ready", service.output()
            created = service.post("/api/sessions", {"caption": "a quiet song about the sea", "lyrics":
                                                     "[Verse]\nwaves come in\nwaves go out", "seed": 11,
                                                     "abc": True})
            events = follow(service, created["id"])
            record = service.get(f"/api/sessions/{created['id']}")
            assert record["status"] == "complete", json.dumps(events[-5:]) + service.output()
            return info, events, (service.library / "logs" / "lm.log").read_text()
        finally:
            assert service.stop() == 0, service.output()

    return side_by_side(song, list(RUNTIMES))


@pytest.mark.parametrize("runtime", list(RUNTIMES))
def test_a_song_through_the_service_with_the_language_model(songs, runtime):
    info, events, log = songs[runtime]
    _, fields, ready = RUNTIMES[runtime]
    assert {name: info.get(name) for name in fields} == fields
    kinds = [event["event"] for event in events]
    ends = [event for event in events if event["event"] == "stage_end"]
    # a plan corrected to the given values ends more than once
    assert list(dict.fromkeys(end["stage"] for end in ends)) == ["plan", "abc", "music"], ends
    # with no duration asked for, each stage ended by its own marker, none by its token limit
    assert all(end["reason"] == "stop" for end in ends), ends
    assert "metadata" in kinds and "audio" in kinds
    assert ready in log


def _adapter(folder):
    """A LoRA adapter of the tiny language model: every projection of one attention and one delta-rule layer."""
    shapes = {"self_attn.q_proj": (256, 64), "self_attn.k_proj": (64, 64), "self_attn.v_proj": (64, 64),
              "self_attn.o_proj": (64, 128), "linear_attn.in_proj_qkv": (384, 64), "linear_attn.out_proj": (64, 128),
              "mlp.up_proj": (128, 64), "mlp.down_proj": (64, 128)}
    generator = torch.Generator().manual_seed(5)
    tensors = {}
    for layer, kinds in ((3, ("self_attn", "mlp")), (0, ("linear_attn", "mlp"))):
        for projection, (rows, columns) in shapes.items():
            if projection.split(".")[0] in kinds:
                name = f"base_model.model.model.layers.{layer}.{projection}"
                tensors[f"{name}.lora_A.weight"] = torch.randn(4, columns, generator=generator) * 0.01
                tensors[f"{name}.lora_B.weight"] = torch.randn(rows, 4, generator=generator) * 0.01
    folder.mkdir(parents=True)
    save_file(tensors, str(folder / "adapter_model.safetensors"))
    (folder / "adapter_config.json").write_text(json.dumps({"peft_type": "LORA", "r": 4, "lora_alpha": 4}))
    return folder / "adapter_model.safetensors"


def test_a_song_on_the_four_bit_checkpoint_with_a_lora_merged_into_its_packed_weights(tiny_models, tmp_path):
    # the generated checkpoint's 64-column rows tile the packed kernels at a 64-column chunk
    adapter = _adapter(tmp_path / "tiny-lora")
    service = Service(tmp_path / "service", tiny_models, env=PACKED_ENV,
                      extra=("--target", str(tiny_models / "lm-int4"), "--lora", str(adapter), "--lora-scale", "1"))
    try:
        service.wait(lambda: service.get("/api/info").get("readiness") in ("ready", "failed"), 600, "the models' start")
        info = service.get("/api/info")
        assert info["readiness"] == "ready", service.output()
        assert (info["lm_backend"], info["brevix_precision"]) == ("nanovllm", "INT4 (96 layers)"), info
        assert info["lora"]["name"] == "tiny-lora" and "lora_error" not in info, info
        created = service.post("/api/sessions", {"caption": "a quiet song about the sea", "lyrics":
                                                 "[Verse]\nwaves come in\nwaves go out", "seed": 11, "abc": True})
        events = follow(service, created["id"])
        record = service.get(f"/api/sessions/{created['id']}")
        assert record["status"] == "complete", json.dumps(events[-5:]) + service.output()
        assert "audio" in [event["event"] for event in events]
        log = (service.library / "logs" / "lm.log").read_text()
        assert "INT4 (96 layers)" in log
    finally:
        assert service.stop() == 0, service.output()
