// The studio page in each of its ten languages at a phone's and a laptop's
// width, as a reader meets it: every dialog shows its content with words
// whole and fits the window, every menu names its choice whole, Tab keeps
// the focused control between the top bar and the play bar, the model chip
// gives up its parts by width without cutting a glyph, and each text that
// mixes directions reads in its own. One table of cases: languages × widths.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { buildPage } from "../build.mjs";
import { launch } from "./browser.mjs";
import { installProbes } from "./layout-probes.mjs";
import { RATE, Song, startMock } from "./mock-service.mjs";
import { GPU, PLAN, SHOTS, until } from "./studio-page.mjs";
import { mkdir } from "node:fs/promises";

const LANGUAGES = ["en", "zh", "ja", "ko", "es", "fr", "pt-BR", "ru", "ar", "hi"];
const SIZES = [
  { width: 390, height: 844 },
  { width: 1280, height: 800 },
];
// Screenshots are kept of these languages: long words, a script without
// spaces, and right to left.
const PICTURED = new Set(["fr", "ru", "ja", "ar"]);

const TITLE = "Harbour song (take 2)";
const REPORT_ID = "0123456789abcdef0123456789abcdef";
// The sample whose example's family has no translation of its own.
const SAMPLE = { id: "06", language: "es", example_id: "085" };
const FAMILY = "Industrial & Noise";

let files;
let browser;
before(async () => {
  files = await buildPage();
  browser = await launch();
  await mkdir(SHOTS, { recursive: true });
});
after(async () => browser?.close());

function finished(fields) {
  const song = new Song({ status: "complete", ...fields });
  song.add({ event: "audio", start: 0, end: RATE * 4 });
  song.add({ event: "status", status: "complete" });
  return song;
}

function benchmarkRow(fields) {
  return {
    model: "Tunewick V1 Brevix", backend: "pytorch", precision: "4-bit", mode: "stream", concurrency: 1, status: "ok",
    statistics: { first_pcm_seconds: { mean: 10.2 }, inverse_rtf: { mean: 1.75 }, generation_seconds: { mean: 30.4, n: 1 } },
    memory: { device_peak_increase_mib: 2048 },
    samples: [{ id: SAMPLE.id, status: "ok", first_pcm_seconds: 10.2, generation_seconds: 30.4 }],
    ...fields,
  };
}

// A service with a song, a saved prompt, folders, launch settings, installed
// models and a finished benchmark of two recipes.
function service(mock, song) {
  mock.addSong(song);
  for (let i = 0; i < 3; i++) mock.addSong(finished({ song: { title: `Night drive ${i}` }, options: { caption: `A slow drive at night, take ${i}.` } }));
  mock.collections = { workspaces: [{ id: "default", name: "" }, { id: "w1", name: "Demos" }], playlists: [{ id: "p1", name: "Road", songs: [] }] };
  mock.prompts = [{ id: "p1", name: TITLE, caption: "A slow sea shanty for the last boat out.", lyrics: "", language: "en", style: "" }];
  mock.folders = { models: "/home/listener/models", audio: "/home/listener/songs" };
  Object.assign(mock.info, { lm_backend: "vllm", audio_backend: "pytorch", audio_device: "cuda:0", dit_window_frames: 768 });
  mock.launch = {
    model: "brevix",
    hardware: { gpus: [GPU], unified_memory: false, simulated: false },
    recommended: PLAN,
    mode: "auto",
    applied: { precision: "bf16", staged: false, decoder_half: true, language_model: "vllm", audio: "pytorch" },
    saved: { mode: "auto" },
    loop_depth: 2,
    log: "/home/listener/.local/state/tunewick/service.log",
  };
  mock.startup = { seconds: 303.2, models: [{ name: "DiT", status: "loaded", seconds: 3.1 }], warmup: { lm: { status: "warmed", seconds: 3.3 } } };
  mock.installed = { brevix: true, yue2: true };
  const report = {
    id: REPORT_ID, status: "complete", started_at: 1000, finished_at: 1754, completed_samples: 2, total_samples: 2,
    device: { gpu: { name: GPU.name, total_mib: 24576 } }, suite: { samples: [SAMPLE] },
    rows: [benchmarkRow({}), benchmarkRow({ precision: "8-bit", statistics: { first_pcm_seconds: { mean: 12.6 }, inverse_rtf: { mean: 1.2 }, generation_seconds: { mean: 41, n: 1 } } })],
  };
  const reference = { ...report, id: "reference", rows: [benchmarkRow({})] };
  mock.profile = (method, route, query) => {
    if (route === "/api/profile/options") {
      return { status: 200, body: {
        models: "/models", defaults: [SAMPLE.id], samples: [{ id: SAMPLE.id, language: "es", caption: "Una canción de puerto, lenta." }],
        devices: [{ id: "pytorch-0", name: GPU.name, backend: "pytorch", total_mib: 24576, bits: [4, 8, 16], concurrency: [1, 2, 4] }],
      } };
    }
    if (route === "/api/profile/history") return { status: 200, body: [{ id: REPORT_ID, status: "complete", started_at: 1000, revision: "abcdef123456", groups: 2, device: GPU.name }] };
    if (route === "/api/profile" && method === "GET") {
      const id = query.get("id");
      return { status: 200, body: id === REPORT_ID ? report : id === "reference" ? reference : null };
    }
    return null;
  };
}

