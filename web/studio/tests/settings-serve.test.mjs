// The Settings dialog against the real `tunewick serve` on the tiny model
// processes, on a computer with a (stand-in) graphics card so that the
// service makes a launch plan: the release check through a loopback feed,
// and a manual launch save that restarts the service and brings the page
// back with what was saved.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { mkdtemp, readFile, rm, symlink, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { launch } from "./browser.mjs";
import { ROOT, haveProgram, startService } from "./real-service.mjs";
import { SHOTS, markPage, reloaded, text, until } from "./studio-page.mjs";

const LATEST = "9.9.9";

// nvidia-smi's stand-in of the hardware tests, answering one 24 GB card.
async function fakeGpu(folder) {
  await symlink(path.join(ROOT, "shared", "tests", "fixtures", "fake_nvidia_smi.sh"), path.join(folder, "nvidia-smi"));
  const answer = path.join(folder, "gpus.csv");
  await writeFile(answer, "0, NVIDIA GeForce RTX 4090, 24564, 23000, 550.54.14\n");
  return { PATH: `${folder}:${process.env.PATH}`, FAKE_NVIDIA_SMI_OUTPUT: answer };
}

// A release feed on loopback that names a newer version.
async function releaseFeed() {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end(JSON.stringify({ version: LATEST, notes: "Faster songs" }));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { url: `http://127.0.0.1:${server.address().port}/manifest.json`, close: () => new Promise((resolve) => server.close(resolve)) };
}

describe("the settings dialog on the real service", { skip: !haveProgram() && "build tunewick first (scripts/build)" }, () => {
  let service;
  let feed;
  let bin;
  let browser;
  before(async () => {
    bin = await mkdtemp(path.join(os.tmpdir(), "tunewick-gpu-"));
    feed = await releaseFeed();
    service = await startService({
      env: { ...(await fakeGpu(bin)), TUNEWICK_UPDATE_URL: feed.url },
      settings: { launch: { mode: "manual", with_drafter: false, staged: false } },
      // A models folder the service accepts when the settings are saved.
      folders: ["lm", "dit", "decoder"],
    });
    await service.ready(120000);
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    await service?.stop();
    await feed?.close();
    if (bin) await rm(bin, { recursive: true, force: true });
  });

  async function studio(fn) {
    const page = await browser.context.newPage();
    const problems = [];
    page.on("pageerror", (failure) => problems.push(failure.message));
    try {
      await page.goto(`${service.url}/?lang=en`);
      await page.waitForFunction(() => document.getElementById("model-chip").dataset.state === "ready", null, { timeout: 60000 });
      await until(page, () => !document.getElementById("launch-settings").hidden && !document.getElementById("update-settings").hidden);
      await fn(page);
      assert.deepEqual(problems, []);
    } finally {
      await page.close();
    }
  }

  test("the page asks the release feed once; a skipped version's bar stays hidden after a reload", async () => {
    await studio(async (page) => {
      await until(page, () => !document.getElementById("app-update").hidden);
      assert.equal(await text(page, "app-update-text"), `Tunewick ${LATEST} is available; this is 0.3.2.`);
      assert.match(await page.getAttribute("#app-update-go", "href"), /^https:\/\/.*9\.9\.9$/);
      await page.click("#app-update-skip");
      for (let i = 0; i < 50 && (await (await fetch(`${service.url}/api/update`)).json()).skipped !== LATEST; i++) await page.waitForTimeout(100);
      assert.equal((await (await fetch(`${service.url}/api/update`)).json()).skipped, LATEST);
      await page.reload();
      await until(page, () => !document.getElementById("update-settings").hidden);
      await page.waitForTimeout(500);
      assert.equal(await page.isVisible("#app-update"), false);
    });
  });

  test("a manual save keeps the saved drafter choice, restarts the service and comes back with a 512 MiB KV cache", async () => {
    await studio(async (page) => {
      await page.click("#settings-open");
      await until(page, () => document.getElementById("settings-dialog").open);
      assert.equal(await page.isChecked("input[name=launch-mode][value=manual]"), true);
      assert.equal(await text(page, "launch-device"), "NVIDIA GeForce RTX 4090 · 24.0 GiB");
      await page.fill("#launch-kv_cache_mib", "512");
      await markPage(page);
      await page.click("#save-directories");
      await until(page, () => document.getElementById("directories-note").textContent.startsWith("Saved."));
      await reloaded(page, 90000);
      const saved = JSON.parse(await readFile(service.settingsFile, "utf8")).launch;
      assert.equal(saved.kv_cache_memory_bytes, 536870912);
      assert.equal(saved.with_drafter, false);
      assert.equal(saved.mode, "manual");
      await page.waitForFunction(() => document.getElementById("model-chip").dataset.state === "ready", null, { timeout: 90000 });
      await until(page, () => !document.getElementById("launch-settings").hidden);
      await page.click("#settings-open");
      // The dialog asks the service for its launch plan as it opens; the plan probes the computer, which
      // takes a while on a machine busy with other suites.
      await until(page, () => document.getElementById("launch-kv_cache_mib").value !== "", null, 60000);
      assert.equal(await page.inputValue("#launch-kv_cache_mib"), "512");
      await page.click("#runtime-panel > summary");
      await until(page, () => document.querySelectorAll("#runtime-facts dd").length > 5);
      await page.screenshot({ path: path.join(SHOTS, "settings-real-service.png") });
    });
  });
});
