// What the computer, configuration and model pages show, from plain
// snapshots: the card and its memory, the plan against the form, the status
// rows, and the catalogue's families, variants and filters.
import { test } from "node:test";
import assert from "node:assert/strict";
import { families, factsLine, languagesOf, matches, variantLabel, visibleTiles } from "../app/catalogue.js";
import { computerView } from "../app/computer.js";
import { planView } from "../app/plan.js";
import { modelsStatus, playable } from "../app/readiness.js";
import { pageScripts } from "./page-scripts.mjs";

const { t: labels, languageNames } = await pageScripts();
const t = labels("en");
const GIB = 2 ** 30;
const card = (name, total, free, extra = {}) => ({ name, total_bytes: total * GIB, free_bytes: free === null ? null : free * GIB, driver: "550", ...extra });
const hardware = (gpus, extra = {}) => ({ os: "linux", arch: "x86_64", ram_bytes: 31.6 * GIB, unified_memory: false, gpus, simulated: false, ...extra });
const PLAN = { runtime: "vllm", supported: true, tier: "24 GB", precision: "bf16", staged: false, low_vram: false, split_vocab: false, decoder_half: true, basis: "measured" };

const MEMORY_CASES = [
  { name: "1.5 GiB in use: no warning", free: 22.5, warned: false, used: "1.5 GiB used by other programs" },
  { name: "2.5 GiB in use: a warning", free: 21.5, warned: true, used: "2.5 GiB used by other programs" },
  { name: "more free than the total: nothing used", free: 30, warned: false, used: "0 MiB used by other programs" },
  { name: "a few hundred MiB in use show as MiB", free: 24 - 300 / 1024, warned: false, used: "300 MiB used by other programs" },
];
for (const c of MEMORY_CASES) {
  test(`computer page: ${c.name}`, () => {
    const view = computerView(hardware([card("NVIDIA GeForce RTX 4090", 24, c.free)]), PLAN, false, t);
    assert.equal(view.meter.used, c.used);
    assert.equal(view.notes.some((note) => note.warn && note.text.startsWith("Other programs are using")), c.warned);
    assert.ok(view.meter.share >= 0 && view.meter.share <= 1);
  });
}

test("computer page: names, tag and facts", () => {
  const cards = [card("nvidia geforce RTX 4090", 24, null), card("NVIDIA RTX A2000", 12.4, null), card("Intel UHD", 0.5, null)];
  const view = computerView(hardware(cards, { simulated: true }), PLAN, false, t);
  assert.equal(view.headline, "RTX 4090");
  assert.equal(view.tag, "24 GB class (simulated)");
  assert.equal(view.meter, null);
  assert.deepEqual(view.facts, [["Graphics memory", "24.0 GiB"], ["Driver", "550"], ["Another graphics card", "RTX A2000 · 12.4 GiB"],
    ["Another graphics card", "Intel UHD · 512 MiB"], ["Memory", "31.6 GiB"], ["System", "linux x86_64"]]);
  const none = computerView(hardware([]), null, false, t);
  assert.equal(none.headline, "No NVIDIA graphics card found");
  assert.deepEqual(none.notes, [{ text: "The service will use its own defaults on this computer.", warn: false }]);
  const weak = computerView(hardware([card("GeForce GT 710", 2, null)]), { ...PLAN, supported: false, tier: "2 GB" }, false, t);
  assert.ok(weak.notes.some((note) => note.text.startsWith("This graphics card has less memory")));
});

test("configuration page: no recommendation means the service's defaults", () => {
  const view = planView(null, {}, false, 4, t);
  assert.deepEqual([view.origin, view.title, view.text, view.showAdjust, view.showReset],
    ["Default", "Service defaults", "Nothing needs choosing on this computer: the service uses its own defaults here.", false, false]);
});

test("configuration page: the recommendation against the form", () => {
  const form = { precision: "bf16", staged: false, low_vram: false, split_vocab: false, decoder_half: true };
  const equal = planView({ ...PLAN, basis: "emulated" }, form, false, 4, t);
  assert.deepEqual([equal.origin, equal.title, equal.text], ["Recommended", "BF16 · Streamed", "Chosen for graphics cards of the 24 GB class."]);
  assert.deepEqual(equal.facts.map(([name]) => name), ["Language model", "Generation", "Memory saving", "Basis"]);
  assert.equal(equal.facts[2][1], "Half-precision decoder");
  assert.deepEqual(equal.notes, ["This configuration was run on a larger card with part of its memory occupied, not on a card of this size."]);
  const mine = planView(PLAN, { ...form, precision: "int4", staged: true, low_vram: true }, false, 4, t);
  assert.deepEqual([mine.origin, mine.title, mine.text, mine.showReset], ["Your choice", "INT4 · Staged",
    "The recommendation for a 24 GB card is BF16, Streamed.", true]);
  assert.equal(mine.facts[2][1], "Low-memory mode, Half-precision decoder");
  assert.equal(mine.facts.length, 3);
  const chip = planView({ runtime: "mlx", tier: "Apple silicon", staged: true, basis: "estimate", supported: true }, { staged: true }, true, 8, t);
  assert.deepEqual([chip.title, chip.text, chip.facts[0][1]], ["Staged", "Chosen for this chip.", "8-bit"]);
  assert.equal(chip.notes.length, 2);
});

