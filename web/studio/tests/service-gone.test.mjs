// An open studio page whose real `tunewick serve` goes away and comes back on
// the same port: the call that finds nothing says so in the page's language,
// the model chip stops showing the gone service as ready, and the page asks
// again once a second until the service answers, then recovers by itself.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import path from "node:path";
import { TEXT } from "../i18n.js";
import { launch } from "./browser.mjs";
import { BUILD, haveProgram, startService } from "./real-service.mjs";

const SHOTS = path.join(BUILD, "web", "screenshots");

// Every call the page makes: how many are still open, and each
// state-document request as the page's own clock sees it (when it was sent
// and whether anything answered).
function recordCalls() {
  const calls = (window.__calls = { open: 0, info: [] });
  const send = window.fetch.bind(window);
  window.fetch = (resource, init) => {
    const entry = { at: performance.now(), answered: null };
    if (String(resource) === "/api/info") calls.info.push(entry);
    calls.open += 1;
    return send(resource, init).then(
      (reply) => {
        calls.open -= 1;
        entry.answered = true;
        return reply;
      },
      (failure) => {
        calls.open -= 1;
        entry.answered = false;
        throw failure;
      },
    );
  };
}

describe("the studio page when its real service goes away", { skip: !haveProgram() && "build tunewick first (scripts/build)" }, () => {
  let service;
  let browser;
  before(async () => {
    await mkdir(SHOTS, { recursive: true });
    service = await startService();
    await service.ready(120000);
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    await service?.stop();
  });

  const CASES = [
    { lang: "fr", width: 1280, height: 800 },
    { lang: "ar", width: 390, height: 844 },
  ];
  for (const { lang, width, height } of CASES) {
    test(`at ${width}×${height} in ${lang}: Generate says the service is gone, the chip is not ready, and the page recovers once it answers again`, async () => {
      const words = TEXT[lang];
      const page = await browser.context.newPage();
      const problems = [];
      let down = false;
      page.on("pageerror", (failure) => problems.push(failure.message));
      try {
        await page.setViewportSize({ width, height });
        await page.addInitScript(recordCalls);
        await page.goto(`${service.url}/?lang=${lang}`);
        const chip = () => page.evaluate(() => ({ state: document.getElementById("model-chip").dataset.state, text: document.getElementById("model-state").textContent }));
        await page.waitForFunction(() => document.getElementById("model-chip").dataset.state === "ready", null, { timeout: 60000 });
        await page.fill("textarea[name=caption]", "a song for a service that left");

        // The page's own start-up reads (the prompt catalogues among them)
        // are over, so the call that finds the service gone is Generate's.
        await page.waitForFunction(() => window.__calls.open === 0, null, { timeout: 20000 });
        await service.kill();
        down = true;
        await page.click("#generate");
        await page.waitForFunction(() => document.getElementById("notice").textContent !== "", null, { timeout: 10000 });
        assert.equal(await page.locator("#notice").textContent(), words["error.unreachable"]);
        assert.deepEqual(await chip(), { state: "connecting", text: words["model.connecting"] });
        assert.equal(await page.locator("#model-readiness").textContent(), words["model.retry.note"]);
        assert.equal(await page.isDisabled("#generate"), true, "nothing can be submitted to a gone service");
        await page.screenshot({ path: path.join(SHOTS, `service-gone-${width}-${lang}.png`), fullPage: true });

        // The page keeps asking, a try a second, as at its first contact.
        const failed = () => page.evaluate(() => window.__calls.info.filter((entry) => entry.answered === false).map((entry) => entry.at));
        await page.waitForFunction(() => window.__calls.info.filter((entry) => entry.answered === false).length >= 3, null, { timeout: 20000 });
        const times = await failed();
        for (let i = 1; i < times.length; i++) assert.ok(times[i] - times[i - 1] >= 990, `tries ${i - 1} and ${i} were ${times[i] - times[i - 1]} ms apart`);

        await service.startAgain();
        down = false;
        await service.ready(120000);
        await page.waitForFunction(
          () => document.getElementById("model-chip").dataset.state === "ready" && document.getElementById("notice").textContent === "",
          null,
          { timeout: 60000 },
        );
        assert.deepEqual(await chip(), { state: "ready", text: words["model.ready"] });
        assert.equal(await page.isDisabled("#generate"), false);
        await page.screenshot({ path: path.join(SHOTS, `service-back-${width}-${lang}.png`), fullPage: true });

        // The recovered page reaches the service again.
        const [made] = await Promise.all([
          page.waitForResponse((reply) => reply.url().endsWith("/api/sessions") && reply.request().method() === "POST"),
          page.click("#generate"),
        ]);
        assert.equal(made.status(), 200);
        assert.deepEqual(problems, []);
      } finally {
        await page.close();
        // The next case starts from a running service.
        if (down) await service.startAgain();
      }
    });
  }
});
