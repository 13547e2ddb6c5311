// The model step in headless Chromium against a scripted desktop: the
// initial selection from the address and the saved launch, the audio.cpp
// catalogue, the folder inspection, and the download card's offers,
// failures, progress and Stop.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import path from "node:path";
import { launch } from "../../studio/tests/browser.mjs";
import { BUILD } from "../../studio/tests/real-service.mjs";
import { inspection, offer, openPage, pageFiles, quietDesktop, servePage, snapshot, text } from "./setup-page.mjs";

let files;
let browser;
before(async () => {
  files = await pageFiles();
  browser = await launch();
});
after(async () => browser?.close());

// With `pausedClock` the page's clock is installed and paused before it loads, so that its time moves only
// by runFor however slowly a busy machine runs the test; an installed clock is the whole browser's, so it
// flows again when the test ends.
async function withPage(desktop, fn, { pausedClock = false, ...options } = {}) {
  const server = await servePage(files);
  const prepare = pausedClock ? pauseClock : undefined;
  const { page, problems } = await openPage(browser, server, desktop, { ...options, before: prepare });
  try {
    await page.waitForSelector("#page-models:not([hidden])", { timeout: 10000 });
    await fn(page);
    assert.deepEqual(problems, []);
  } finally {
    if (pausedClock) await page.clock.resume();
    await page.close();
    await server.close();
  }
}

async function pauseClock(page) {
  await page.clock.install();
  await page.clock.pauseAt(Date.now() + 1000);
}

const until = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: 10000 });
const checked = (page, ids) => page.evaluate((list) => list.map((id) => document.getElementById(id).checked), ids);
const NATIVE = ["brevix", "yue2", "orv15", "orv10", "sheetsage2"];
const GIB = 2 ** 30;

const card = (kind, family, id, extra = {}) => [id, { kind, family, title: family, label: `${family} ${id}`, format: "gguf", backend: "cpu",
  size: 0.5 * GIB, repo: `org/${id}`, package: id, status: null, gated: false, recommended: false, download_only: false, ...extra }];
const CARDS = Object.fromEntries([
  card("tts", "supertonic", "supertonic", { title: "Supertonic 3", label: "Supertonic 3 Q8" }),
  card("tts", "kokoro_tts", "kokoro", { languages: ["en", "ja-JP"] }),
  card("sfx", "moss_soundeffect", "moss-sfx", { title: "MOSS SoundEffect v2", label: "MOSS SoundEffect v2" }),
  card("music", "tunewick", "brevix-q4", { title: "Brevix GGUF", label: "Brevix GGUF Q4" }),
]);

const SELECTION_CASES = [
  { name: "add=orv10 ticks Orvane 1.0 alone", suffix: "?add=orv10#models", ticked: [false, false, false, true, false] },
  { name: "add=yue2 beats a saved Orvane launch", suffix: "?add=yue2#models", launch: { model: "orvane-1.5" }, ticked: [false, true, false, false, false] },
  { name: "a saved YuE2 launch", suffix: "#models", launch: { model: "yue2" }, ticked: [false, true, false, false, false] },
  { name: "add=sheet ticks SheetSage2 beside Brevix", suffix: "?add=sheet#models", ticked: [true, false, false, false, true] },
  { name: "the Orvane query", suffix: "?orv_lm=0.6B&orv_dit=turbo&orv_vae=velkvae#models", ticked: [false, false, true, false, false],
    radios: { "orv-lm": "0.6B", "orv-size": "2B", "orv-variant": "turbo", "orv-vae": "velkvae" } },
  { name: "a saved Orvane launch", suffix: "#models", launch: { model: "orvane-1.5", orv_lm: "4B", orv_dit: "xl-turbo" }, ticked: [false, false, true, false, false],
    radios: { "orv-lm": "4B", "orv-size": "4B", "orv-variant": "turbo", "orv-vae": "official" } },
];
for (const c of SELECTION_CASES) {
  test(`initial selection: ${c.name}`, async () => {
    const desktop = quietDesktop(snapshot({ settings: { onboarded: true, launch: c.launch || null } }));
    await withPage(desktop, async (page) => {
      assert.deepEqual(await checked(page, NATIVE), c.ticked);
      for (const [name, value] of Object.entries(c.radios || {})) {
        assert.equal(await page.$eval(`input[name="${name}"]:checked`, (radio) => radio.value), value, name);
      }
      assert.equal(await page.locator("#orv-options").isVisible(), c.ticked[2]);
    }, { suffix: c.suffix });
  });
}

