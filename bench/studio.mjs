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

// Timestamps taken inside the page, on its own clock. Each one is also
// announced on the console, so that the bench waits for it without running
// any script of its own in the page while the page is being measured.
function instrument() {
  const taken = {};
  const bench = new Proxy(taken, {
    set(target, name, value) {
      target[name] = value;
      console.debug(`bench:${String(name)}`);
      return true;
    },
  });
  window.__bench = bench;
  // Two starting points: the reply holding the song's first audio event, and
  // the reply holding the first audio after a decoder event, which ends the
  // first window (the page starts playing with the whole first window; when
  // the window's two parts come in different replies, the poll interval lies
  // between them).
  let decoded = false;
  const originalFetch = window.fetch;
  window.fetch = async (...args) => {
    const reply = await originalFetch(...args);
    if (bench.windowAudio == null && String(args[0]).includes("/events?")) {
      const at = performance.now();
      reply.clone().json().then((body) => {
        for (const event of body.events ?? []) {
          if (event.event === "decoder") decoded = true;
          if (event.event !== "audio") continue;
          if (bench.firstAudio == null) bench.firstAudio = at;
          if (decoded && bench.windowAudio == null) bench.windowAudio = at;
        }
      }, () => {});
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
  // Resolves once the page has taken every named time; asked before the
  // step that leads to them, so that none is missed.
  const taken = (page, names, timeout) => {
    const left = new Set(names);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        page.off("console", seen);
        reject(new Error(`the page took no ${[...left].join(", ")} time in ${timeout} ms`));
      }, timeout);
      const seen = (message) => {
        const name = /^bench:(\w+)$/.exec(message.text())?.[1];
        if (!name || !left.delete(name) || left.size) return;
        clearTimeout(timer);
        page.off("console", seen);
        resolve();
      };
      page.on("console", seen);
    });
  };
  const visit = async (page) => {
    const usable = taken(page, ["usable"], 30000);
    await page.goto(address);
    await usable;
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
        times.push(await visit(page));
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
    await visit(page);
    for (let i = 0; i < runs; i++) reload.push(await visit(page));
    const sound = [];
    const afterWindow = [];
    for (let i = 0; i < runs; i++) {
      await visit(page);
      await page.fill("textarea[name=caption]", "a bright tiny pop song");
      await page.fill("input[name=duration]", "12");
      const heard = taken(page, ["sound", "firstAudio", "windowAudio"], 60000);
      await page.click("#generate");
      await heard;
      const { sound: at, firstAudio, windowAudio } = await page.evaluate(() => ({ ...window.__bench }));
      sound.push(at - firstAudio);
      afterWindow.push(at - windowAudio);
    }
    console.log(`navigation to a usable Create view, first visit: ${stats(first)} (target 300 ms)`);
    console.log(`navigation to a usable Create view, first visit, replies not compressed: ${stats(plain)} (target 300 ms)`);
    console.log(`navigation to a usable Create view, reload: ${stats(reload)} (target 300 ms)`);
    console.log(`first audio event to sound from the worklet: ${stats(sound)} (target 100 ms)`);
    console.log(`reply ending the first window to sound from the worklet: ${stats(afterWindow)}`);
  } finally {
    await browser.close();
  }
} finally {
  await service.stop();
}
