// What a user sees of the studio page at a desktop and a phone size, in a
// left-to-right and a right-to-left language: every button's label stands
// out from its background, user text keeps its own direction, the notice
// after a failed action is in view; and service texts holding markup are
// shown as text.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { buildPage } from "../build.mjs";
import { launch } from "./browser.mjs";
import { assertLegible, labelContrasts } from "./legibility.mjs";
import { RATE, Song } from "./mock-service.mjs";
import { SHOTS, until, withStudio } from "./studio-page.mjs";

let files;
let browser;
before(async () => {
  files = await buildPage();
  browser = await launch();
});
after(async () => browser?.close());

const SIZES = [
  { name: "desktop", width: 1280, height: 800 },
  { name: "phone", width: 390, height: 844 },
];
const LANGUAGES = ["en", "ar"];

// Whether a node lies wholly inside the viewport and clear of the play bar.
const inView = (page, selector) =>
  page.evaluate((wanted) => {
    const box = document.querySelector(wanted).getBoundingClientRect();
    const bar = document.querySelector("footer.playbar").getBoundingClientRect();
    const bottom = Math.min(innerHeight, bar.top);
    return box.height > 0 && box.top >= 0 && box.bottom <= bottom + 0.5 && box.left >= 0 && box.right <= innerWidth + 0.5;
  }, selector);

const LATIN_TITLE = "Down the river";
const LATIN_CAPTION = "A distant drone without score, slow and wide, for a long night drive.";

function finished(fields) {
  const song = new Song({ status: "complete", ...fields });
  song.add({ event: "audio", start: 0, end: RATE * 4 });
  song.add({ event: "status", status: "complete" });
  return song;
}

function service(mock, song) {
  mock.addSong(song);
  for (let i = 0; i < 4; i++) mock.addSong(finished({ song: { title: `Other ${i}` }, options: { caption: `another caption ${i}` } }));
  mock.folders = { models: "/home/listener/models", audio: "/home/listener/songs" };
  mock.startup = {
    seconds: 41.2,
    models: [{ name: "Language model (including optional drafter)", status: "loaded", seconds: 12.04 }, { name: "DiT", status: "loaded", seconds: 3.1 }],
    warmup: { lm: { status: "warmed", seconds: 3.3 }, decoder: { status: "warmed", seconds: 9.7 } },
  };
}

