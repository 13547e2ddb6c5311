// The Settings dialog's launch object and runtime readout, as pure functions
// of the launch, start-up and state documents.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { desktopSetupAddress, kvMib, launchChoices, orvSetupCommand, recommendedFill, savedChoices, withoutAdapter } from "../app/launch-choices.js";
import { appliedChoices, overriddenChoices, planningGpu, runtimeFacts, runtimeSummary } from "../app/runtime-facts.js";

const PLAN = { runtime: "vllm", precision: "bf16", staged: false, low_vram: false, split_vocab: false, decoder_half: true, gpu_memory_utilization: 0.6, kv_cache_memory_bytes: 4294967296, tier: "24 GB" };
const form = (fields) => ({ depth: 2, pick: { model: "brevix" }, mode: "manual", precision: "", staged: false, low_vram: false, split_vocab: false, decoder_half: false, audio_vram_gib: null, gpu_memory_utilization: null, kv_cache_mib: null, ...fields });

describe("the launch object a save writes", () => {
  const saved = { mode: "manual", with_drafter: false, compile_audio: true, precision: "int8", lora: "/a.safetensors", lora_scale: 0.5 };
  for (const [name, launch, fields, expected] of [
    [
      "manual keeps the saved drafter and audio-compile choices it has no control for",
      { recommended: PLAN, saved, loop_depth: 2 },
      { precision: "int8", decoder_half: true },
      { mode: "manual", loop_depth: 2, model: "brevix", staged: false, with_drafter: false, compile_audio: true, precision: "int8", low_vram: false, split_vocab: false, decoder_half: true },
    ],
    [
      "a KV cache of 512 MiB is written in bytes, a share and an audio cap only when set",
      { recommended: PLAN, saved: {} },
      { low_vram: true, audio_vram_gib: 6, gpu_memory_utilization: 0.72, kv_cache_mib: 512 },
      { mode: "manual", loop_depth: 2, model: "brevix", staged: false, low_vram: true, split_vocab: false, decoder_half: false, audio_vram_gib: 6, gpu_memory_utilization: 0.72, kv_cache_memory_bytes: 536870912 },
    ],
    [
      "an audio cap without low-memory mode is left out",
      { recommended: PLAN, saved: {} },
      { audio_vram_gib: 6 },
      { mode: "manual", loop_depth: 2, model: "brevix", staged: false, low_vram: false, split_vocab: false, decoder_half: false },
    ],
    [
      "on MLX manual saves only the mode, depth, model and staged flag",
      { recommended: { ...PLAN, runtime: "mlx" }, saved: { mode: "manual" } },
      { precision: "int4", staged: true, low_vram: true, kv_cache_mib: 512 },
      { mode: "manual", loop_depth: 2, model: "brevix", staged: true },
    ],
    ["auto writes nothing of the manual choices", { recommended: PLAN, saved }, { mode: "auto", depth: 3, precision: "int4" }, { mode: "auto", loop_depth: 3, model: "brevix" }],
    ["off likewise", { recommended: PLAN, saved }, { mode: "off" }, { mode: "off", loop_depth: 2, model: "brevix" }],
    [
      "without a hardware plan the saved choices stay, with this start's mode",
      { mode: "auto", saved: { mode: "manual", with_drafter: false, kv_cache_memory_bytes: 536870912 } },
      { depth: 1 },
      { mode: "auto", with_drafter: false, kv_cache_memory_bytes: 536870912, loop_depth: 1, model: "brevix" },
    ],
    [
      "a locked depth select keeps the saved depth",
      { recommended: PLAN, saved: { loop_depth: 3 } },
      { mode: "auto", depth: null },
      { mode: "auto", loop_depth: 3, model: "brevix" },
    ],
    [
      "another family keeps the product model's tuning as saved",
      { recommended: PLAN, saved: { mode: "manual", precision: "int8" } },
      { pick: { model: "orvane-1.5", orv_lm: "0.6B", orv_dit: "xl-turbo", orv_vae: "velkvae" } },
      { mode: "manual", precision: "int8", loop_depth: 2, model: "orvane-1.5", orv_lm: "0.6B", orv_dit: "xl-turbo", orv_vae: "velkvae" },
    ],
    [
      "an audio.cpp pick names its recipe and build",
      { saved: {} },
      { pick: { model: "audiocpp", audiocpp: "supertonic", audiocpp_version: "external" } },
      { mode: "auto", loop_depth: 2, model: "audiocpp", audiocpp: "supertonic", audiocpp_version: "external" },
    ],
  ]) {
    test(name, () => assert.deepEqual(launchChoices(launch, form(fields)), expected));
  }

  test("nothing is written before the launch document was read", () => {
    assert.equal(launchChoices(null, form({})), undefined);
  });

  test("a save never carries the adapter; the LoRA dialog alone changes it", () => {
    assert.deepEqual(withoutAdapter({ mode: "auto", lora: "/a", lora_scale: 1, model: "brevix" }), { mode: "auto", model: "brevix" });
  });

  test("KV 512 MiB saved as 536,870,912 bytes is shown as 512 again", () => {
    const bytes = launchChoices({ recommended: PLAN, saved: {} }, form({ kv_cache_mib: 512 })).kv_cache_memory_bytes;
    assert.equal(bytes, 536870912);
    assert.equal(savedChoices({ recommended: PLAN, saved: { kv_cache_memory_bytes: bytes } }).kv_cache_mib, 512);
    assert.equal(kvMib(PLAN.kv_cache_memory_bytes), 4096);
  });

  test("the fields: the plan's switches, then the saved choices over them; precision, share and KV only as saved", () => {
    assert.deepEqual(recommendedFill(PLAN), { precision: "", staged: false, low_vram: false, split_vocab: false, decoder_half: true, audio_vram_gib: null, gpu_memory_utilization: null, kv_cache_mib: null });
    assert.deepEqual(savedChoices({ recommended: PLAN, saved: { staged: true, decoder_half: false, precision: "fp8" } }), {
      precision: "fp8",
      staged: true,
      low_vram: false,
      split_vocab: false,
      decoder_half: false,
      audio_vram_gib: null,
      gpu_memory_utilization: null,
      kv_cache_mib: null,
    });
  });

  test("setup commands and the desktop's setup addresses of a pick", () => {
    assert.equal(orvSetupCommand({ orv_lm: "4B", orv_dit: "xl-sft", orv_vae: "velkvae" }), "tunewick setup --model orvane-1.5 --orv-lm 4B --orv-dit xl-sft --orv-vae velkvae");
    assert.equal(desktopSetupAddress({ model: "orvane-1.5", orv_lm: "0.6B", orv_dit: "turbo", orv_vae: "official" }), "/__desktop/setup?orv_lm=0.6B&orv_dit=turbo&orv_vae=official");
    assert.equal(desktopSetupAddress({ model: "orvane-1.0" }), "/__desktop/setup?add=orv10");
    assert.equal(desktopSetupAddress({ model: "audiocpp" }), "/__desktop/setup");
    assert.equal(desktopSetupAddress({ model: "brevix" }), "/__desktop/setup?add=brevix");
  });
});

