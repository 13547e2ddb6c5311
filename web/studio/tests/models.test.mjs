// What the page makes of the service's model documents: labels and paths of
// the running model, the switcher's choices and their labels, and the
// family facts the form follows.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import {
  choiceTask,
  currentChoice,
  generationModel,
  installedChoices,
  isCurrentChoice,
  loraSearchAddress,
  recipeLabel,
  supportsStreaming,
  switchLabel,
} from "../app/models.js";

describe("the running model's label and path", () => {
  for (const [name, info, expected] of [
    ["a document without readiness runs Brevix", {}, { label: "Brevix", path: "Brevix LM → DiT → Decoder" }],
    ["a ready document without a model runs Brevix", { readiness: "ready" }, { label: "Brevix", path: "Brevix LM → DiT → Decoder" }],
    ["no model while warming names none", { readiness: "warming" }, null],
    ["a known model while warming keeps its label", { readiness: "warming", model: "yue2" }, { label: "YuE2", path: "YuE2 AR → NAR → VAE" }],
    [
      "Orvane 1.5 with an XL SFT DiT and the community VAE",
      { model: "orvane-1.5", orv_lm: "4B", orv_dit: "xl-sft", orv_vae: "velkvae" },
      { label: "Orvane 1.5 XL · SFT", path: "4B LM → 4B SFT DiT → VelkVAE", brief: "Orvane 1.5 XL" },
    ],
    [
      "Orvane 1.5 with the small Turbo DiT",
      { model: "orvane-1.5", orv_lm: "0.6B", orv_dit: "turbo", orv_vae: "official" },
      { label: "Orvane 1.5 · Turbo", path: "0.6B LM → 2B Turbo DiT → VAE", brief: "Orvane 1.5" },
    ],
    ["Orvane 1.5 before its parts are known", { model: "orvane-1.5" }, { label: "Orvane 1.5", path: "LM → DiT → VAE", brief: "Orvane 1.5" }],
    ["Orvane 1.0", { model: "orvane-1.0" }, { label: "Orvane 1.0", path: "UMT5 → DiT → TonarchAE + Vocoder" }],
    ["an audio.cpp recipe with its family", { model: "audiocpp", audiocpp: "supertonic", family: "supertonic_tts" }, { label: "Supertonic 3", path: "supertonic_tts" }],
    ["the kokoro recipe's path is the engine", { model: "audiocpp", audiocpp: "cpp-tts-kokoro_82m_q8_0", family: "kokoro_tts" }, { label: "Kokoro 82M · Q8_0", path: "audio.cpp" }],
    ["audio.cpp without a recipe", { model: "audiocpp" }, { label: "audio.cpp", path: "audio.cpp" }],
  ]) {
    test(name, () => assert.deepEqual(generationModel(info), expected));
  }
});

describe("audio.cpp recipe labels", () => {
  for (const [id, label] of [
    ["brevix-q8", "Brevix · Q8"],
    ["moss-sfx", "MOSS SoundEffect v2"],
    ["cpp-tts-kokoro_82m_bf16", "Kokoro 82M · BF16"],
    ["cpp-sfx-rain_drops", "Rain Drops"],
    ["cpp-music-lofi_tts", "Lofi TTS"],
    ["cpp-tts-tts_small", "TTS Small"],
    ["cpp-tts-kokoro_82m_q4", "Kokoro 82m Q4"],
    ["my-Voice_v2", "My-Voice V2"],
  ]) {
    test(`${id} → ${label}`, () => assert.equal(recipeLabel(id), label));
  }
});