// Closes a dialog and waits for its close event: the page runs its own
// closing then (the benchmark dialog drops its address), which must not
// land on the next dialog's opening.
const closeDialog = (page, id) =>
  page.evaluate(
    (dialog) =>
      new Promise((resolve) => {
        const box = document.getElementById(dialog);
        if (!box.open) return resolve();
        box.addEventListener("close", () => setTimeout(resolve), { once: true });
        box.close();
      }),
    id,
  );

// Each dialog of the page, opened as a user opens it (or, for the two that
// hold only fixed texts, shown directly), with what must be in it first.
const DIALOGS = [
  ["settings-dialog", async (page) => {
    await page.click("#settings-open");
    await until(page, () => document.getElementById("settings-dialog").open && document.getElementById("launch-settings").checkVisibility());
  }],
  ["profile-dialog", async (page) => {
    await page.click("#profile-open");
    await until(page, () => document.getElementById("profile-adapter").options.length > 0);
    await page.evaluate(() => (document.getElementById("profile-custom").open = true));
  }],
  ["profile-dialog", async (page) => {
    await page.evaluate((id) => (location.hash = `#profile/${id}`), REPORT_ID);
    await until(page, () => !document.getElementById("profile-config").hidden && document.querySelector("#profile-plot .bar-row"));
    await page.evaluate(() => (document.getElementById("profile-tools").open = true));
  }, "report"],
  ["prompt-library", async (page) => {
    await page.click("#prompts-open");
    await page.click("#prompt-source [data-source=examples]");
    await until(page, () => document.querySelectorAll("#prompt-list .prompt-card").length > 1);
  }],
  ["prompt-library", async (page) => {
    await page.click("#prompts-open");
    await page.click("#prompt-source [data-source=mine]");
    await until(page, () => document.querySelector("#prompt-list .prompt-name"));
  }, "mine"],
  ["delete-song-dialog", async (page) => {
    await page.click("#delete-song");
    await until(page, () => document.getElementById("delete-song-dialog").open);
  }],
  ["lora-dialog", async (page) => {
    await page.click("#lora-open");
    await until(page, () => !document.getElementById("lora-path").disabled);
  }],
  ["switch-dialog", async (page) => {
    if ((await page.getAttribute("#generation-model", "aria-expanded")) !== "true") await page.click("#generation-model");
    await until(page, () => document.querySelector("#installed-models .model-row:not([disabled])"));
    await page.click("#installed-models .model-row:not([disabled])");
    await until(page, () => document.getElementById("switch-dialog").open);
  }],
  ["ask-dialog", async (page) => {
    await page.click("#library-menu > summary");
    await page.click("#library-menu [data-library=create_workspace]");
    await until(page, () => document.getElementById("ask-dialog").open);
  }],
  ["cover-install", (page) => page.evaluate(() => document.getElementById("cover-install").showModal())],
  ["stopped-dialog", (page) => page.evaluate(() => document.getElementById("stopped-dialog").showModal())],
];

// Menus whose every entry is the page's own text: each must fit, not only the chosen one.
const FIXED_MENUS = ["sort", "weight-bits", "launch-precision", "launch-staged", "launch-loop-depth"];

