// The download card's pure parts: the request it sends, what it shows of an
// offer or a failure, and the progress line with its transfer rate.
import { test } from "node:test";
import assert from "node:assert/strict";
import { addonsOnly, downloadRequest } from "../app/download-request.js";
import { scaled } from "../app/format.js";
import { afterOffer, asFailure, offerView, progressText, RateMarks } from "../app/offer.js";
import { pageScripts } from "./page-scripts.mjs";

const { t: labels, tables } = await pageScripts();
const t = labels("en");
const MIB = 2 ** 20;
const GIB = 2 ** 30;

const picks = (extra = {}) => ({ brevix: true, yue2: false, orv15: false, orv10: false, sheetsage2: false, orv: null, cards: [], ...extra });
const complete = { path: "/m", dit: true, decoder: true, precisions: ["int8"], drafter: false, mlx_bits: null };
const context = (extra = {}) => ({ folder: "/m", inspection: complete, mlx: false, bits: 4, recommended: { precision: "int8" },
  precision: "int8", source: "", token: "", ...extra });

const ADDONS_CASES = [
  { name: "product model unticked", picks: picks({ brevix: false, cards: ["supertonic"] }), context: context(), only: true },
  { name: "complete for the chosen precision, SheetSage2 besides", picks: picks({ sheetsage2: true }), context: context(), only: true },
  { name: "nothing besides the product model", picks: picks(), context: context(), only: false },
  { name: "inspection of another folder", picks: picks({ sheetsage2: true }), context: context({ folder: "/other" }), only: false },
  { name: "chosen precision missing", picks: picks({ yue2: true }), context: context({ precision: "bf16" }), only: false },
  { name: "no recommendation: any precision", picks: picks({ yue2: true }), context: context({ recommended: null, precision: "bf16" }), only: true },
  { name: "decoder missing", picks: picks({ yue2: true }), context: context({ inspection: { ...complete, decoder: false } }), only: false },
  { name: "Apple silicon needs the drafter", picks: picks({ yue2: true }), context: context({ mlx: true, inspection: { ...complete, mlx_bits: 4 } }), only: false },
];
for (const c of ADDONS_CASES) {
  test(`extras only: ${c.name}`, () => assert.equal(addonsOnly(c.picks, c.context), c.only));
}

test("the request's keys, in order, with the Orvane choices only while ticked", () => {
  const orv = downloadRequest(picks({ orv15: true, orv: ["0.6B", "turbo", "velkvae"], cards: ["supertonic"] }),
    context({ source: "modelscope", token: "  hf_x  " }));
  assert.equal(JSON.stringify(orv), JSON.stringify({ addons_only: true, audiocpp: ["supertonic"], path: "/m", precision: "int8", yue2: false,
    orv10: false, orv_lm: "0.6B", orv_dit: "turbo", orv_vae: "velkvae", sheetsage2: false, source: "modelscope", token: "hf_x" }));
  const plain = downloadRequest(picks(), context({ folder: "", inspection: null, recommended: null }));
  assert.deepEqual(Object.keys(plain), ["addons_only", "audiocpp", "path", "precision", "yue2", "orv10", "sheetsage2", "source", "token"]);
  assert.deepEqual([plain.precision, plain.source, plain.token, plain.path], [null, "auto", null, ""]);
});

test("the request's precision on Apple silicon follows the MLX width", () => {
  for (const [bits, precision] of [[4, "int4"], [8, "int8"], [16, "bf16"]]) {
    assert.equal(downloadRequest(picks(), context({ mlx: true, bits })).precision, precision);
  }
});

const names = (id) => ({ supertonic: "Supertonic 3 · audio.cpp" })[id] || id;
const offer = (extra = {}) => ({ source: "huggingface", path: "/m", folders: ["lm", "dit"], unknown_size: false, needs_install: false,
  bytes: 3 * GIB, remaining_bytes: 3 * GIB, ...extra });
const view = (o, failure = null, extra = {}) => offerView(o, failure, { downloading: false, chosenSource: "", names, addonsOnly: false, ...extra }, t);