test("a saved audio.cpp launch ticks its card, selects its tab and unticks Brevix", async () => {
  const desktop = quietDesktop(snapshot({ cards: CARDS, settings: { onboarded: true, launch: { model: "audiocpp", audiocpp: "moss-sfx" } } }));
  await withPage(desktop, async (page) => {
    assert.equal(await page.$eval("#tab-sfx", (tab) => tab.getAttribute("aria-selected")), "true");
    assert.equal(await page.locator("#panel-sfx .cpp-pick").isChecked(), true);
    assert.deepEqual(await checked(page, ["brevix"]), [false]);
    assert.equal(await page.locator("#panel-music").isHidden(), true);
    assert.equal(await page.$eval("#tab-sfx .count", (count) => count.textContent), "1");
  }, { suffix: "#models" });
});

test("task=tts opens Speech; a first setup that ticks only a speech card unticks Brevix once", async () => {
  const desktop = quietDesktop(snapshot({ cards: CARDS }));
  await withPage(desktop, async (page) => {
    assert.equal(await page.$eval("#tab-tts", (tab) => tab.getAttribute("aria-selected")), "true");
    await page.locator("#panel-tts .package-card", { hasText: "Supertonic 3" }).locator(".cpp-pick").check();
    assert.deepEqual(await checked(page, ["brevix"]), [false]);
    await page.click("#tab-music");
    await page.click("label.model-tile:has(#brevix)");
    await page.click("#tab-tts");
    await page.locator("#panel-tts .package-card", { hasText: "kokoro" }).locator(".cpp-pick").check();
    assert.deepEqual(await checked(page, ["brevix"]), [true], "ticking it again keeps it");
    // Two models to start from: the start-up menu shows.
    assert.equal(await page.locator("#startup-row").isVisible(), true);
    assert.deepEqual(await page.$$eval("#startup-model option", (options) => options.map((o) => o.textContent)),
      ["V1 Brevix", "Supertonic 3 Q8 · audio.cpp", "kokoro_tts kokoro · audio.cpp"]);
    assert.equal(await page.$eval("#startup-model", (menu) => menu.value), "kokoro");
    assert.equal(await page.locator("#package-licenses").isVisible(), true);
    await page.click('#selected-models [data-untick="kokoro"]');
    await page.click('#selected-models [data-untick="supertonic"]');
    assert.equal(await page.locator("#startup-row").isHidden(), true, "one model: no menu");
  }, { suffix: "?task=tts#models" });
});

test("the arrow keys move between the visible tabs and wrap around", async () => {
  const desktop = quietDesktop(snapshot({ cards: CARDS, settings: { onboarded: true } }));
  await withPage(desktop, async (page) => {
    await page.focus("#tab-music");
    for (const [key, task] of [["ArrowRight", "tts"], ["ArrowRight", "sfx"], ["ArrowRight", "music"], ["ArrowLeft", "sfx"], ["Home", "music"], ["End", "sfx"]]) {
      await page.keyboard.press(key);
      assert.equal(await page.evaluate(() => document.activeElement.id), `tab-${task}`, key);
    }
    assert.equal(await page.locator("#tab-other").isHidden(), true, "a task without families has no tab");
  }, { suffix: "#models" });
});

const FIVE = Object.fromEntries(["alpha", "bravo", "charlie", "delta", "echo"].map((family, i) =>
  card("tts", family, `${family}-v`, { size: i === 4 ? undefined : 0.5 * GIB })));