const context = { cards: {}, savedEngine: null, pin: "97ec89001d49", names: (id) => id, mlx: false, recommended: PLAN, precision: "bf16" };
const picks = (extra = {}) => ({ brevix: true, yue2: false, orv15: false, orv10: false, sheetsage2: false, orv: null, cards: [], ...extra });
const folder = (extra = {}) => ({ path: "/m", exists: true, weights: { orv10: false, yue2: false, sheetsage2: false, orv15: [] }, precisions: ["bf16"],
  mlx_bits: null, drafter: false, dit: true, decoder: true, loads: "bf16", yue2: false, orv10: false, sheetsage2: false, orv15: [],
  audiocpp: [], audio_engine_ready: false, ...extra });

const STATUS_CASES = [
  { name: "no folder", inspection: null, picks: picks(), ready: false, hint: "Choose a folder with the models, or download them, to continue.", notes: ["No folder chosen yet."] },
  { name: "a folder in the field, its inspection not back (a download into it)", inspection: null, picks: picks(), context: { folder: "/m" }, ready: false, notes: [] },
  { name: "a folder still to make", inspection: folder({ exists: false }), picks: picks(), ready: false, notes: ["Setup will create this folder when you download the files."] },
  { name: "a folder still to make where nothing can be written", inspection: folder({ exists: false }), picks: picks(), context: { unwritable: true }, ready: false, notes: [] },
  { name: "complete product model", inspection: folder(), picks: picks(), ready: true,
    hint: "The first start installs the Python environment and loads the models; this takes a few minutes.", rows: ["Language model BF16", "DiT Found", "Audio decoder Found"] },
  { name: "INT8 asked, BF16 loads", inspection: folder(), picks: picks(), context: { precision: "int8" }, ready: true,
    notes: ["INT8 is not installed here; the full-precision model will be loaded instead, and it needs more memory than this configuration assumes."] },
  { name: "YuE2 files without environment", inspection: folder({ weights: { yue2: true } }), picks: picks({ brevix: false, yue2: true }), ready: false,
    hint: "Set up the runtime to use the models found here.", rows: ["YuE2 Found · setup needed"] },
  { name: "nothing playable", inspection: folder(), picks: picks({ brevix: false, sheetsage2: true }), ready: false, hint: "Select a generation model to start." },
  { name: "a speech card still to fetch with the engine", inspection: folder(), picks: picks({ brevix: false, cards: ["supertonic"] }),
    context: { cards: { supertonic: { download_only: false } } }, ready: false, rows: ["audio.cpp · 97ec89001d49 To install", "supertonic To download"] },
];
for (const c of STATUS_CASES) {
  test(`model step: ${c.name}`, () => {
    const view = modelsStatus(c.inspection, c.picks, { ...context, ...(c.context || {}) }, t);
    assert.equal(view.ready, c.ready);
    if (c.hint) assert.equal(view.hint, c.hint);
    if (c.notes) assert.deepEqual(view.notes.map((note) => note.text), c.notes);
    if (c.rows) assert.deepEqual(view.rows.map((row) => `${row.name} ${row.text}`), c.rows);
  });
}

// A part of the product model missing from the folder is named as a user
// knows it, in every language of the page, never by its folder's name.
const MISSING_PARTS = [
  { name: "no language model", inspection: folder({ precisions: [], loads: null }), mlx: false },
  { name: "no language model for the chip", inspection: folder({ precisions: [], loads: null, drafter: true }), mlx: true },
  { name: "no draft model for the chip", inspection: folder({ mlx_bits: 4 }), mlx: true },
];
for (const c of MISSING_PARTS) {
  test(`model step, in every language: ${c.name}`, () => {
    for (const language of Object.keys(languageNames)) {
      const notes = modelsStatus(c.inspection, picks(), { ...context, mlx: c.mlx }, labels(language)).notes.map((note) => note.text);
      assert.equal(notes.length, 1, language);
      assert.match(notes[0], /Brevix/, `${language}: ${notes[0]}`);
      assert.doesNotMatch(notes[0], /\b(lm|drafter)(-[a-z0-9]+)*\b/, `${language}: ${notes[0]}`);
    }
  });
}

