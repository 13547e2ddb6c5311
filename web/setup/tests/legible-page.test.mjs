// What a user sees of the setup page's model step at a desktop and a phone
// size, left to right and right to left: the page is the window with only
// its content scrolling above the action bar, every button's label stands
// out, a desktop message keeps its own direction, a failed download's notice
// comes into view; and every text of the download card holding markup is
// shown as text.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import path from "node:path";
import { launch } from "../../studio/tests/browser.mjs";
import { assertLegible, labelContrasts } from "../../studio/tests/legibility.mjs";
import { BUILD } from "../../studio/tests/real-service.mjs";
import { offer, openPage, pageFiles, quietDesktop, servePage, snapshot } from "./setup-page.mjs";

const SHOTS = path.join(BUILD, "web", "screenshots");
const MIB = 2 ** 20;
const GIB = 2 ** 30;

let files;
let browser;
before(async () => {
  files = await pageFiles();
  browser = await launch();
  await mkdir(SHOTS, { recursive: true });
});
after(async () => browser?.close());

async function withPage(desktop, { width, height, lang }, fn) {
  const server = await servePage(files);
  const { page, problems } = await openPage(browser, server, desktop, {
    suffix: "#models",
    before: async (opened) => {
      await opened.setViewportSize({ width, height });
      await opened.addInitScript((code) => localStorage.setItem("language", code), lang);
    },
  });
  try {
    await page.waitForSelector("#page-models:not([hidden])", { timeout: 10000 });
    await fn(page);
    assert.deepEqual(problems, []);
  } finally {
    await page.close();
    await server.close();
  }
}

const until = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: 10000 });

// A download that fails on its second poll with `message`.
function failingDownload(message, extra = {}) {
  let started = false;
  let polls = 0;
  const status = (running, fields = {}) => ({ running, done: false, stopped: false, error: null, path: "/home/me/models",
    progress: { file: "lm/model.bin", checking: false, files_done: 0, files: 3, bytes_done: 40 * MIB, bytes: 300 * MIB, retries: 0 }, installing: null, ...fields });
  return quietDesktop(snapshot({ gib: 8, settings: { onboarded: true } }), {
    models_offer: (args) => offer(args.request.path || "/home/me/models", { bytes: 300 * MIB }),
    download_models: () => {
      started = true;
    },
    download_status: () => {
      if (!started) return status(false);
      polls += 1;
      return polls < 2 ? status(true) : status(false, { error: { kind: "other", source: null, message } });
    },
    ...extra,
  });
}

// Where the page's parts lie: the action bar against the window, the
// page's width against the window's, the card against the bar.
const layout = (page) =>
  page.evaluate(() => {
    const bar = document.querySelector("#page-models .footbar").getBoundingClientRect();
    const card = document.getElementById("download-card").getBoundingClientRect();
    return { barBottom: bar.bottom, barTop: bar.top, cardBottom: card.bottom, height: innerHeight, width: innerWidth, pageWidth: document.documentElement.scrollWidth };
  });

const SIZES = [
  { width: 1280, height: 800 },
  { width: 390, height: 844 },
];

describe("the model step as a user sees it", () => {
  for (const size of SIZES) {
    for (const lang of ["en", "ar"]) {
      test(`layout, labels, directions and the failure notice at ${size.width}×${size.height} in ${lang}`, async () => {
        const desktop = failingDownload("Connection reset by peer");
        await withPage(desktop, { ...size, lang }, async (page) => {
          await until(page, () => !document.getElementById("download").disabled);
          await page.screenshot({ path: path.join(SHOTS, `setup-offer-${size.width}-${lang}.png`) });
          let where = await layout(page);
          assert.ok(Math.abs(where.barBottom - where.height) <= 1, `the action bar ends at the window's edge (${where.barBottom} of ${where.height})`);
          assert.ok(where.pageWidth <= where.width, `the page is no wider than the window (${where.pageWidth})`);
          const step = await page.evaluate(() => {
            const box = document.querySelector("#steps li.current").getBoundingClientRect();
            return { left: box.left, right: box.right };
          });
          assert.ok(step.left >= 0 && step.right <= where.width + 0.5, "the current step shows in the rail");
          await page.locator("#download-card").scrollIntoViewIfNeeded();
          where = await layout(page);
          assert.ok(where.cardBottom <= where.barTop + 1, "the download card scrolls clear of the action bar");
          assertLegible(await labelContrasts(page), "the model step");
          // The offer names the product model's parts as a user knows them, in a size that shows.
          const offered = await page.locator("#download-text").textContent();
          assert.doesNotMatch(offered, /(^|[,،] ?)\u2068?(lm|dit|decoder)\u2069?(?=[,،]| )/);
          // Each name and the path keep their own direction inside the sentence.
          assert.match(offered, /\u2068\/home\/me\/models\u2069/);
          assert.equal(await page.locator("#download-size").textContent(), "300 MiB");
          assert.match(await page.locator("#tab-music .count").getAttribute("aria-label"), /1/);

          await page.evaluate(() => document.getElementById("main").scrollTo(0, 0));
          await page.click("#download");
          await until(page, () => !document.getElementById("download-error").hidden);
          await page.waitForTimeout(300);
          const notice = await page.evaluate(() => {
            const box = document.getElementById("download-error").getBoundingClientRect();
            const bar = document.querySelector("#page-models .footbar").getBoundingClientRect();
            const detail = document.getElementById("download-error-detail");
            return { top: box.top, bottom: box.bottom, barTop: bar.top, direction: getComputedStyle(detail).direction };
          });
          assert.ok(notice.top >= 0 && notice.bottom <= notice.barTop + 1, `the failure is in view above the action bar (${notice.top}–${notice.bottom}, bar at ${notice.barTop})`);
          assert.equal(notice.direction, "ltr", "the desktop's English message keeps its direction");
          assertLegible(await labelContrasts(page), "the model step after a failed download");
          await page.screenshot({ path: path.join(SHOTS, `setup-failed-${size.width}-${lang}.png`) });
        });
      });
    }
  }
});

