// Speed of the studio page in headless Chromium against the real service
// (tiny model processes, loopback): the time from navigation to a usable
// Create view (Generate enabled: the service answered, the models are ready
// and the form is wired), and from a song's first audio event reaching the
// page to the first sound leaving the audio worklet.
//
//   node bench/studio.mjs [runs]     (after scripts/build; prints figures)
import { launch } from "../web/studio/tests/browser.mjs";
import { haveProgram, startService } from "../web/studio/tests/real-service.mjs";

const runs = Number(process.argv[2]) || 10;
if (!haveProgram()) {
  console.error("build tunewick first: scripts/build");
  process.exit(1);
}

// Timestamps taken inside the page, on its own clock.
function instrument() {
  window.__bench = {};
  const bench = window.__bench;
  const originalFetch = window.fetch;
  window.fetch = async (...args) => {
    const reply = await originalFetch(...args);
    if (bench.firstAudio == null && String(args[0]).includes("/events?")) {
      reply.clone().json().then((body) => {
        if (bench.firstAudio == null && body.events?.some((event) => event.event === "audio")) bench.firstAudio = bench.eventsReply;
      }, () => {});
      bench.eventsReply = performance.now();
    }
    return reply;
  };
  const Node = window.AudioWorkletNode;
  if (Node) {
    window.AudioWorkletNode = class extends Node {
      constructor(...args) {
        super(...args);
        this.port.addEventListener("message", (event) => {
          if (event.data?.state === "playing" && bench.sound == null) bench.sound = performance.now();
        });
      }
    };
  }
  document.addEventListener("DOMContentLoaded", () => {
    const generate = document.getElementById("generate");
    new MutationObserver(() => {
      if (!generate.disabled && bench.usable == null) bench.usable = performance.now();
    }).observe(generate, { attributes: true, attributeFilter: ["disabled"] });
  });
}

const stats = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return `median ${at(0.5).toFixed(1)} ms, p90 ${at(0.9).toFixed(1)} ms, best ${sorted[0].toFixed(1)} ms, worst ${sorted.at(-1).toFixed(1)} ms (${values.length} runs)`;
};

const service = await startService();
try {
  await service.ready();
  const address = `${service.url}/?lang=en`;
  const usableAt = async (page) => {
    await page.waitForFunction(() => window.__bench.usable != null, null, { timeout: 30000 });
    return page.evaluate(() => window.__bench.usable);
  };

  // A first visit: a new browser each time. The browser offers to take
  // compressed replies; the same is measured with compression declined, so
  // that a front end which compresses page files shows its share apart from
  // the page's own.
  const firstVisits = async (options) => {
    const times = [];
    for (let i = 0; i < runs; i++) {
      const browser = await launch([], options);
      try {
        const page = await browser.page();
        await page.addInitScript(instrument);
        await page.goto(address);
        times.push(await usableAt(page));
      } finally {
        await browser.close();
      }
    }
    return times;
  };
  const first = await firstVisits({});
  const plain = await firstVisits({ extraHTTPHeaders: { "Accept-Encoding": "identity" } });

  const browser = await launch();
  try {
    const page = await browser.page();
    await page.addInitScript(instrument);
    // Reloads: the browser's caches are warm and its earlier connections
    // to the service may still be open.
    const reload = [];
    await page.goto(address);
    for (let i = 0; i < runs; i++) {
      await page.goto(address);
      reload.push(await usableAt(page));
    }
    const sound = [];
    for (let i = 0; i < runs; i++) {
      await page.goto(address);
      await usableAt(page);
      await page.fill("textarea[name=caption]", "a bright tiny pop song");
      await page.fill("input[name=duration]", "12");
      await page.click("#generate");
      await page.waitForFunction(() => window.__bench.sound != null && window.__bench.firstAudio != null, null, { timeout: 60000 });
      sound.push(await page.evaluate(() => window.__bench.sound - window.__bench.firstAudio));
    }
    console.log(`navigation to a usable Create view, first visit: ${stats(first)} (target 300 ms)`);
    console.log(`navigation to a usable Create view, first visit, replies not compressed: ${stats(plain)} (target 300 ms)`);
    console.log(`navigation to a usable Create view, reload: ${stats(reload)} (target 300 ms)`);
    console.log(`first audio event to sound from the worklet: ${stats(sound)} (target 100 ms)`);
  } finally {
    await browser.close();
  }
} finally {
  await service.stop();
}
