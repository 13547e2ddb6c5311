// A studio page in headless Chromium on a mock service of its own, for the
// model and settings tests: the page, the mock and a record of what the page
// asked for are handed to the test, and everything is closed after it.
import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import path from "node:path";
import { startMock } from "./mock-service.mjs";
import { BUILD } from "./real-service.mjs";

export const SHOTS = path.join(BUILD, "web", "screenshots");

export const PLAN = {
  runtime: "vllm",
  supported: true,
  tier: "24 GB",
  precision: "bf16",
  staged: false,
  low_vram: false,
  split_vocab: false,
  decoder_half: true,
  gpu_memory_utilization: 0.6,
  kv_cache_memory_bytes: 4294967296,
};

export const GPU = { vendor: "nvidia", name: "NVIDIA GeForce RTX 4090", driver: "550.54.14", total_bytes: 25757220864, free_bytes: 24117248000 };

// `setup(mock)` scripts the mock before the page loads; `init(page)` runs
// before navigation; the page waits until the chip leaves "connecting"
// unless `waitReady` is false.
export async function withStudio(browser, files, fn, { query = "lang=en", setup, init, waitReady = true } = {}) {
  await mkdir(SHOTS, { recursive: true });
  const mock = await startMock(files);
  const page = await browser.context.newPage();
  const problems = [];
  page.on("pageerror", (failure) => problems.push(failure.message));
  page.on("dialog", (dialog) => dialog.accept());
  try {
    if (setup) await setup(mock);
    if (init) await init(page);
    await page.goto(`${mock.url}/?${query}`);
    if (waitReady) await page.waitForFunction(() => document.getElementById("model-chip").dataset.state !== "connecting");
    await fn(page, mock);
    assert.deepEqual(problems, []);
  } finally {
    await page.close();
    await mock.close();
  }
}

export const text = (page, id) => page.locator(`#${id}`).textContent();
export const until = (page, fn, arg, timeout = 10000) => page.waitForFunction(fn, arg, { timeout });

// Resolves once the page has loaded again (a reload or a navigation of the
// same tab), with the time it happened.
export async function markPage(page) {
  await page.evaluate(() => (window.__before = true));
}
export async function reloaded(page, timeout = 15000) {
  await page.waitForFunction(() => window.__before === undefined && document.readyState === "complete", null, { timeout });
}

// The POST bodies the page sent to one route.
export const postsTo = (mock, route) => mock.posts.filter((post) => post.route === route).map((post) => post.body);

// Waits until `check()` holds on this side (what the mock received), at most `ms`.
export async function eventually(check, ms = 5000) {
  for (const stop = Date.now() + ms; !check(); ) {
    if (Date.now() > stop) throw new Error("the mock never received what the page should have sent");
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}