test("five families show four tiles and More models; a ticked fifth stays", async () => {
  const desktop = quietDesktop(snapshot({ cards: FIVE, settings: { onboarded: true } }));
  await withPage(desktop, async (page) => {
    const shown = () => page.$$eval("#panel-tts .package-card", (tiles) => tiles.filter((t) => !t.hidden).map((t) => t.querySelector(".package-title").textContent));
    assert.deepEqual(await shown(), ["alpha", "bravo", "charlie", "delta"]);
    assert.equal(await text(page, "catalog-more"), "More models");
    assert.equal(await page.locator("#catalog-search-row").isHidden(), true);
    await page.click("#catalog-more");
    assert.equal(await page.evaluate(() => document.activeElement.id), "catalog-search");
    await page.selectOption("#catalog-size", "1");
    assert.deepEqual(await shown(), ["alpha", "bravo", "charlie", "delta"], "an unknown size is over any limit");
    await page.fill("#catalog-search", "zulu");
    assert.equal(await page.locator("#catalog-empty").isVisible(), true);
    await page.fill("#catalog-search", "");
    await page.selectOption("#catalog-size", "");
    await page.locator("#panel-tts .package-card", { hasText: "echo" }).locator(".cpp-pick").check();
    await page.click("#catalog-more");
    assert.deepEqual(await shown(), ["alpha", "bravo", "charlie", "delta", "echo"]);
  }, { suffix: "?task=tts#models" });
});

test("a folder typed within 250 ms is inspected once, for the final text", async () => {
  const desktop = quietDesktop(snapshot({ settings: { onboarded: true, models: "/saved" } }));
  await withPage(desktop, async (page) => {
    await until(page, () => document.getElementById("models-status").textContent !== "");
    const before = desktop.of("inspect_models").length;
    await page.fill("#models", "");
    for (const key of "/new/m") {
      await page.keyboard.type(key);
      await page.clock.runFor(100);
    }
    assert.equal(desktop.of("inspect_models").length, before);
    assert.equal(await page.locator("#begin").isDisabled(), true);
    await page.clock.runFor(300);
    await until(page, () => document.getElementById("models-status").textContent !== "");
    assert.deepEqual(desktop.of("inspect_models").slice(before), [{ path: "/new/m", precision: "bf16" }]);
  }, { suffix: "#models", pausedClock: true });
});

test("an offer that never answers turns into a failure with a working Retry after 30 s", async () => {
  let asked = 0;
  const desktop = quietDesktop(snapshot({ settings: { onboarded: true, models: "/m" } }), {
    models_offer: (args) => (++asked === 1 ? new Promise(() => {}) : offer(args.request.path)),
  });
  await withPage(desktop, async (page) => {
    await until(page, () => document.getElementById("download-text").textContent === "Asking what there is to download…");
    assert.equal(await page.locator("#download").isDisabled(), true);
    await page.clock.runFor(29000);
    assert.equal(await page.locator("#download-error").isHidden(), true);
    await page.clock.runFor(1500);
    await until(page, () => !document.getElementById("download-error").hidden);
    assert.equal(await text(page, "download-error-text"),
      "Hugging Face cannot be reached from this computer. Check the network or the proxy, or choose the other source.");
    assert.equal(await text(page, "download"), "Retry");
    assert.equal(await page.locator("#download").isEnabled(), true);
    await page.click("#download");
    await until(page, () => document.getElementById("download").textContent === "Download");
    assert.equal(await page.locator("#download-error").isHidden(), true);
  }, { suffix: "#models", pausedClock: true });
});

const REFUSAL_CASES = [
  { kind: "private", focused: true },
  { kind: "forbidden", focused: false },
];
for (const c of REFUSAL_CASES) {
  test(`a hub answering ${c.kind} reveals the token field${c.focused ? " with the focus in it" : ""}`, async () => {
    let asked = 0;
    const desktop = quietDesktop(snapshot({ settings: { onboarded: true, models: "/m" } }), {
      models_offer: (args) => {
        if (++asked === 1) throw { kind: c.kind, source: "modelscope", message: "ModelScope refused" };
        return offer(args.request.path);
      },
    });
    await withPage(desktop, async (page) => {
      await page.waitForSelector("#token-row:not([hidden])");
      assert.equal(await page.evaluate(() => document.activeElement.id === "token"), c.focused);
      assert.match(await text(page, "download-error-text"), /^ModelScope /);
      assert.equal(await text(page, "download-error-detail"), "ModelScope refused");
      await page.fill("#token", " tok ");
      await page.locator("#token").blur();
      await until(page, () => document.getElementById("download").textContent === "Download");
      assert.equal(desktop.of("models_offer").at(-1).request.token, "tok");
      assert.equal(await page.locator("#token-row").isVisible(), true, "the field stays");
    }, { suffix: "#models" });
  });
}