const OFFER_CASES = [
  { name: "everything to fetch", offer: offer(), title: "Download the models", text: "lm, dit will be downloaded into /m.", button: ["Download", true], size: "3.00 GiB" },
  { name: "part of it to fetch", offer: offer({ remaining_bytes: 200 * MIB }), text: "lm, dit: 200 MiB still to download into /m.", size: "200 MiB" },
  { name: "the engine among the folders", offer: offer({ folders: ["audio.cpp", "supertonic"], needs_install: true }),
    text: "Selected for installation · audio.cpp, Supertonic 3 · audio.cpp", button: ["Download and install", true] },
  { name: "only an install left", offer: offer({ folders: [], remaining_bytes: 0, needs_install: true }), title: "Set up runtime",
    text: "Everything this configuration loads is already in /m.", button: ["Set up runtime", true] },
  { name: "unknown size: no tag", offer: offer({ unknown_size: true, needs_install: true, folders: ["cpp-x"] }), size: "", button: ["Download and install", true] },
  { name: "nothing at all", offer: offer({ folders: [], remaining_bytes: 0 }), hidden: true },
  { name: "asking", offer: null, text: "Asking what there is to download…", button: ["Download", false] },
  { name: "failed offer: Retry", offer: null, failure: { kind: "unreachable", source: "modelscope", message: "Could not reach x" },
    text: "The models cannot be downloaded right now.", button: ["Retry", true],
    error: "ModelScope cannot be reached from this computer. Check the network or the proxy, or choose the other source." },
  { name: "private: the token field with the focus", offer: null, failure: { kind: "private", source: null, message: "m" }, token: "focus",
    error: "Hugging Face did not give access. The repository is private, or it is not there: enter an access token that may read it, or choose the other source." },
  { name: "forbidden: the token field without the focus", offer: null, failure: { kind: "forbidden", source: "huggingface", message: "m" }, token: "reveal" },
  { name: "failed download beside the new offer", offer: offer({ remaining_bytes: GIB }), failure: { kind: "other", source: null, message: "cut" },
    button: ["Download", true], error: "The download did not finish. What arrived is kept; Download continues it." },
];
for (const c of OFFER_CASES) {
  test(`offer card: ${c.name}`, () => {
    const shown = view(c.offer, c.failure || null);
    assert.equal(shown.hidden, !!c.hidden);
    if (c.title) assert.equal(shown.title, c.title);
    if (c.text) assert.equal(shown.text, c.text);
    if (c.button) assert.deepEqual([shown.button.label, shown.button.enabled], c.button);
    if (c.size !== undefined) assert.equal(shown.size, c.size);
    if (c.error) assert.equal(shown.error.text, c.error);
    if (c.token) assert.equal(shown.token, c.token);
  });
}

test("offer card: the source choice hides when only extras are fetched", () => {
  assert.equal(view(offer(), null, { addonsOnly: true }).showSource, false);
  assert.equal(view(offer(), null).showSource, true);
});

test("errors of any shape count as failures", () => {
  assert.deepEqual(asFailure("This action is only available from the bundled setup page"),
    { kind: "other", source: null, message: "This action is only available from the bundled setup page" });
  assert.deepEqual(asFailure({ kind: "other", message: "x" }), { kind: "other", source: null, message: "x" });
  assert.deepEqual(asFailure({ kind: "weird", source: "huggingface", message: "y" }), { kind: "other", source: "huggingface", message: "y" });
});

// A folder without room: before a download (the offer's refusal) and during
// one (a write that failed); in the page's words, with the folder and the
// sizes at the scale that shows them, offering what helps instead of Retry.
const isolated = (text) => `\u2068${text}\u2069`;
const SPACE_CASES = [
  { name: "too little room before a download", offer: null,
    failure: { kind: "space", source: null, message: "/home/me/models has 0.3 GiB free and the models need 2.1 GiB more",
      room: { folder: "/home/me/models", needed: 2254857830, free: 322122547 } },
    error: `There is not enough room in ${isolated("/home/me/models")}: the models need 2.10 GiB more, and 307 MiB is free. Free some room there, or choose another folder.`,
    detail: "", button: ["Check the room again", true] },
  { name: "a disk that filled during the download, beside the next offer", offer: offer({ remaining_bytes: 2621440 }),
    failure: { kind: "space", source: null, message: "m", download: true, room: { folder: "/mnt/small/models", needed: 2621440, free: 12288 } },
    error: `There is not enough room in ${isolated("/mnt/small/models")}: the models need 2.5 MiB more, and 12 KiB is free. Free some room there, or choose another folder.`,
    detail: "", button: ["Download", true] },
  { name: "a full quota whose room was not measured", offer: null,
    failure: { kind: "space", source: null, message: "Cannot write /m/x.part: Disk quota exceeded", room: null },
    error: "The disk of the models folder is full. Free some room there, or choose another folder.",
    detail: "Cannot write /m/x.part: Disk quota exceeded", button: ["Check the room again", true] },
];
for (const c of SPACE_CASES) {
  test(`offer card: ${c.name}`, () => {
    const shown = view(c.offer, c.failure);
    assert.equal(shown.error.text, c.error);
    assert.equal(shown.error.detail, c.detail);
    assert.deepEqual([shown.button.label, shown.button.enabled], c.button);
    assert.equal(shown.another, true, "another folder is offered");
    assert.equal(shown.token, null);
  });
}

test("a folder without room is told in each of the page's languages, with its folder and sizes", () => {
  const failure = SPACE_CASES[0].failure;
  const english = view(null, failure).error.text;
  for (const language of Object.keys(tables)) {
    const shown = offerView(null, failure, { downloading: false, chosenSource: "", names, addonsOnly: false }, labels(language));
    for (const part of [isolated("/home/me/models"), "2.10 GiB", "307 MiB"]) assert.ok(shown.error.text.includes(part), `${language}: ${shown.error.text}`);
    if (language !== "en") {
      assert.notEqual(shown.error.text, english, language);
      assert.notEqual(shown.button.label, "Check the room again", language);
      assert.notEqual(labels(language)("download.another"), "Choose another folder", language);
    }
  }
});

