// The generation-inputs rules, export and import alike.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  adapterIdentity,
  desktopInputsAddress,
  generationInputFile,
  inputFileName,
  inputFileText,
  planFields,
  planPreviewFields,
  portableInputs,
  readGenerationInputFile,
  versionInputs,
} from "../app/inputs.js";

const base = { caption: "a song", lyrics: "la", abc: false, music: true, streaming: true, seed: 5 };
const sampling = {
  plan: { temperature: 1, top_k: 30, top_p: 0.9, penalty: 1, window: 0 },
  abc: { temperature: 0.7, top_k: 30, top_p: 0.9, penalty: 1.005, window: 100 },
  music: { temperature: 1, top_k: 100, top_p: 0.95, penalty: 1.2, window: 50 },
};
const sha = "AB".repeat(32);

const refused = [
  ["not an object", [], "inputs.direct_only"],
  ["another model", { ...base, model: "yue2" }, "inputs.direct_only"],
  ["an upload", { ...base, upload: true }, "inputs.direct_only"],
  ["a score", { ...base, score: "X:1" }, "inputs.direct_only"],
  ["a reference", { ...base, reference_id: "f".repeat(32) }, "inputs.direct_only"],
  ["blank caption", { ...base, caption: "  " }],
  ["no lyrics", { ...base, lyrics: undefined }],
  ["4097 code points", { ...base, caption: "😀".repeat(4000), lyrics: "x".repeat(97) }],
  ["keyscale with a line break", { ...base, keyscale: "C\nmajor" }],
  ["timesignature with a think tag", { ...base, timesignature: "<think>4/4" }],
  ["keyscale with a special token", { ...base, keyscale: "C <|end|>" }],
  ["language of four letters", { ...base, language: "engl" }],
  ["plan caption None", { ...base, plan_caption: "  None " }],
  ["plan caption n/a", { ...base, plan_caption: "N/A" }],
  ["plan caption too long", { ...base, plan_caption: "x".repeat(2049) }],
  ["prompt replacement without a plan caption", { ...base, plan_caption_prompt: true }],
  ["abc and music both off", { ...base, music: false }],
  ["streaming missing", { ...base, streaming: undefined }],
  ["no seed", { ...base, seed: undefined }],
  ["seed below zero", { ...base, seed: -1 }],
  ["seed not whole", { ...base, seed: 1.5 }],
  ["redo 20", { ...base, redo: 20 }],
  ["score batch 5", { ...base, score_batch: 5 }],
  ["steps 0", { ...base, steps: 0 }],
  ["concurrency 5", { ...base, concurrency: 5 }],
  ["duration 601", { ...base, duration: 601 }],
  ["bpm infinite", { ...base, bpm: Infinity }],
  ["a null sampler", { ...base, sampler: null }],
  ["an unknown sampler", { ...base, sampler: "rk4" }],
  ["sampling as a list", { ...base, sampling: [] }],
  ["sampling stage missing", { ...base, sampling: { plan: sampling.plan, abc: sampling.abc } }],
  ["top_k not whole", { ...base, sampling: { ...sampling, music: { ...sampling.music, top_k: 1.5 } } }],
  ["temperature too low", { ...base, sampling: { ...sampling, plan: { ...sampling.plan, temperature: 0.01 } } }],
  [
    "a replaced prompt over 4096",
    { ...base, lyrics: "x".repeat(2040), plan_caption: "y".repeat(2048), plan_caption_prompt: true },
  ],
];

for (const [name, source, key = "inputs.invalid"] of refused) {
  test(`portableInputs refuses ${name}`, () => {
    assert.throws(() => portableInputs(source), (failure) => failure.key === key);
  });
}

test("portableInputs keeps the portable keys in order and drops the rest", () => {
  const out = portableInputs({
    batch: 3,
    workspace: "w",
    path: "/x",
    sampling,
    seed: 9,
    streaming: false,
    music: true,
    abc: true,
    plan_caption: "  a   b\n c ",
    language: "EN",
    sampler: "euler50",
    timesignature: null,
    keyscale: "A minor",
    lyrics: "l",
    caption: "c",
    duration: null,
    bpm: 120,
  });
  assert.deepEqual(Object.keys(out), [
    "caption", "lyrics", "keyscale", "timesignature", "sampler", "language", "plan_caption",
    "abc", "music", "streaming", "seed", "duration", "bpm", "sampling",
  ]);
  assert.equal(out.plan_caption, "a b c");
  assert.equal(out.language, "en");
  assert.equal(out.duration, null);
});

test("4096 code points of caption and lyrics pass", () => {
  assert.doesNotThrow(() => portableInputs({ ...base, caption: "😀".repeat(4000), lyrics: "x".repeat(96) }));
});

test("adapterIdentity keeps name, strength and a lower-case digest only", () => {
  assert.equal(adapterIdentity(null), null);
  assert.deepEqual(adapterIdentity({ name: "warm", scale: 0.8, sha256: sha, path: "/secret/warm.safetensors" }), {
    name: "warm",
    scale: 0.8,
    sha256: sha.toLowerCase(),
  });
  for (const bad of [{ name: "a/b", scale: 1, sha256: sha }, { name: "a", scale: 0, sha256: sha }, { name: "a", scale: 2.5, sha256: sha }, { name: "a", scale: 1, sha256: "ab" }, { name: "\u0007", scale: 1, sha256: sha }]) {
    assert.throws(() => adapterIdentity(bad), (failure) => failure.key === "inputs.invalid");
  }
});