test("only extras to fetch: the source choice hides", async () => {
  const desktop = quietDesktop(snapshot({ settings: { onboarded: true, models: "/m" } }), {
    inspect_models: (args) => inspection(args.path, { precisions: ["bf16"], complete: true }),
    models_offer: ({ request }) => (request.sheetsage2 ? offer(request.path, { folders: ["sheetsage2"], bytes: GIB })
      : offer(request.path, { folders: [], remaining: 0 })),
  });
  await withPage(desktop, async (page) => {
    await until(page, () => document.getElementById("download-card").hidden);
    await page.click("label.model-tile:has(#sheetsage2)");
    await until(page, () => document.getElementById("download-text").textContent === "\u2068SheetSage2\u2069 will be downloaded into \u2068/m\u2069.");
    assert.equal(desktop.of("models_offer").at(-1).request.addons_only, true);
    assert.equal(await page.locator("#download-source").isHidden(), true);
  }, { suffix: "#models" });
});

// A download that reports progress twice, then ends as `end` says.
function downloadingDesktop(end, extra = {}, settings = { onboarded: true, models: "/m" }) {
  let polls = 0;
  let stopped = false;
  const status = (running, progress, fields = {}) => ({ running, done: false, stopped: false, error: null, path: "/m",
    progress: { file: "lm/model.bin", checking: false, files_done: 0, files: 3, bytes_done: 0, bytes: 0, retries: 0, ...progress }, installing: null, ...fields });
  let started = false;
  return quietDesktop(snapshot({ settings }), {
    download_models: () => { started = true; },
    stop_download: () => { stopped = true; },
    download_status: () => {
      if (!started) return status(false, {});
      polls += 1;
      if (stopped) return status(false, { bytes_done: 2 * GIB, bytes: 3 * GIB }, { stopped: true });
      if (polls < 3) return status(true, { bytes_done: polls * GIB, bytes: 3 * GIB });
      if (end === "stop") return status(true, { bytes_done: 2 * GIB, bytes: 3 * GIB });
      return status(false, { bytes_done: 2 * GIB, bytes: 3 * GIB }, { error: { kind: "other", source: null, message: "Connection reset by peer" } });
    },
    ...extra,
  });
}

test("a download shows its progress and stops from the page; the offer comes back", async () => {
  const desktop = downloadingDesktop("stop");
  await withPage(desktop, async (page) => {
    await until(page, () => document.getElementById("download").textContent === "Download" && !document.getElementById("download").disabled);
    await page.focus("#download");
    await page.keyboard.press("Enter");
    await until(page, () => document.getElementById("download-message").textContent.startsWith("Model files · 66.7% · 2.00 GiB of 3.00 GiB"));
    assert.equal(await page.evaluate(() => document.activeElement.id), "download-stop", "Stop takes the focus of the hidden button");
    assert.equal(await page.$eval("#components", (set) => set.disabled), true);
    assert.equal(await page.locator("#models").isDisabled(), true);
    assert.equal(await page.locator("#begin").isDisabled(), true);
    assert.equal(await page.$eval("#download-bar", (bar) => bar.style.width), "66.6667%");
    await page.keyboard.press("Enter");
    await until(page, () => !document.getElementById("download-choices").hidden);
    assert.equal(desktop.of("stop_download").length, 1);
    assert.equal(await page.locator("#download-error").isHidden(), true, "a stop is no failure");
    await until(page, () => document.activeElement.id === "download");
    assert.equal(await page.$eval("#components", (set) => set.disabled), false);
  }, { suffix: "#models" });
});

test("a failed download shows its message beside the new offer", async () => {
  const desktop = downloadingDesktop("fail");
  await withPage(desktop, async (page) => {
    await until(page, () => !document.getElementById("download").disabled);
    await page.click("#download");
    await until(page, () => !document.getElementById("download-error").hidden);
    assert.equal(await text(page, "download-error-text"), "The download did not finish. What arrived is kept; Download continues it.");
    assert.equal(await text(page, "download-error-detail"), "Connection reset by peer");
    await until(page, () => document.getElementById("download").textContent === "Download" && !document.getElementById("download").disabled);
    assert.equal(desktop.of("download_models").length, 1);
    assert.deepEqual(desktop.of("download_models")[0].request.path, "/m");
  }, { suffix: "#models" });
});

