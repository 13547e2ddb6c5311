// The launch object Start hands to the desktop, one case per rule, with the
// key order that the settings file keeps.
import { test } from "node:test";
import assert from "node:assert/strict";
import { choicesOf, launchObject, overlaid } from "../app/launch-choices.js";

const RECOMMENDED = { runtime: "vllm", tier: "24 GB", precision: "bf16", staged: false, low_vram: false, split_vocab: false, decoder_half: true };
const SAVED = { mode: "manual", precision: "int8", staged: true, low_vram: true, model: "brevix", loop_depth: 2, lora: "/x.safetensors", audiocpp: "supertonic", audiocpp_version: "abc" };
const ORV = { orv_lm: "0.6B", orv_dit: "turbo", orv_vae: "velkvae" };
const base = { saved: SAVED, recommended: RECOMMENDED, form: choicesOf(RECOMMENDED, false), mlx: false, forModels: false,
  touched: false, model: "brevix", card: false, orv: null, savedEngine: null, pin: "97ec89001d49" };

const CASES = [
  { name: "audio.cpp card with the saved engine's card keeps its build", given: { model: "supertonic", card: true, savedEngine: ["supertonic", "5f3e2d1c0b9a"] },
    sent: { mode: "auto", model: "audiocpp", audiocpp: "supertonic", audiocpp_version: "5f3e2d1c0b9a" } },
  { name: "audio.cpp card of another build takes the pinned one", given: { model: "moss-sfx", card: true, savedEngine: ["supertonic", "5f3e2d1c0b9a"] },
    sent: { mode: "auto", model: "audiocpp", audiocpp: "moss-sfx", audiocpp_version: "97ec89001d49" } },
  { name: "no recommendation: auto, the saved keys, the shared part", given: { recommended: null },
    sent: { mode: "manual", precision: "int8", staged: true, low_vram: true, model: "brevix", loop_depth: 2, lora: "/x.safetensors" } },
  { name: "no recommendation and nothing saved", given: { recommended: null, saved: null }, sent: { mode: "auto", model: "brevix" } },
  { name: "opened for the model step, form untouched: saved tuning stays", given: { forModels: true, form: { ...choicesOf(RECOMMENDED), precision: "int4" } },
    sent: { mode: "manual", precision: "int8", staged: true, low_vram: true, model: "brevix", loop_depth: 2, lora: "/x.safetensors" } },
  { name: "form equal to the recommendation: auto and only the shared part", given: {},
    sent: { mode: "auto", model: "brevix", loop_depth: 2 } },
  { name: "form equal, saved mode off stays off", given: { saved: { mode: "off", precision: "int4", loop_depth: 3 } },
    sent: { mode: "off", model: "brevix", loop_depth: 3 } },
  { name: "changed form: manual with the five choices", given: { touched: true, form: { ...choicesOf(RECOMMENDED), precision: "int4", split_vocab: true } },
    sent: { mode: "manual", precision: "int4", staged: false, low_vram: false, model: "brevix", loop_depth: 2, lora: "/x.safetensors",
      split_vocab: true, decoder_half: true } },
  { name: "Orvane 1.5 ticked sends its choices", given: { model: "orvane-1.5", orv: ORV },
    sent: { mode: "auto", model: "orvane-1.5", orv_lm: "0.6B", orv_dit: "turbo", orv_vae: "velkvae", loop_depth: 2 } },
  { name: "Orvane unticked keeps the saved choices", given: { saved: { orv_lm: "4B", orv_dit: "xl-sft", orv_vae: "official" }, model: "yue2" },
    sent: { mode: "auto", model: "yue2", orv_lm: "4B", orv_dit: "xl-sft", orv_vae: "official" } },
];

for (const c of CASES) {
  test(`launch object: ${c.name}`, () => {
    const sent = launchObject({ ...base, ...c.given });
    assert.equal(JSON.stringify(sent), JSON.stringify(c.sent));
  });
}

test("choices turn every flag into true or false and compare as text", () => {
  assert.deepEqual(choicesOf({ precision: "int8", staged: "true", low_vram: 1, extra: true }, false),
    { precision: "int8", staged: false, low_vram: false, split_vocab: false, decoder_half: false });
  assert.deepEqual(choicesOf({ staged: true, precision: "int8" }, true), { staged: true });
  assert.deepEqual(overlaid(RECOMMENDED, { mode: "manual", precision: "int4", decoder_half: false }, false),
    { precision: "int4", staged: false, low_vram: false, split_vocab: false, decoder_half: false });
});