const MARKUP = ["<b>x</b>", "<img src=x onerror=\"window.__ran = true\">"];
// Every text of the download card, and the ones that carry outside text.
const CARD_TEXTS = ["download-title", "download-size", "download-text", "download", "download-message", "download-stop",
  "download-error-text", "download-error-detail", "download-another"];
const plainly = (page) =>
  page.evaluate((ids) => ({
    children: Object.fromEntries(ids.map((id) => [id, document.getElementById(id).childElementCount])),
    texts: Object.fromEntries(ids.map((id) => [id, document.getElementById(id).textContent])),
    ran: Boolean(window.__ran),
  }), CARD_TEXTS);

// A download that keeps running with this progress and install line.
function runningDownload(progress, installing = null) {
  let started = false;
  const status = (running) => ({ running, done: false, stopped: false, error: null, path: "/home/me/models",
    progress: { file: "lm/model.bin", checking: false, files_done: 0, files: 3, bytes_done: 40 * MIB, bytes: 300 * MIB, retries: 0, ...progress },
    installing: running ? installing : null });
  return quietDesktop(snapshot({ gib: 8, settings: { onboarded: true } }), {
    models_offer: (args) => offer(args.request.path || "/home/me/models", { bytes: 300 * MIB }),
    download_models: () => {
      started = true;
    },
    download_status: () => status(started),
  });
}

const enabled = (page) => until(page, () => !document.getElementById("download").disabled);
const failed = (page) => until(page, () => !document.getElementById("download-error").hidden);
async function downloading(page) {
  await enabled(page);
  await page.click("#download");
  // Past the first words of a download, once a status was followed.
  await until(page, () => !document.getElementById("download-progress").hidden && !/^Connecting/.test(document.getElementById("download-message").textContent));
}

// Where outside text enters the card: the desktop's messages, the folder's
// path and the names of what it holds, the room of a folder without it,
// a folder that cannot be written, the hub's file names and the lines of
// an install step. Each comes out as text in the card, never as markup.
const MARKUP_CASES = [
  { name: "a refused offer", into: "download-error-detail", shows: (m) => `The hub said ${m} no`, act: failed,
    desktop: (m) => ({ models_offer: () => Promise.reject({ kind: "other", source: null, message: `The hub said ${m} no` }) }) },
  { name: "a failed download", into: "download-error-detail", shows: (m) => `Cut ${m} short`,
    make: (m) => failingDownload(`Cut ${m} short`),
    act: async (page) => {
      await enabled(page);
      await page.click("#download");
      await failed(page);
    } },
  { name: "an offer into a folder named with it", into: "download-text", shows: (m) => `\u2068/home/me/${m}\u2069`, act: enabled,
    desktop: (m) => ({ models_offer: () => offer(`/home/me/${m}`) }) },
  { name: "an offer of a folder named with it", into: "download-text", shows: (m) => `\u2068lm${m}\u2069`, act: enabled,
    desktop: (m) => ({ models_offer: () => offer("/home/me/models", { folders: [`lm${m}`] }) }) },
  { name: "too little room in a folder named with it", into: "download-error-text", shows: (m) => `\u2068/mnt/${m}\u2069`, act: failed,
    desktop: (m) => ({ models_offer: () => Promise.reject({ kind: "space", source: null, message: "room",
      room: { folder: `/mnt/${m}`, needed: 3 * GIB, free: MIB } }) }) },
  { name: "a folder named with it that cannot be written", into: "download-error-text", shows: (m) => `\u2068/mnt/${m}\u2069`, act: failed,
    desktop: (m) => ({ models_offer: () => Promise.reject({ kind: "unwritable", source: null, message: "no file", folder: `/mnt/${m}` }) }) },
  { name: "a hub file named with it", into: "download-message", shows: (m) => `lm/${m}.bin`, act: downloading,
    make: (m) => runningDownload({ file: `lm/${m}.bin` }) },
  { name: "an install step's line", into: "download-message", shows: (m) => `Installing ${m}`, act: downloading,
    make: (m) => runningDownload({}, `Installing ${m}`) },
];

describe("texts of the download card holding markup", () => {
  for (const c of MARKUP_CASES) {
    for (const markup of MARKUP) {
      test(`${c.name}: ${markup}`, async () => {
        const desktop = c.make ? c.make(markup) : quietDesktop(snapshot({ settings: { onboarded: true } }), c.desktop(markup));
        await withPage(desktop, { width: 1280, height: 800, lang: "en" }, async (page) => {
          await c.act(page);
          const shown = await plainly(page);
          assert.ok(shown.texts[c.into].includes(c.shows(markup)), `${c.into} shows it as written: ${shown.texts[c.into]}`);
          assert.deepEqual(shown.children, Object.fromEntries(CARD_TEXTS.map((id) => [id, 0])));
          assert.equal(shown.ran, false);
        });
      });
    }
  }
});

test("the offer's sizes keep their unit at the scale that shows them", async () => {
  for (const [bytes, shown] of [[12 * MIB, "12 MiB"], [900 * MIB, "900 MiB"], [3 * GIB, "3.00 GiB"]]) {
    const desktop = quietDesktop(snapshot({ settings: { onboarded: true } }), { models_offer: (args) => offer("/home/me/models", { bytes }) });
    await withPage(desktop, { width: 1280, height: 800, lang: "zh" }, async (page) => {
      await until(page, () => !document.getElementById("download").disabled);
      assert.equal(await page.locator("#download-size").textContent(), shown);
    });
  }
});