test("an empty folder field takes the offer's folder when the download starts", async () => {
  const desktop = downloadingDesktop("fail", { models_offer: () => offer("/home/me/.local/share/tunewick/models") }, { onboarded: true });
  await withPage(desktop, async (page) => {
    await until(page, () => !document.getElementById("download").disabled);
    await page.click("#download");
    for (let i = 0; i < 50 && !desktop.of("download_models").length; i++) await page.waitForTimeout(100);
    assert.equal(desktop.of("download_models")[0].request.path, "/home/me/.local/share/tunewick/models");
    assert.equal(await page.inputValue("#models"), "/home/me/.local/share/tunewick/models");
  }, { suffix: "#models" });
});

// A folder without room, before and during a download: told in the page's
// language with the folder and the sizes, with another folder to choose and
// no Retry of a download that cannot fit.
const SHOTS = path.join(BUILD, "web", "screenshots");
const FULL = { kind: "space", source: null, message: "/mnt/small/models has 0.0 GiB free and the models need 0.0 GiB more: Cannot write /mnt/small/models/dit/model.bin.part: No space left on device",
  room: { folder: "/mnt/small/models", needed: 2621440, free: 12288 } };
const TIGHT = { kind: "space", source: null, message: "/mnt/small/models has 0.0 GiB free and the models need 0.0 GiB more",
  room: { folder: "/mnt/small/models", needed: 3145728, free: 12288 } };

test("a disk that fills during a download keeps the download's reason past the next offer", async () => {
  let started = false;
  let polls = 0;
  const status = (running, fields = {}) => ({ running, done: false, stopped: false, error: null, path: "/mnt/small/models",
    progress: { file: "dit/model.bin", checking: false, files_done: 0, files: 1, bytes_done: 524288, bytes: 3145728, retries: 0 }, installing: null, ...fields });
  const desktop = quietDesktop(snapshot({ settings: { onboarded: true, models: "/mnt/small/models" } }), {
    models_offer: (args) => (started ? Promise.reject(TIGHT) : offer(args.request.path, { bytes: 3145728, folders: ["dit"] })),
    download_models: () => { started = true; },
    download_status: () => (!started ? status(false) : ++polls < 2 ? status(true) : status(false, { error: FULL })),
  });
  await withPage(desktop, async (page) => {
    await until(page, () => !document.getElementById("download").disabled);
    await page.click("#download");
    await until(page, () => !document.getElementById("download-error").hidden && !document.getElementById("download-another").hidden);
    // The offer that follows the end (with its own numbers) has been asked and answered.
    await until(page, () => document.getElementById("download").textContent === "Check the room again");
    assert.ok(desktop.of("models_offer").length >= 2);
    assert.equal(await text(page, "download-error-text"),
      "There is not enough room in \u2068/mnt/small/models\u2069: the models need 2.5 MiB more, and 12 KiB is free. Free some room there, or choose another folder.");
    assert.equal(await page.locator("#download-error-detail").isHidden(), true, "no English detail restates it");
    assert.equal(await text(page, "download-another"), "Choose another folder");
    await mkdir(SHOTS, { recursive: true });
    await page.locator("#download-card").screenshot({ path: path.join(SHOTS, "setup-full-disk-en.png") });
    await page.click("#download-another");
    for (let i = 0; i < 50 && !desktop.of("pick_folder").length; i++) await page.waitForTimeout(100);
    assert.equal(desktop.of("pick_folder").length, 1, "another folder is chosen through the folder picker");
  }, { suffix: "#models" });
});

test("too little room before a download is told in the page's language, and checking again asks again", async () => {
  const desktop = quietDesktop(snapshot({ settings: { onboarded: true, models: "/mnt/small/models" } }), {
    models_offer: () => Promise.reject(TIGHT),
  });
  const server = await servePage(files);
  const { page, problems } = await openPage(browser, server, desktop, {
    suffix: "#models", before: (opened) => opened.addInitScript(() => localStorage.setItem("language", "fr")),
  });
  try {
    await page.waitForSelector("#page-models:not([hidden])", { timeout: 10000 });
    await until(page, () => !document.getElementById("download-error").hidden);
    assert.equal(await text(page, "download-error-text"),
      "Il n’y a pas assez de place dans \u2068/mnt/small/models\u2069 : les modèles ont besoin de 3.0 MiB de plus et l’espace libre est de 12 KiB. Libérez de la place ou choisissez un autre dossier.");
    assert.equal(await text(page, "download"), "Vérifier la place à nouveau");
    assert.equal(await text(page, "download-another"), "Choisir un autre dossier");
    await page.locator("#download-card").screenshot({ path: path.join(SHOTS, "setup-no-room-fr.png") });
    const asked = desktop.of("models_offer").length;
    await page.click("#download");
    for (let i = 0; i < 50 && desktop.of("models_offer").length === asked; i++) await page.waitForTimeout(100);
    assert.equal(desktop.of("models_offer").length, asked + 1);
    assert.equal(desktop.of("download_models").length, 0, "nothing is downloaded into a folder without room");
    assert.deepEqual(problems, []);
  } finally {
    await page.close();
    await server.close();
  }
});