test("playable models: native ones in order, then cards that can run", () => {
  const cards = { a: { download_only: false }, b: { download_only: true } };
  assert.deepEqual(playable(picks({ orv10: true, yue2: true, cards: ["b", "a"] }), cards), ["brevix", "yue2", "orvane-1.0", "a"]);
});

const CARDS = {
  "tts-x": { kind: "tts", family: "kokoro_tts", title: "Kokoro", label: "Kokoro Q8", format: "gguf", backend: "cpu" },
  "sup-f16": { kind: "tts", family: "supertonic", title: "Supertonic 3", label: "Supertonic 3 F16", format: "gguf", size: 2 * GIB, backend: "cpu" },
  supertonic: { kind: "tts", family: "supertonic", title: "Supertonic 3", label: "Supertonic 3 Q8", format: "gguf", size: 0.4 * GIB, backend: "cpu" },
  "sup-files": { kind: "tts", family: "supertonic", title: "Supertonic 3", label: "Supertonic 3", format: "gguf", download_only: true },
  "sup-q8_0": { kind: "tts", family: "supertonic", title: "Supertonic 3", label: "Supertonic 3 Q8_0", format: "gguf", backend: "cpu" },
  "sup-rec": { kind: "tts", family: "supertonic", title: "Supertonic 3", label: "Supertonic 3 Rec", format: "gguf", backend: "cpu", recommended: true },
  "a-voice": { kind: "tts", family: "aardvark", title: "Aardvark", label: "Aardvark", format: "gguf", backend: "cuda", languages: ["en-US", "zh_CN", "English", "yue"] },
  loose: { kind: "tts", title: "No family" },
};

test("catalogue: featured families first, then by name; variants by rank", () => {
  const list = families(CARDS, null);
  assert.deepEqual(list.map((f) => f.family), ["supertonic", "kokoro_tts", "aardvark"]);
  assert.deepEqual(list[0].variants.map(([id]) => id), ["supertonic", "sup-rec", "sup-q8_0", "sup-f16", "sup-files"]);
  assert.deepEqual(families(CARDS, "sup-f16")[0].variants[0][0], "sup-f16");
});

test("catalogue: menu entries, facts, languages and filters", () => {
  assert.equal(variantLabel(CARDS["sup-f16"], "Supertonic 3"), "F16");
  assert.equal(variantLabel(CARDS["sup-files"], "Supertonic 3"), "GGUF");
  for (const [label, shown] of [["Brevix GGUF · Q4", "Q4"], ["Brevix GGUF - Q8_0", "Q8_0"], ["Brevix GGUF 1", "Brevix GGUF 1"], ["Brevix GGUF · 2", "Brevix GGUF · 2"]]) {
    assert.equal(variantLabel({ label, format: "gguf" }, "Brevix GGUF"), shown, label);
  }
  assert.equal(factsLine(CARDS["sup-files"], t), "Download only · GGUF");
  assert.equal(factsLine({ ...CARDS.supertonic, status: "community", gated: true }, t), "CPU · 410 MiB · Community · Access required");
  assert.deepEqual(languagesOf(CARDS["a-voice"]), ["en", "zh", "yue"]);
  assert.equal(matches("tts-x", CARDS["tts-x"], { size: "1" }), false, "an unknown size is not within a limit");
  assert.equal(matches("supertonic", CARDS.supertonic, { size: "1" }), true);
  assert.equal(matches("a-voice", CARDS["a-voice"], { language: "zh", search: "  AARD cuda  " }), false, "the backend is not searched");
  assert.equal(matches("a-voice", CARDS["a-voice"], { language: "zh", search: "  AARD voice  " }), true);
});

test("catalogue: four tiles, later ones only when ticked, until expanded", () => {
  const tiles = [0, 1, 2, 3, 4].map((i) => ({ ticked: i === 4, matching: true }));
  assert.deepEqual(visibleTiles("tts", tiles, false), { eligible: false, shown: [true, true, true, true, true], more: true, search: false });
  tiles[4].ticked = false;
  assert.deepEqual(visibleTiles("tts", tiles, false).shown, [true, true, true, true, false]);
  assert.deepEqual(visibleTiles("tts", tiles, true), { eligible: true, shown: [true, true, true, true, true], more: true, search: true });
  assert.equal(visibleTiles("other", tiles, false).more, false);
});
