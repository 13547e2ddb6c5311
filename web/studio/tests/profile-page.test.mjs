// The benchmark dialog in headless Chromium against the mock service: the
// setup form, following a run started elsewhere, the reference and a saved
// report by address, its downloads, and service texts shown as text.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { buildPage } from "../build.mjs";
import { launch } from "./browser.mjs";
import { SHOTS, eventually, postsTo, text, until, withStudio } from "./studio-page.mjs";

let files;
let browser;
before(async () => {
  files = await buildPage();
  browser = await launch();
});
after(async () => browser?.close());

const ID = "0123456789abcdef0123456789abcdef";
const OLD = "fedcba9876543210fedcba9876543210";
const samples = Array.from({ length: 10 }, (_, i) => ({ id: String(i + 1).padStart(2, "0"), language: i % 2 ? "en" : "", caption: `song ${i + 1}` }));
const OPTIONS = {
  models: "/models",
  defaults: samples.map((sample) => sample.id),
  samples,
  devices: [
    { id: "pytorch-0", name: "GPU X", backend: "pytorch", total_mib: 24576, bits: [4, 8, 16], concurrency: [1, 2, 4] },
    { id: "cpp-0", name: "CPU", backend: "cpp", bits: [4, 16], concurrency: [1] },
  ],
};

function row(fields = {}) {
  return {
    backend: "pytorch", precision: "INT4", mode: "stream", concurrency: 1, status: "ok",
    statistics: { first_pcm_seconds: { mean: 2.5 }, inverse_rtf: { mean: 1.75 }, generation_seconds: { mean: 30.2 }, plan: { mean: 40, sd: 4 }, music: { mean: 380, sd: 20 } },
    memory: { device_peak_increase_mib: 2048, device_used_mib: 9000 },
    samples: [
      { id: "01", status: "ok", first_pcm_seconds: 2, generation_seconds: 28, stages: { plan: { start: 0, end: 1, tok_s: 40 } } },
      { id: "02", status: "ok", first_pcm_seconds: 3, generation_seconds: 32 },
    ],
    ...fields,
  };
}

function finished(fields = {}) {
  return {
    id: ID, status: "complete", started_at: 1000, finished_at: 1754, completed_samples: 2, total_samples: 2,
    device: { gpu: { name: "GPU X", total_mib: 24576 } }, suite: { samples: [{ id: "01", language: "en", example_id: "001" }, { id: "02" }] },
    rows: [row({ reason: "<img src=x onerror=window.__owned=1>" , status: "error" }), row({ mode: "whole" })],
    ...fields,
  };
}

// The benchmark routes from a table: `reports` by id (and "" for the latest),
// the saved list, and every stop kept.
function profileRoutes(mock, { reports, saved = [], running = null }) {
  mock.stops = [];
  mock.profile = (method, route, query, body) => {
    if (route === "/api/profile/options") return { status: 200, body: OPTIONS };
    if (route === "/api/profile/history") return { status: 200, body: saved };
    if (route === "/api/profile/stop") {
      mock.stops.push(body);
      return { status: 200, body: { stopping: true } };
    }
    if (route === "/api/profile" && method === "POST") return { status: 202, body: { id: ID, created: true } };
    if (route === "/api/profile") {
      const id = query.get("id") ?? "";
      let report = running?.(id) ?? reports[id] ?? null;
      // A baseline of another suite: the service's answer names it incompatible.
      if (report && query.get("compare")) report = { ...report, comparison: { id: query.get("compare"), compatible: false } };
      return report === undefined ? { status: 404, body: { error: "No saved performance report" } } : { status: 200, body: report };
    }
    return null;
  };
}

const open = (fn, options) => withStudio(browser, files, fn, options);
const shown = (page, id) => page.locator(`#${id}`).isVisible();

test("with no report and no run the setup form opens; the count and the widths follow the rules", async () => {
  await open(async (page) => {
    await page.click("#profile-open");
    await until(page, () => !document.getElementById("profile-start").disabled);
    assert.equal(await shown(page, "profile-setup"), true);
    assert.equal(await shown(page, "profile-tab-report"), false);
    assert.equal(await text(page, "profile-machine"), "GPU X");
    assert.equal(await text(page, "profile-capacity"), "24 GiB VRAM");
    const widths = await page.$$eval("#profile-bits input", (boxes) => boxes.map((box) => [box.value, box.checked]));
    assert.deepEqual(widths, [["4", true], ["8", false], ["16", false]]);
    const levels = await page.$$eval("#profile-concurrency input", (boxes) => boxes.map((box) => box.checked));
    assert.deepEqual(levels, [true, false, false]);
    await page.click("#profile-custom summary");
    await page.fill("#profile-count", "3");
    await page.dispatchEvent("#profile-count", "change");
    const kept = await page.$$eval("#profile-samples input", (boxes) => boxes.filter((box) => box.checked).map((box) => JSON.parse(box.value)));
    assert.deepEqual(kept, ["01", "02", "03"]);
    await page.check("#profile-bits input[value='8']");
    assert.equal(await text(page, "profile-recipe"), "vLLM + PyTorch · INT4/INT8 · Stream · AR ×1 · 3 songs · 6 generations");
    await page.uncheck("#profile-bits input[value='4']");
    await page.uncheck("#profile-bits input[value='8']");
    assert.equal(await text(page, "profile-recipe"), "Make at least one selection in each group.");
    assert.equal(await page.locator("#profile-start").isDisabled(), true);
    await page.selectOption("#profile-adapter", "1");
    assert.deepEqual(await page.$$eval("#profile-bits label", (labels) => labels.map((label) => label.textContent.trim())), ["INT4", "FP16"]);
    await page.click("#profile-start");
    await until(page, () => !document.getElementById("profile-report-pane").hidden);
  }, { setup: (mock) => profileRoutes(mock, { reports: { "": null } }) });
});