for (const size of SIZES) {
  for (const lang of LANGUAGES) {
    describe(`the page in ${lang} at ${size.width}×${size.height}`, () => {
      let mock;
      let page;
      const problems = [];
      const song = finished({ song: { title: TITLE }, options: { caption: "Harbour lights at dusk, a slow shanty." } });
      const shot = (name) => (PICTURED.has(lang) ? page.screenshot({ path: path.join(SHOTS, `${name}-${size.width}-${lang}.png`) }) : null);
      const direction = lang === "ar" ? "rtl" : "ltr";

      before(async () => {
        mock = await startMock(files);
        service(mock, song);
        page = await browser.context.newPage();
        page.on("pageerror", (failure) => problems.push(failure.message));
        page.on("dialog", (dialog) => dialog.accept());
        await installProbes(page);
        await page.setViewportSize(size);
        await page.goto(`${mock.url}/?lang=${lang}&session=${song.id}`);
        await until(page, () => document.getElementById("model-chip").dataset.state === "ready" && !document.getElementById("delete-song").disabled);
        await until(page, () => document.querySelectorAll("#history-list .song-row").length >= 4 && !document.getElementById("lora-open").hidden);
        await shot("page");
      });
      after(async () => {
        await page?.close();
        await mock?.close();
        assert.deepEqual(problems, []);
      });

      test("every dialog shows its content: words whole, inside the window, not hidden behind its head and foot", async () => {
        const faults = [];
        for (const [id, open, view] of DIALOGS) {
          await open(page);
          const name = view ? `${id} (${view})` : id;
          const layout = await page.evaluate((dialog) => probe.dialog(dialog), id);
          assert.equal(layout.open, true, name);
          const squeezed = await page.evaluate((dialog) => probe.squeezed(`#${dialog}`), id);
          if (squeezed.length) faults.push({ dialog: name, squeezed });
          if (layout.left < -0.5 || layout.right > layout.window + 0.5 || layout.sideways || layout.page) faults.push({ dialog: name, layout });
          // The settings' sticky head and foot leave most of the dialog to its settings.
          if (layout.stuckShare > 0.4) faults.push({ dialog: name, stuckShare: layout.stuckShare });
          await shot(view ? `${id}-${view}` : id);
          await closeDialog(page, id);
        }
        assert.deepEqual(faults, []);
      });

      test("every menu names its choice whole, on the page and in the dialogs", async () => {
        const cut = [...(await page.evaluate((fixed) => probe.cutMenus("body", fixed), FIXED_MENUS))];
        for (const [id, open] of DIALOGS) {
          await open(page);
          cut.push(...(await page.evaluate(([dialog, fixed]) => probe.cutMenus(`#${dialog}`, fixed), [id, FIXED_MENUS])));
          await closeDialog(page, id);
        }
        assert.deepEqual(cut, []);
      });

      test("Tab through the page keeps every focused control between the top bar and the play bar", async () => {
        // From the top: the brand is the first control of the top bar.
        await page.evaluate(() => {
          scrollTo(0, 0);
          document.querySelector("header.top a.brand").focus();
        });
        const hidden = [];
        const seen = new Set();
        for (let step = 0; step < 400; step++) {
          await page.keyboard.press("Tab");
          const focus = await page.evaluate(() => {
            const node = document.activeElement;
            if (!node || node === document.body) return { done: true };
            const key = node.id || `${node.tagName}:${[...document.querySelectorAll("*")].indexOf(node)}`;
            if (node.closest("header.top, footer.playbar")) return { key, bar: true };
            const box = node.getBoundingClientRect();
            const top = Math.max(0, document.querySelector("header.top").getBoundingClientRect().bottom);
            const bottom = Math.min(innerHeight, document.querySelector("footer.playbar").getBoundingClientRect().top);
            const name = node.id || node.getAttribute("aria-label") || node.name || node.textContent.trim().slice(0, 30);
            return { key, name, box: [Math.round(box.top), Math.round(box.bottom)], bars: [Math.round(top), Math.round(bottom)], empty: box.width * box.height === 0 };
          });
          if (focus.done || seen.has(focus.key)) break;
          seen.add(focus.key);
          if (focus.bar || focus.empty) continue;
          if (focus.box[0] < focus.bars[0] - 0.5 || focus.box[1] > focus.bars[1] + 0.5) hidden.push(focus);
        }
        assert.ok(seen.size > 40, `Tab reached ${seen.size} controls`);
        assert.deepEqual(hidden, []);
      });

      test("the model chip: its detail parts from 1,340 px, its state word from 1,200 px (and on a phone's wrapped bar), never a glyph cut", async () => {
        const seen = [];
        for (const width of [1440, 1340, 1339, 1200, 1199, 1000, 860, 720, 570, size.width]) {
          await page.setViewportSize({ width, height: size.height });
          await page.waitForFunction((wanted) => innerWidth === wanted, width);
          const chip = await page.evaluate(() => ({
            lamp: document.querySelector("#model-chip .lamp").checkVisibility(),
            state: document.getElementById("model-state").checkVisibility(),
            detail: document.getElementById("backend").checkVisibility(),
            clipped: probe.clipped("header.top"),
          }));
          seen.push({ width, ...chip });
        }
        await page.setViewportSize(size);
        const wanted = seen.map(({ width }) => ({ width, lamp: true, state: width >= 1200 || width <= 560, detail: width >= 1340, clipped: [] }));
        assert.deepEqual(seen, wanted);
      });

      test("texts that mix directions read in their own: the readiness line, the delete question, saved prompt names, the benchmark's figures", async () => {
        // The readiness line takes the page's direction; its facts stand in order, each whole.
        const line = await page.evaluate(async () => {
          const { t } = await import("/i18n.js");
          const node = document.getElementById("model-readiness");
          const parts = ["BF16", t("model.loop_depth", { n: 2 }), t("model.window", { n: 768 })];
          return { dir: node.getAttribute("dir"), direction: getComputedStyle(node).direction, order: probe.inOrder(node, parts, getComputedStyle(document.documentElement).direction), latin: probe.leftToRight(node, "BF16") };
        });
        assert.deepEqual(line, { dir: null, direction, order: { ok: true }, latin: true });
        // A seed of -1 reads as minus one, not "1-", as the retake's seed does.
        assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector("input[name=seed]")).direction), "ltr");

        await DIALOGS.find(([id]) => id === "delete-song-dialog")[1](page);
        const question = await page.evaluate((title) => ({ direction: getComputedStyle(document.getElementById("delete-song-message")).direction, title: probe.leftToRight("#delete-song-message", title) }), TITLE);
        await closeDialog(page, "delete-song-dialog");
        assert.deepEqual(question, { direction, title: true });

        await DIALOGS.find(([, , view]) => view === "mine")[1](page);
        const name = await page.evaluate((title) => {
          const node = document.querySelector("#prompt-list .prompt-name");
          return { direction: getComputedStyle(node).direction, reads: probe.leftToRight(node, title) };
        }, TITLE);
        await closeDialog(page, "prompt-library");
        assert.deepEqual(name, { direction: "ltr", reads: true });

        // The benchmark: the headline figure, the sample's untranslated family
        // whole, and a recipe's precision in the configurations and as the
        // one recipe of a report.
        await DIALOGS.find(([, , view]) => view === "report")[1](page);
        const figures = await page.evaluate((family) => {
          const sample = document.querySelector("#profile-plot .bar-row .name");
          return {
            headline: probe.leftToRight("#profile-headline", "10.2 s"),
            value: probe.leftToRight("#profile-plot .bar-row .value", "10.2 s"),
            family: [probe.leftToRight(sample, family), probe.whole(sample, family)],
          };
        }, FAMILY);
        await page.click("#profile-views button[value='configs']");
        await until(page, () => document.querySelector("#profile-plot .profile-axes"));
        const precision = await page.evaluate(() => probe.leftToRight("#profile-plot .profile-bars", "4-bit"));
        await page.evaluate(() => (location.hash = "#profile/reference"));
        await until(page, () => document.getElementById("profile-single-config").textContent.includes("4-bit"));
        const recipe = await page.evaluate(() => probe.leftToRight("#profile-single-config", "4-bit"));
        await shot("profile-dialog-reference");
        await closeDialog(page, "profile-dialog");
        assert.deepEqual({ ...figures, precision, recipe }, { headline: true, value: true, family: [true, true], precision: true, recipe: true });
      });
    });
  }
}