describe("the studio page as a user sees it", () => {
  for (const size of SIZES) {
    for (const lang of LANGUAGES) {
      test(`labels, directions and notices at ${size.width}×${size.height} in ${lang}`, async () => {
        const song = finished({ song: { title: LATIN_TITLE }, options: { caption: LATIN_CAPTION } });
        await withStudio(
          browser,
          files,
          async (page, mock) => {
            await until(page, () => document.querySelectorAll("#history-list .song-row-caption").length >= 5);
            await until(page, () => !document.getElementById("delete-song").disabled);
            assertLegible(await labelContrasts(page), "the page");

            // User text in Latin script keeps its own direction in an Arabic page.
            const directions = await page.evaluate(() =>
              ["#history-list .song-row-caption", "#history-list .song-row-title", "#bar-title", "#song-caption"].map(
                (selector) => [selector, getComputedStyle(document.querySelector(selector)).direction],
              ),
            );
            for (const [selector, direction] of directions) assert.equal(direction, "ltr", selector);
            // The times stay at the ends of the waveform, which runs left to right.
            const [start, end] = await page.evaluate(() => ["clock", "clock-total"].map((id) => document.getElementById(id).getBoundingClientRect().left));
            assert.ok(start < end, "the elapsed time lies left of the total");

            // The delete dialog's confirm button.
            await page.click("#delete-song");
            await until(page, () => document.getElementById("delete-song-dialog").open);
            assertLegible(await labelContrasts(page, "#delete-song-dialog"), "the delete dialog");
            await page.screenshot({ path: path.join(SHOTS, `delete-dialog-${size.width}-${lang}.png`) });
            // A refused deletion: its notice is where the user looks.
            mock.refuseDelete = "Wait until the song has finished";
            await page.click("#delete-song-confirm");
            await until(page, () => document.getElementById("notice").textContent !== "");
            await until(page, () => !document.getElementById("delete-song-dialog").open);
            await page.waitForTimeout(300);
            assert.equal(await inView(page, "#notice"), true, "the notice of the refused deletion is in view");

            // Settings: Stop the service and the runtime readout.
            await page.evaluate(() => scrollTo(0, 0));
            await page.click("#settings-open");
            await until(page, () => document.getElementById("settings-dialog").open);
            await page.click("#runtime-panel > summary");
            await until(page, () => document.querySelectorAll("#runtime-facts dd").length >= 5);
            assertLegible(await labelContrasts(page, "#settings-dialog"), "Settings");
            const cells = await page.evaluate(() =>
              [...document.querySelectorAll("#runtime-facts dd")].map((cell) => ({
                direction: getComputedStyle(cell).direction,
                figures: [...cell.querySelectorAll("bdi[dir=ltr]")].map((figure) => figure.textContent),
                text: cell.textContent,
              })),
            );
            // Every row aligned alike, in the page's direction.
            assert.deepEqual(new Set(cells.map((cell) => cell.direction)), new Set([lang === "ar" ? "rtl" : "ltr"]));
            const warm = cells.find((cell) => cell.text.includes("9.7"));
            assert.ok(warm && warm.figures.includes("9.7 s"), "the warm-up figure keeps its unit");
            // What the page composes names the parts as a user knows them, in the page's language.
            const named = { en: ["Language model", "Brevix · language model, DiT and decoder"], ar: ["النموذج اللغوي", "Brevix · النموذج اللغوي وDiT ومفكك الترميز"] }[lang];
            const warmup = cells.find((cell) => cell.text.includes("3.3"));
            assert.ok(warmup.text.includes(named[0]) && !/\bLM\b/.test(warmup.text), `the warm-up row: ${warmup.text}`);
            assert.equal(await page.locator("#directories-note").textContent(), named[1]);
            await page.screenshot({ path: path.join(SHOTS, `settings-${size.width}-${lang}.png`) });
          },
          {
            query: `lang=${lang}&session=${song.id}`,
            setup: (mock) => service(mock, song),
            init: (page) => page.setViewportSize({ width: size.width, height: size.height }),
          },
        );
      });
    }
  }

  test("at 390 px with no song open: a quiet song panel, the chip's state, and the prompts dialog with whole filter names and captions in their own direction", async () => {
    await withStudio(
      browser,
      files,
      async (page) => {
        // With no song open the song panel shows no empty facts or forms.
        for (const id of ["metadata", "retake-panel", "song-caption"]) assert.equal(await page.locator(`#${id}`).isVisible(), false, id);
        // The model chip keeps its state's word at a phone's width.
        assert.equal(await page.locator("#model-state").isVisible(), true);
        await page.click("#prompts-open");
        await until(page, () => document.querySelectorAll("#prompt-list .prompt-caption").length > 0);
        const menus = await page.evaluate(() =>
          [...document.querySelectorAll(".prompt-filters select, .library-filters select")]
            .filter((menu) => menu.checkVisibility())
            .map((menu) => {
              // The chosen entry's text measured in the menu's own font.
              const probe = document.createElement("span");
              probe.style.font = getComputedStyle(menu).font;
              probe.style.position = "absolute";
              probe.style.whiteSpace = "pre";
              probe.textContent = menu.selectedOptions[0].textContent;
              document.body.append(probe);
              const wanted = probe.getBoundingClientRect().width;
              probe.remove();
              return { id: menu.id, room: menu.clientWidth, wanted };
            }),
        );
        // The menu's padding and arrow take about 40 px beside the text.
        for (const menu of menus) assert.ok(menu.wanted + 30 <= menu.room, `${menu.id} shows its name whole`);
        const wrong = await page.evaluate(() =>
          [...document.querySelectorAll("#prompt-list .prompt-caption")]
            .filter((caption) => /^[A-Za-z]/.test(caption.textContent) && getComputedStyle(caption).direction !== "ltr")
            .map((caption) => caption.textContent),
        );
        assert.deepEqual(wrong, []);
        assertLegible(await labelContrasts(page, "#prompt-library"), "the prompts dialog");
        await page.screenshot({ path: path.join(SHOTS, "prompts-390-ar.png") });
      },
      { query: "lang=ar", init: (page) => page.setViewportSize({ width: 390, height: 844 }) },
    );
  });
});

// Markup in a service's text is text: no element of it may reach the page.
const MARKUP = ["<b>x</b>", "<img src=x onerror=\"window.__ran = true\">"];

describe("service texts holding markup", () => {
  for (const markup of MARKUP) {
    test(`a held service's cause: ${markup}`, async () => {
      await withStudio(
        browser,
        files,
        async (page) => {
          await until(page, () => document.getElementById("model-readiness").textContent.includes("stopped"));
          const line = await page.evaluate(() => {
            const node = document.getElementById("model-readiness");
            return { text: node.textContent, children: node.childElementCount, ran: Boolean(window.__ran) };
          });
          assert.ok(line.text.includes(`stopped ${markup} twice`), line.text);
          assert.deepEqual([line.children, line.ran], [0, false]);
        },
        { setup: (mock) => Object.assign(mock.info, { readiness: "failed", cause: `The worker stopped ${markup} twice` }) },
      );
    });

    test(`a model's load error: ${markup}`, async () => {
      await withStudio(
        browser,
        files,
        async (page) => {
          await until(page, () => document.getElementById("model-readiness").textContent.includes("busy"));
          const line = await page.evaluate(() => {
            const node = document.getElementById("model-readiness");
            return { text: node.textContent, children: node.childElementCount, ran: Boolean(window.__ran) };
          });
          assert.ok(line.text.includes(`device ${markup} busy`), line.text);
          assert.deepEqual([line.children, line.ran], [0, false]);
        },
        {
          setup: (mock) => {
            mock.info.readiness = "failed";
            mock.startup = { seconds: 3, models: [{ name: "DiT", status: "failed", error: `Model device ${markup} busy` }], warmup: {} };
          },
        },
      );
    });
  }
});