describe("the runtime readout", () => {
  const launch = {
    hardware: { gpus: [{ vendor: "intel", name: "Arc" }, { vendor: "nvidia", name: "RTX 4090", driver: "550.54", total_bytes: 25757220864, free_bytes: 24117248000 }], simulated: true },
    recommended: PLAN,
    mode: "manual",
    applied: { precision: "int8", staged: false, low_vram: true, split_vocab: false, decoder_half: true, audio_vram_gib: 6, gpu_memory_utilization: 0.6, language_model: "vllm", audio: "pytorch" },
    saved: { mode: "manual", precision: "int4", staged: false, kv_cache_memory_bytes: 536870912, compile_audio: true },
    loop_depth: 3,
  };
  const startup = {
    seconds: 41.25,
    models: [{ name: "Language model", status: "loaded", seconds: 12.04 }, { name: "DiT", status: "failed", error: "Models are not ready" }, { name: "Decoder" }],
    warmup: { lm: { status: "warmed", seconds: 3.3 }, dit: { status: "failed" }, decoder: { status: "warmed", seconds: 0.41 } },
  };
  const info = { readiness: "failed", audio_device: "cuda:0" };
  const config = { "kv-cache-memory-bytes": "1073741824", "gpu-memory-utilization": "0", staged: "true" };

  test("each row, with the failed model and warm-up marked failed", () => {
    const rows = Object.fromEntries(runtimeFacts({ launch, startup, config, info }).map((row) => [row.key, [row.value, row.state]]));
    assert.deepEqual(rows, {
      "settings.runtime.status": ["Warm-up failed", "failed"],
      "settings.runtime.gpu": ["RTX 4090 · driver 550.54 · simulated memory", undefined],
      "settings.runtime.vram": ["24.0 GiB · 22.5 GiB free", undefined],
      "settings.runtime.backend": ["language model vLLM · audio PyTorch (cuda:0)", undefined],
      "settings.runtime.precision": ["INT8", undefined],
      "settings.loop_depth": ["3", undefined],
      "settings.generation": ["staged", undefined],
      "settings.runtime.switches": ["low-memory mode, half-precision decoder, audio models up to 6 GiB", undefined],
      "settings.runtime.vllm": ["60% of GPU memory · KV cache 1024 MiB", undefined],
      "settings.runtime.config": ["my own choices · 24 GB", undefined],
      "settings.runtime.startup": ["41.3 s", undefined],
      "settings.runtime.load": ["Language model 12.0 s · DiT failed: Models are not ready · Decoder …", "failed"],
      "settings.runtime.warmup": ["Language model 3.3 s · DiT … · Decoder 0.4 s", "failed"],
    });
    assert.equal(runtimeSummary({ launch, startup, config, info }), "RTX 4090 · vLLM · INT8");
  });

  test("a saved manual precision this start did not apply is overridden; in auto mode nothing is", () => {
    assert.deepEqual(overriddenChoices(launch, appliedChoices(launch, config)), ["precision", "kv_cache_memory_bytes"]);
    assert.deepEqual(overriddenChoices({ ...launch, saved: { ...launch.saved, mode: "auto" } }, appliedChoices(launch, config)), []);
  });

  test("the planning GPU is the first of a vendor with a plan, else the first", () => {
    assert.equal(planningGpu(launch.hardware.gpus).name, "RTX 4090");
    assert.equal(planningGpu([{ vendor: "intel", name: "Arc" }]).name, "Arc");
    assert.equal(planningGpu([]), null);
  });

  test("a whole-song family shows no core passes, and the sampled GPU stands in for an unlisted one", () => {
    const rows = runtimeFacts({
      launch: { mode: "auto", applied: {} },
      startup: { hardware: { gpus: [{ name: "Apple M3", total_bytes: 34359738368, available_bytes: 17179869184, memory_kind: "Unified memory" }] } },
      info: { model: "yue2", warmup_seconds: 9 },
    });
    const keys = rows.map((row) => row.key);
    assert.ok(!keys.includes("settings.loop_depth"));
    assert.deepEqual(rows.find((row) => row.key === "settings.runtime.unified"), { key: "settings.runtime.unified", value: "32.0 GiB · 16.0 GiB free", sampled: true });
    assert.equal(rows.find((row) => row.key === "settings.generation").value, "Whole song");
    assert.equal(rows.find((row) => row.key === "settings.runtime.config").value, "nothing chosen automatically");
    assert.equal(rows.find((row) => row.key === "settings.runtime.startup").value, "9.0 s");
  });
});
