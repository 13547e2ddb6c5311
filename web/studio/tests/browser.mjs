// Headless Chromium for the page tests: Debian's chromium from PATH, driven
// by playwright-core, each launch with a profile folder of its own.
import { mkdtemp, rm } from "node:fs/promises";
import { accessSync, constants } from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

export function chromiumPath() {
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    const candidate = path.join(dir, "chromium");
    try {
      accessSync(candidate, constants.X_OK);
      return candidate;
    } catch {
      // Not in this folder.
    }
  }
  throw new Error("chromium is not on PATH (scripts/install-deps installs it)");
}

export async function launch(extraArgs = [], options = {}) {
  const profile = await mkdtemp(path.join(os.tmpdir(), "tunewick-chromium-"));
  const args = [
    "--headless",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    ...extraArgs,
  ];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath(),
    headless: true,
    args,
    viewport: { width: 1440, height: 900 },
    acceptDownloads: true,
    ...options,
  });
  return {
    context,
    async page() {
      const page = context.pages()[0] ?? (await context.newPage());
      return page;
    },
    async close() {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

// Records every text the page's audio state and notice line show, in order.
export async function watchTexts(page, ids) {
  await page.addInitScript((watched) => {
    window.__seen = Object.fromEntries(watched.map((id) => [id, []]));
    const start = () => {
      for (const id of watched) {
        const node = document.getElementById(id);
        if (!node) continue;
        const note = () => {
          const list = window.__seen[id];
          const text = node.textContent;
          if (list[list.length - 1] !== text) list.push(text);
        };
        new MutationObserver(note).observe(node, { childList: true, characterData: true, subtree: true });
      }
    };
    document.addEventListener("DOMContentLoaded", start);
  }, ids);
  return async () => page.evaluate(() => window.__seen);
}