// A folder that cannot take a file: told before a download, in each of the
// page's languages with the folder, and only another folder is offered
// (neither Retry nor Download could write there).
const UNWRITABLE = { kind: "unwritable", source: null, message: "No file can be made in /mnt/ro: Read-only file system", folder: "/mnt/ro/models" };

test("a folder that cannot be written offers only another folder, in each of the page's languages", () => {
  const english = view(null, UNWRITABLE);
  assert.equal(english.error.text, `Setup cannot write into ${isolated("/mnt/ro/models")}, so the models cannot be downloaded there. Choose another folder.`);
  assert.equal(english.error.detail, UNWRITABLE.message);
  assert.deepEqual([english.another, english.button.hidden, english.button.enabled, english.button.retry, english.showSource], [true, true, false, false, false]);
  for (const language of Object.keys(tables)) {
    const shown = offerView(null, UNWRITABLE, { downloading: false, chosenSource: "", names, addonsOnly: false }, labels(language));
    assert.ok(shown.error.text.includes(isolated("/mnt/ro/models")), `${language}: ${shown.error.text}`);
    if (language !== "en") assert.notEqual(shown.error.text, english.error.text, language);
  }
});

test("an unwritable failure keeps its folder; one without a folder says nothing of it", () => {
  assert.deepEqual(asFailure(UNWRITABLE), UNWRITABLE);
  assert.deepEqual(asFailure({ kind: "unwritable", source: null, message: "x" }), { kind: "other", source: null, message: "x" });
});

const SCALE_CASES = [[0, "0 B"], [1000, "1000 B"], [12288, "12 KiB"], [2621440, "2.5 MiB"], [300 * MIB, "300 MiB"], [2254857830, "2.10 GiB"]];
for (const [bytes, shown] of SCALE_CASES) test(`a room of ${bytes} bytes reads ${shown}`, () => assert.equal(scaled(bytes), shown));

test("a space failure keeps its room; one that comes malformed has none", () => {
  const room = { folder: "/m", needed: 5, free: 1 };
  assert.deepEqual(asFailure({ kind: "space", source: null, message: "x", room }), { kind: "space", source: null, message: "x", room });
  assert.equal(asFailure({ kind: "space", message: "x", room: { folder: 3 } }).room, null);
  assert.equal(asFailure({ kind: "space", message: "x" }).room, null);
});

test("the offer after a download that ended for room does not replace its reason", () => {
  const fromDownload = { kind: "space", source: null, message: "during", download: true, room: null };
  const offered = { kind: "space", source: null, message: "offer", room: null };
  assert.equal(afterOffer(fromDownload, offered), fromDownload);
  const other = { kind: "other", source: null, message: "cut", download: true };
  assert.equal(afterOffer(other, offered), offered);
  assert.equal(afterOffer(null, offered), offered);
  assert.equal(afterOffer(offered, other), other);
});

const progress = (done, extra = {}) => ({ file: "lm/model.bin", checking: false, files_done: 0, files: 3, bytes_done: done, bytes: 100 * MIB, retries: 0, ...extra });

test("the rate is the average over the last twelve marks", () => {
  const marks = new RateMarks();
  // 1 MiB every 500 ms for twenty polls, then 5 MiB a poll: after twelve
  // more polls only the fast ones are in the average.
  let done = 0;
  let now = 0;
  for (let i = 0; i < 20; i++, now += 500) marks.add(now, (done += MIB));
  let rate = 0;
  for (let i = 0; i < 12; i++, now += 500) rate = marks.add(now, (done += 5 * MIB));
  assert.equal(rate, (11 * 5 * MIB) / 5.5);
  assert.equal(marks.marks.length, 12);
});

test("bytes falling back restart the average", () => {
  const marks = new RateMarks();
  marks.add(0, 50 * MIB);
  marks.add(1000, 60 * MIB);
  assert.equal(marks.add(2000, 2 * MIB), 0);
  assert.equal(marks.add(3000, 4 * MIB), 2 * MIB);
});

test("the progress line: connecting, retrying, checking and moving", () => {
  const marks = new RateMarks();
  assert.equal(progressText(progress(0, { bytes: 0 }), marks, 0, t), "Connecting to the download source…");
  assert.equal(progressText(progress(0), marks, 0, t), "0.0% · 0 MiB of 100 MiB · 0.0 MiB/s · lm/model.bin");
  assert.equal(progressText(progress(25 * MIB), marks, 2000, t), "25.0% · 25 MiB of 100 MiB · 12.5 MiB/s · lm/model.bin");
  assert.equal(progressText(progress(25 * MIB, { retries: 2 }), marks, 2500, t), "25.0% · No data is arriving; trying again (2)…");
  assert.equal(progressText(progress(50 * MIB, { checking: true }), marks, 3000, t), "50.0% · checking lm/model.bin");
});