// A finished benchmark whose samples have long names; no run of the moment.
const REPORT_ID = "0123456789abcdef0123456789abcdef";
const LONG_SAMPLES = ["06 Spanish · Industrial & Noise", "07 Portuguese · Experimental Electronic"];
function benchmark(mock) {
  const row = (fields) => ({
    backend: "pytorch", precision: "INT4", mode: "stream", concurrency: 1, status: "ok",
    statistics: { first_pcm_seconds: { mean: 2.5 }, inverse_rtf: { mean: 1.75 }, generation_seconds: { mean: 30.2 } },
    memory: { device_peak_increase_mib: 2048 },
    samples: LONG_SAMPLES.map((id, i) => ({ id, status: "ok", first_pcm_seconds: 2 + i, generation_seconds: 28 + i })),
    ...fields,
  });
  const report = {
    id: REPORT_ID, status: "complete", started_at: 1000, finished_at: 1754, completed_samples: 2, total_samples: 2,
    device: { gpu: { name: "GPU X", total_mib: 24576 } }, suite: { samples: [] },
    rows: [row({}), row({ mode: "whole", statistics: { first_pcm_seconds: { mean: 9 }, inverse_rtf: { mean: 1.1 }, generation_seconds: { mean: 41 } } })],
  };
  mock.profile = (method, route, query) => {
    if (route === "/api/profile/options") return { status: 200, body: {
      models: "/models", defaults: ["01"], samples: [{ id: "01", language: "en", caption: "song 1" }],
      devices: [{ id: "pytorch-0", name: "GPU X", backend: "pytorch", total_mib: 24576, bits: [4, 8, 16], concurrency: [1, 2, 4] }],
    } };
    if (route === "/api/profile/history") return { status: 200, body: [] };
    if (route === "/api/profile" && method === "GET") return query.get("id") === REPORT_ID ? { status: 200, body: report } : { status: 200, body: null };
    return null;
  };
}

describe("the benchmark dialog as a user sees it", () => {
  for (const size of SIZES) {
    test(`the chosen view and axis show, and names keep clear of their bars, at ${size.width}×${size.height}`, async () => {
      await withStudio(
        browser,
        files,
        async (page) => {
          await page.evaluate((id) => (location.hash = `#profile/${id}`), REPORT_ID);
          await until(page, () => document.getElementById("profile-badge").textContent === "Complete");
          // What a chosen button looks like against its unchosen neighbours.
          const looks = () =>
            page.evaluate(() =>
              [...document.querySelectorAll("#profile-dialog [aria-pressed]")]
                .filter((button) => button.checkVisibility() && !button.classList.contains("bar-row"))
                .map((button) => ({ pressed: button.getAttribute("aria-pressed"), ground: getComputedStyle(button).backgroundColor })),
            );
          for (const view of ["songs", "configs"]) {
            await page.click(`#profile-views button[value='${view}']`);
            const buttons = await looks();
            const chosen = new Set(buttons.filter((b) => b.pressed === "true").map((b) => b.ground));
            const others = new Set(buttons.filter((b) => b.pressed === "false").map((b) => b.ground));
            assert.ok(chosen.size > 0 && [...chosen].every((ground) => !others.has(ground)), `the chosen buttons of ${view} look chosen`);
            const clashes = await page.evaluate(() =>
              [...document.querySelectorAll("#profile-dialog .bar-row")].flatMap((row) => {
                // A name's box may end before its bar while its text runs on
                // past the box: that text must be clipped.
                const label = row.querySelector(".name");
                const name = label.getBoundingClientRect();
                const fill = row.querySelector(".fill").getBoundingClientRect();
                const spills = label.scrollWidth > label.clientWidth + 1 && getComputedStyle(label).overflowX === "visible";
                return name.right > fill.left + 0.5 || spills ? [label.textContent] : [];
              }),
            );
            assert.deepEqual(clashes, [], `names running into their bars in ${view}`);
            assertLegible(await labelContrasts(page, "#profile-dialog"), `the benchmark dialog's ${view}`);
          }
          await page.click("#profile-views button[value='songs']");
          await page.screenshot({ path: path.join(SHOTS, `benchmark-${size.width}.png`) });
        },
        { setup: benchmark, init: (page) => page.setViewportSize({ width: size.width, height: size.height }) },
      );
    });
  }
});