test("a run started elsewhere is followed live, stopped, and its end re-reads the saved reports", async () => {
  let polls = 0;
  let ended = false;
  const live = () => ({
    id: ID, status: "running", completed_samples: 1, total_samples: 4, resolved_samples: 1,
    device: { gpu: { name: "GPU X", total_mib: 24576 } }, suite: { samples: [{ id: "01" }, { id: "02" }] },
    rows: [{ backend: "pytorch", precision: "INT4", mode: "stream", concurrency: 1, status: "running" }, { backend: "pytorch", precision: "INT8", mode: "stream", concurrency: 1, status: "pending" }],
    progress: { index: 0, phase: "generate", memory: { latest: { device_used_mib: 9658 } }, live_samples: [{ id: "02", live_stage: { stage: "music", tok_s: 87.24, start: 1, seconds: 2 } }] },
  });
  await open(async (page, mock) => {
    await page.evaluate(() => (location.hash = "#profile"));
    await until(page, () => document.getElementById("profile-status").textContent.includes("Generating"));
    assert.equal(await shown(page, "profile-report-pane"), true);
    assert.equal(await page.locator("#profile-tab-run").isDisabled(), true);
    assert.match(await text(page, "profile-status"), /Local benchmark · 1\/4 measured · Generating · 02/);
    assert.match(await text(page, "profile-plot"), /87\.2 tok\/s · Music · 02/);
    await eventually(() => polls >= 3);
    await page.screenshot({ path: path.join(SHOTS, "profile-running.png") });
    await page.click("#profile-stop");
    await eventually(() => mock.stops.length === 1);
    assert.deepEqual(mock.stops, [{ id: ID }]);
    assert.equal(await page.locator("#profile-stop").isDisabled(), true);
    const historyReads = mock.profileAsked.filter((request) => request === "GET /api/profile/history").length;
    ended = true;
    await until(page, () => document.getElementById("profile-badge").textContent === "Complete");
    await eventually(() => mock.profileAsked.filter((request) => request === "GET /api/profile/history").length > historyReads);
    assert.equal(await page.locator("#profile-tab-run").isDisabled(), false);
  }, {
    setup: (mock) => profileRoutes(mock, {
      reports: {},
      running: () => {
        polls += 1;
        return ended ? finished() : live();
      },
    }),
  });
});

test("a saved report by address: elapsed time, outside text as text, comparison, downloads", async () => {
  await open(async (page) => {
    await page.evaluate((id) => (location.hash = `#profile/${id}`), ID);
    await until(page, () => document.getElementById("profile-badge").textContent === "Complete");
    assert.equal(await text(page, "profile-status"), "Local benchmark · 2/2 measured · 12m 34s elapsed");
    assert.equal(await text(page, "profile-issue"), "<img src=x onerror=window.__owned=1>");
    assert.equal(await page.locator("#profile-issue img").count(), 0);
    assert.equal(await page.evaluate(() => window.__owned), undefined);
    assert.equal(await text(page, "profile-device"), "GPU X · 24 GiB VRAM");
    assert.equal(await page.getAttribute("#profile-download", "download"), `tunewick-profile-${ID}.json`);
    assert.equal(await page.getAttribute("#profile-markdown", "href"), `/api/profile/report.md?id=${ID}`);
    assert.equal(await page.getAttribute("#profile-markdown", "download"), `tunewick-profile-${ID}.md`);
    await page.click("#profile-tools summary");
    await page.selectOption("#profile-baseline", OLD);
    await until(page, () => document.getElementById("profile-comparison").textContent !== "");
    assert.equal(await text(page, "profile-comparison"), "The comparison uses a different test suite");
    assert.equal(await page.getAttribute("#profile-download", "href"), `/api/profile?id=${ID}&compare=${OLD}`);
    await page.click("#profile-views button[value='memory']");
    assert.match(await text(page, "profile-plot"), /Peak GPU memory increase2\.00 GiB/);
    assert.match(await text(page, "profile-plot"), /Pre-load usage was not recorded for this run\./);
    await page.screenshot({ path: path.join(SHOTS, "profile-saved.png") });
    await page.click("#profile-close");
    // A dialog's close event comes as a task of its own, after the click.
    await until(page, () => location.hash === "");
  }, {
    setup: (mock) => profileRoutes(mock, {
      reports: { [ID]: finished(), "": finished() },
      saved: [{ id: OLD, status: "complete", started_at: 900, version: "0.3.1", groups: 1, device: "GPU X" }],
    }),
  });
});

test("the reference report by address: the baseline select is disabled and no request compares", async () => {
  await open(async (page, mock) => {
    await page.evaluate(() => (location.hash = "#profile/reference"));
    await until(page, () => document.getElementById("profile-badge").textContent === "Complete");
    assert.equal(await page.locator("#profile-baseline").isDisabled(), true);
    assert.equal(mock.profileAsked.some((request) => request.includes("compare=")), false);
  }, {
    setup: (mock) => profileRoutes(mock, { reports: { reference: finished({ id: "reference", rows: [row()] }), "": null } }),
  });
});