describe("the switcher's choices", () => {
  const everything = {
    brevix: true,
    yue2: true,
    orv10: true,
    orv15: [["4B", "xl-sft", "official"], ["0.6B", "turbo"], ["0.6B", "turbo", "velkvae"]],
    audiocpp: {
      versions: ["97ec89001d49", "external"],
      models: { supertonic: "tts", "moss-sfx": "sfx", "brevix-q4": "music" },
      supported: { external: ["supertonic", "moss-sfx"], "97ec89001d49": ["brevix-q4"] },
      recommended: "97ec89001d49",
    },
  };

  test("in order: Brevix, YuE2, complete 1.5 recipes, Orvane 1.0, then the external build's recipes", () => {
    assert.deepEqual(installedChoices(everything, { saved: { audiocpp_version: "97ec89001d49" } }), [
      { model: "brevix" },
      { model: "yue2" },
      { model: "orvane-1.5", orv_lm: "4B", orv_dit: "xl-sft", orv_vae: "official" },
      { model: "orvane-1.5", orv_lm: "0.6B", orv_dit: "turbo", orv_vae: "velkvae" },
      { model: "orvane-1.0" },
      { model: "audiocpp", audiocpp: "supertonic" },
      { model: "audiocpp", audiocpp: "moss-sfx" },
    ]);
  });

  test("a service on command-line model options offers nothing", () => {
    assert.deepEqual(installedChoices(everything, { model_source: "cli" }), []);
  });

  for (const [name, inventory, launch, ids] of [
    ["the saved build, without an external one", { versions: ["a", "b"], models: { x: "tts" }, supported: { a: ["x"], b: [] } }, { saved: { audiocpp_version: "a" } }, ["x"]],
    ["this start's build comes before the saved one", { versions: ["a", "b"], supported: { a: ["x"], b: ["y"] } }, { audiocpp_version: "b", saved: { audiocpp_version: "a" } }, ["y"]],
    ["the recommended build, which lists no recipes of its own: every model", { versions: ["a"], models: { x: "tts", y: "sfx" }, recommended: "a" }, {}, ["x", "y"]],
    ["a build that is not installed offers nothing", { versions: ["a"], supported: { a: ["x"] } }, { saved: { audiocpp_version: "gone" } }, []],
    ["no build at all", { versions: [], models: { x: "tts" } }, {}, []],
  ]) {
    test(`audio.cpp: ${name}`, () => {
      const offered = installedChoices({ audiocpp: inventory }, launch).map((choice) => choice.audiocpp);
      assert.deepEqual(offered, ids);
    });
  }

  test("a choice's task: the recipe's kind, and music for every other family", () => {
    const inventory = everything.audiocpp;
    assert.equal(choiceTask({ model: "audiocpp", audiocpp: "moss-sfx" }, inventory), "sfx");
    assert.equal(choiceTask({ model: "audiocpp", audiocpp: "unknown" }, inventory), "music");
    assert.equal(choiceTask({ model: "yue2" }, inventory), "music");
  });

  test("the running choice is the launch document over the defaults", () => {
    const current = currentChoice({ model: "orvane-1.5", orv_lm: "4B", orv_dit: "xl-sft" });
    assert.ok(isCurrentChoice({ model: "orvane-1.5", orv_lm: "4B", orv_dit: "xl-sft", orv_vae: "official" }, current));
    assert.ok(!isCurrentChoice({ model: "orvane-1.5", orv_lm: "4B", orv_dit: "xl-sft", orv_vae: "velkvae" }, current));
    assert.ok(isCurrentChoice({ model: "brevix" }, currentChoice({})));
  });

  test("switch labels name the 1.5 recipe's parts and the audio.cpp engine", () => {
    assert.equal(switchLabel({ model: "orvane-1.5", orv_lm: "0.6B", orv_dit: "turbo", orv_vae: "velkvae" }), "Orvane 1.5 · Turbo · 0.6B LM · VelkVAE");
    assert.equal(switchLabel({ model: "orvane-1.5", orv_lm: "4B", orv_dit: "xl-sft", orv_vae: "official" }), "Orvane 1.5 XL · SFT · 4B LM · Official VAE");
    assert.equal(switchLabel({ model: "audiocpp", audiocpp: "brevix-f16" }), "Brevix · F16 · audio.cpp");
    assert.equal(switchLabel({ model: "yue2" }), "YuE2");
  });
});

describe("family facts", () => {
  for (const [info, streams] of [
    [{}, true],
    [{ model: "brevix" }, true],
    [{ model: "orvane-1.5" }, false],
    [{ model: "orvane-1.5", streaming: true }, true],
    [{ model: "audiocpp", streaming: "true" }, false],
    [{ model: "yue2", streaming: true }, false],
  ]) {
    test(`streaming for ${JSON.stringify(info)}: ${streams}`, () => assert.equal(supportsStreaming(info), streams));
  }

  test("the community search never carries a local path, and an XL DiT is searched by name", () => {
    const address = (info) => decodeURIComponent(new URL(loraSearchAddress(info)).searchParams.get("search"));
    assert.equal(address({ model: "orvane-1.5", orv_dit: "xl-turbo", lora: { name: "/home/me/adapter" } }), "orvane-1.5-xl-turbo LoRA");
    assert.equal(address({ model: "orvane-1.5", orv_dit: "sft" }), "Orvane-v1.5 LoRA");
    assert.equal(address({}), "Tunewick-V1-Brevix LoRA");
    assert.equal(address({ model: "orvane-1.0" }), "Orvane-v1 LoRA");
  });
});