test("an exported file reads back to the same options", () => {
  const source = { ...base, sampling, redo: 32, brevix_precision: "BF16", loop_depth: 2, fixed_window: true, lora: null, model: "brevix" };
  const file = generationInputFile(source);
  assert.deepEqual(Object.keys(file), ["format", "version", "options", "runtime"]);
  assert.deepEqual(file.runtime, { model: "brevix", lora: null, brevix_precision: "BF16", loop_depth: 2, fixed_window: true });
  const text = inputFileText(file);
  assert.ok(text.endsWith("}\n") && text.includes('\n  "version": 1'));
  assert.deepEqual(readGenerationInputFile(text, null), file.options);
});

test("the file's adapter must be the running one", () => {
  const lora = { name: "warm", scale: 0.5, sha256: sha };
  const withLora = inputFileText(generationInputFile({ ...base, lora }));
  const without = inputFileText(generationInputFile(base));
  assert.throws(() => readGenerationInputFile(withLora, null), (failure) => failure.key === "inputs.lora" && failure.message.includes("warm") && failure.message.includes("0.5"));
  assert.throws(() => readGenerationInputFile(withLora, { ...lora, scale: 0.6 }), (failure) => failure.key === "inputs.lora");
  assert.doesNotThrow(() => readGenerationInputFile(withLora, { ...lora, sha256: sha.toLowerCase() }));
  assert.throws(() => readGenerationInputFile(without, lora), (failure) => failure.key === "inputs.remove_lora");
  assert.doesNotThrow(() => readGenerationInputFile(without, null));
});

test("files of another format, version or runtime are invalid", () => {
  const file = generationInputFile(base);
  for (const text of ["{", "null", JSON.stringify({ ...file, format: "x" }), JSON.stringify({ ...file, version: 2 }), JSON.stringify({ ...file, runtime: { model: "yue2" } })]) {
    assert.throws(() => readGenerationInputFile(text, null), (failure) => failure.key === "inputs.invalid");
  }
});

test("planFields takes a plain language code and the plan's values", () => {
  assert.deepEqual(planFields({ language: " EN , zh", caption: "c", bpm: 90, duration: 30, keyscale: "A minor", timesignature: "3" }), {
    language: "en",
    plan_caption: "c",
    bpm: 90,
    duration: 30,
    keyscale: "A minor",
    timesignature: "3",
  });
  assert.deepEqual(planFields({ language: "english", caption: "" }), {});
});

test("a saved plan preview is reused as a request for its song", () => {
  const preview = { options: { ...base, music: false }, plan: { bpm: 80, caption: "from the plan" } };
  assert.deepEqual(versionInputs(preview), { ...base, bpm: 80, plan_caption: "from the plan", music: true });
  assert.equal(versionInputs({ options: base, plan: { bpm: 80 } }), base);
});

// A preview sent from the form entries `sent` under epoch 3, its plan arrived.
const previewed = (options = { seed: 7 }) => ({ options, plan: { bpm: 80, caption: "from the plan" }, planPreview: { form: "sent", epoch: 3 } });
const planned = [
  ["fills the plan and the seed", previewed(), { epoch: 3, replay: false, form: "sent" }, { plan_caption: "from the plan", bpm: 80, seed: 7 }],
  ["a random seed stays the listener's", previewed({}), { epoch: 3, replay: false, form: "sent" }, { plan_caption: "from the plan", bpm: 80 }],
  ["the form edited while waiting", previewed(), { epoch: 3, replay: false, form: "edited" }, null],
  ["a preview the page moved on from", previewed(), { epoch: 4, replay: false, form: "sent" }, null],
  ["a replayed log", previewed(), { epoch: 3, replay: true, form: "sent" }, null],
  ["a preview already applied", { ...previewed(), planPreview: { form: null, epoch: 3 } }, { epoch: 3, replay: false, form: "sent" }, null],
  ["no plan yet", { ...previewed(), plan: undefined }, { epoch: 3, replay: false, form: "sent" }, null],
  ["a song that is no preview", { ...previewed(), planPreview: undefined }, { epoch: 3, replay: false, form: "sent" }, null],
];
for (const [name, version, now, wanted] of planned) {
  test(`a plan preview's plan and the form: ${name}`, () => {
    assert.deepEqual(planPreviewFields(version, now), wanted);
  });
}

test("download names and the desktop's address", () => {
  assert.equal(inputFileName('a/b\\c:d*e?f"g<h>i|j'), "a_b_c_d_e_f_g_h_i_j.json");
  const address = desktopInputsAddress("x".repeat(70) + " y", '{"a": 1}');
  assert.ok(address.startsWith(`/__desktop/inputs#title=${"x".repeat(60)}&json=`));
  assert.equal(new URLSearchParams(address.split("#")[1]).get("json"), '{"a": 1}');
  assert.ok(desktopInputsAddress("a b", "{}").includes("title=a+b"));
});