// A folder that cannot be written, on a read-only disk: said before the
// download in the page's language, with another folder to choose and no
// Download or Retry, and without the note that setup will create it.
for (const lang of ["en", "ar"]) {
  test(`a folder that cannot be written is told before the download (${lang})`, async () => {
    const folder = "/mnt/ro/models";
    const refusal = { kind: "unwritable", source: null, message: "No file can be made in /mnt/ro: Read-only file system", folder };
    const desktop = quietDesktop(snapshot({ settings: { onboarded: true, models: folder } }), {
      inspect_models: (args) => inspection(args.path, { exists: false }),
      models_offer: () => Promise.reject(refusal),
    });
    const server = await servePage(files);
    const { page, problems } = await openPage(browser, server, desktop, {
      suffix: "#models", before: (opened) => opened.addInitScript((code) => localStorage.setItem("language", code), lang),
    });
    try {
      await page.waitForSelector("#page-models:not([hidden])", { timeout: 10000 });
      await until(page, () => !document.getElementById("download-error").hidden);
      const shown = await page.evaluate(() => ({
        error: document.getElementById("download-error-text").textContent,
        detail: document.getElementById("download-error-detail").textContent,
        another: !document.getElementById("download-another").hidden,
        download: !document.getElementById("download").hidden,
        notes: document.getElementById("models-notes").textContent,
      }));
      assert.ok(shown.error.includes(`\u2068${folder}\u2069`), shown.error);
      if (lang === "en") {
        assert.equal(shown.error, `Setup cannot write into \u2068${folder}\u2069, so the models cannot be downloaded there. Choose another folder.`);
      } else {
        assert.doesNotMatch(shown.error, /Setup cannot/);
      }
      // The desktop's words, with the system's reason, as it gave them.
      assert.equal(shown.detail, refusal.message);
      assert.deepEqual([shown.another, shown.download], [true, false], "only another folder is offered");
      assert.doesNotMatch(shown.notes, /create|تنشئ|يُنشئ/, "no promise to create the folder");
      await mkdir(SHOTS, { recursive: true });
      await page.locator("#page-models .content").screenshot({ path: path.join(SHOTS, `setup-unwritable-${lang}.png`) });
      await page.click("#download-another");
      for (let i = 0; i < 50 && !desktop.of("pick_folder").length; i++) await page.waitForTimeout(100);
      assert.equal(desktop.of("pick_folder").length, 1, "another folder is chosen through the folder picker");
      assert.equal(desktop.of("download_models").length, 0);
      assert.deepEqual(problems, []);
    } finally {
      await page.close();
      await server.close();
    }
  });
}

// The folder a download went into before the window closed is the one the
// model step opens with, ahead of the saved folder, and what is offered is
// what it still lacks there.
test("the folder of an unfinished download is offered again, ahead of the saved one", async () => {
  const typed = "/home/me/typed models";
  const desktop = quietDesktop({ ...snapshot({ settings: { onboarded: true, models: "/home/me/saved" } }), download_folder: typed }, {
    inspect_models: (args) => inspection(args.path, { precisions: ["bf16"] }),
    models_offer: (args) => offer(args.request.path, { bytes: 3 * GIB, remaining: GIB }),
  });
  await withPage(desktop, async (page) => {
    await until(page, () => !document.getElementById("download").disabled);
    assert.equal(await page.inputValue("#models"), typed);
    assert.deepEqual(desktop.of("inspect_models").map((args) => args.path), [typed]);
    assert.ok(desktop.of("models_offer").every((args) => args.request.path === typed));
    assert.match(await text(page, "download-text"), /still to download into \u2068\/home\/me\/typed models\u2069/);
  }, { suffix: "#models" });
});
