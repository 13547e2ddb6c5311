// The setup page in headless Chromium against a scripted desktop: where a
// start leads, the launch step and its hand-over to the studio page, the
// error card, and the page's languages.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { launch } from "../../studio/tests/browser.mjs";
import { inspection, openPage, pageFiles, quietDesktop, servePage, snapshot, text } from "./setup-page.mjs";
import { pageScripts } from "./page-scripts.mjs";

let files;
let browser;
const scripts = await pageScripts();
before(async () => {
  files = await pageFiles();
  browser = await launch();
});
after(async () => browser?.close());

// A page on a server of its own; everything is closed afterwards and the
// page must have raised no error.
async function withPage(desktop, fn, options = {}) {
  const server = await servePage(files);
  const on = options.browser || browser;
  const { page, problems } = await openPage(on, server, desktop, options);
  try {
    await fn(page, server);
    assert.deepEqual(problems, []);
  } finally {
    await page.close();
    await server.close();
  }
}

const shows = (page, step) => page.waitForSelector(`#page-${step}:not([hidden])`, { timeout: 10000 });
const until = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: 10000 });

const START_CASES = [
  { name: "first start: no service, not onboarded", state: snapshot(), wizard: "computer" },
  { name: "onboarded: straight to the start", state: snapshot({ settings: { onboarded: true } }), wizard: null },
  { name: "a running service: straight to the start", state: snapshot({ running: true }), wizard: null },
  { name: "the setup menu while a service runs", state: snapshot({ running: true, settings: { onboarded: true } }), suffix: "#setup", wizard: "computer" },
  { name: "a request for the model step", state: snapshot({ running: true, settings: { onboarded: true } }), suffix: "?task=tts#models", wizard: "models" },
];
for (const c of START_CASES) {
  test(`start-up: ${c.name}`, async () => {
    const desktop = quietDesktop(c.state);
    await withPage(desktop, async (page) => {
      await shows(page, c.wizard || "launch");
      assert.equal(desktop.of("begin_setup").length, c.wizard ? 0 : 1);
      if (c.wizard) {
        const rail = await page.$$eval("#steps button", (buttons) => buttons.map((b) => b.disabled));
        assert.deepEqual(rail, c.wizard === "models" ? [false, false, false, true] : [false, true, true, true]);
      }
    }, { suffix: c.suffix });
  });
}

// A service start that logs two lines, then is ready.
function startingDesktop(state, extra = {}) {
  let polls = 0;
  return quietDesktop(state, {
    setup_status: () => {
      polls += 1;
      const lines = ["Starting the resident service…", "Using uv: /opt/uv"].slice(0, Math.min(2, polls));
      return { lines, error: null, ready: polls >= 3, busy: polls < 3 };
    },
    ...extra,
  });
}

test("a later start follows the log in the page's language and opens the studio page with the language once", async () => {
  const state = snapshot({ settings: { onboarded: true, language: "zh" } });
  const server = await servePage(files);
  try {
    for (const round of [1, 2]) {
      const desktop = startingDesktop(state);
      const { page, problems } = await openPage(browser, server, desktop);
      await until(page, () => document.getElementById("message").textContent === "使用 uv：/opt/uv");
      await until(page, () => document.documentElement.lang === "zh-CN");
      assert.equal(await text(page, "launch-title"), "正在准备你的工作室");
      assert.equal(await text(page, "log"), "Starting the resident service…\nUsing uv: /opt/uv");
      for (let i = 0; i < 50 && !desktop.of("open_studio").length; i++) await page.waitForTimeout(100);
      // The desktop's language came first; after one hand-over the studio
      // page keeps its own.
      assert.deepEqual(desktop.of("open_studio"), [{ language: round === 1 ? "zh" : null }]);
      assert.deepEqual(problems, []);
      await page.close();
    }
  } finally {
    await server.close();
  }
});

test("a failed start shows why in the page's language, and Retry starts again", async () => {
  const desktop = quietDesktop(snapshot({ settings: { onboarded: true, language: "es" } }), {
    setup_status: () => ({ lines: ["Starting the resident service…", "<img src=x onerror=alert(1)>"],
      error: "Could not start the requested program: No such file or directory", ready: false, busy: false }),
  });
  await withPage(desktop, async (page) => {
    await page.waitForSelector("#error-card:not([hidden])");
    assert.equal(await text(page, "launch-title"), "La instalación necesita atención");
    assert.equal(await text(page, "error-text"), "No se pudo iniciar el programa necesario: No such file or directory");
    assert.equal(await page.$eval("#log-box", (box) => box.open), true);
    assert.equal(await page.$$eval("#log img", (images) => images.length), 0, "a log line is text, never markup");
    assert.equal(await page.locator("#status-card").isHidden(), true);
    await page.click("#retry");
    for (let i = 0; i < 50 && desktop.of("begin_setup").length < 2; i++) await page.waitForTimeout(100);
    assert.equal(desktop.of("begin_setup").length, 2);
  });
});

// Another program at the service's address: the card names the address (what
// the user can stop or change), in each of the page's languages, and the
// log's last line (shown under the title) says what to do, translated too.
test("another program at the service's address: the card names it in every language", async () => {
  const address = "http://127.0.0.1:23765/";
  const lines = [
    "Port 23765 on 127.0.0.1 answers, but not as the Tunewick service: another program uses it.",
    "The program listening on port 23765: python3 (process 4242).",
    `Stop that program, or give Tunewick another address than ${address}.`,
  ];
  const headlines = new Map();
  for (const language of Object.keys(scripts.languageNames)) {
    const desktop = quietDesktop(snapshot({ settings: { onboarded: true, language } }), {
      setup_status: () => ({ lines, error: `Another program is using ${address}, not the Tunewick service`, ready: false, busy: false }),
    });
    await withPage(desktop, async (page) => {
      await page.waitForSelector("#error-card:not([hidden])");
      const headline = await text(page, "error-text");
      assert.ok(headline.includes(address), `${language}: ${headline}`);
      assert.doesNotMatch(headline, /selected port|unrecognized/, language);
      const advice = await text(page, "message");
      assert.ok(advice.includes(address), `${language}: ${advice}`);
      if (language !== "en") assert.notEqual(advice, lines[2], `${language}: the advice is translated`);
      headlines.set(headline, language);
    });
  }
  assert.equal(headlines.size, Object.keys(scripts.languageNames).length, "each language has its own headline");
});

test("Change setup opens the wizard from the error card", async () => {
  const desktop = quietDesktop(snapshot({ settings: { onboarded: true } }), { begin_setup: () => { throw "Service is not ready"; } });
  await withPage(desktop, async (page) => {
    await page.waitForSelector("#error-card:not([hidden])");
    assert.equal(await text(page, "error-text"), "The service is not ready.");
    await page.click("#change");
    await shows(page, "computer");
  });
});

test("no graphics card: the service's defaults and nothing to choose", async () => {
  const desktop = quietDesktop(snapshot({ gpus: [], recommended: null }));
  await withPage(desktop, async (page) => {
    await shows(page, "computer");
    assert.equal(await text(page, "gpu-name"), "No NVIDIA graphics card found");
    assert.equal(await page.locator("#tier").isHidden(), true);
    await page.click("#page-computer [data-go=configuration]");
    assert.deepEqual([await text(page, "plan-title"), await text(page, "plan-origin")], ["Service defaults", "Default"]);
    assert.equal(await page.locator("#adjust").isHidden(), true);
    assert.equal(await page.locator("#choices").isHidden(), true);
    await page.click("#page-configuration [data-go=models]");
    await page.fill("#models", "/m");
    await until(page, () => document.getElementById("models-status").textContent.includes("Not found"));
    assert.deepEqual(desktop.of("inspect_models").at(-1), { path: "/m", precision: null });
  });
});

test("the saved manual tuning fills the form, and a changed form is sent as manual", async () => {
  const saved = { mode: "manual", precision: "int8", staged: false, low_vram: true, split_vocab: false, decoder_half: true, loop_depth: 2 };
  const desktop = quietDesktop(snapshot({ settings: { onboarded: true, models: "/m", launch: saved } }), {
    inspect_models: (args) => inspection(args.path, { precisions: ["bf16", "int8"], complete: true }),
  });
  await withPage(desktop, async (page) => {
    await shows(page, "models");
    await page.click("#page-models [data-go=configuration]");
    assert.equal(await page.locator("#choices").isVisible(), true, "a form unlike the recommendation is open");
    assert.equal(await text(page, "plan-origin"), "Your choice");
    assert.equal(await text(page, "plan-title"), "INT8 · Streamed");
    await page.click("#page-configuration [data-go=models]");
    await until(page, () => !document.getElementById("begin").disabled);
    await page.click("#begin");
    await shows(page, "launch");
    assert.deepEqual(desktop.of("apply_setup")[0].launch, { mode: "manual", precision: "int8", staged: false, low_vram: true, split_vocab: false,
      decoder_half: true, loop_depth: 2, model: "brevix" });
  }, { suffix: "#models" });

  const touched = quietDesktop(snapshot({ settings: { onboarded: true, models: "/m", launch: saved } }), {
    inspect_models: (args) => inspection(args.path, { precisions: ["bf16", "int8", "int4"], complete: true }),
  });
  await withPage(touched, async (page) => {
    await shows(page, "models");
    await page.click("#steps [data-go=configuration]");
    await page.click("#precisions label:has(input[value=int4])");
    assert.equal(await text(page, "plan-title"), "INT4 · Streamed");
    await page.click("#page-configuration [data-go=models]");
    await until(page, () => !document.getElementById("begin").disabled);
    assert.deepEqual(touched.of("inspect_models").at(-1), { path: "/m", precision: "int4" });
    await page.click("#begin");
    await shows(page, "launch");
    assert.equal(touched.of("apply_setup")[0].launch.precision, "int4");
    assert.equal(touched.of("apply_setup")[0].launch.mode, "manual");
    assert.equal(touched.of("apply_setup")[0].models, "/m");
  }, { suffix: "#models" });
});

// Every visible text that is an English label whose Chinese label differs.
async function englishLeft(page) {
  const english = new Set(Object.keys(scripts.tables.en).filter((key) => scripts.tables.zh[key] !== scripts.tables.en[key])
    .map((key) => scripts.tables.en[key].trim()).filter((label) => label.length > 1));
  const shown = await page.evaluate(() => {
    const out = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const element = node.parentElement;
      if (!node.textContent.trim() || !element.checkVisibility()) continue;
      out.push(node.textContent.trim());
    }
    for (const field of document.querySelectorAll("input[placeholder]")) if (field.checkVisibility()) out.push(field.placeholder);
    return out;
  });
  return shown.filter((item) => english.has(item) || /^(Continue|Back|Start|Download|Retry)$/.test(item));
}

test("every wizard text shows in Chinese when the language is Chinese", async () => {
  const desktop = quietDesktop(snapshot({ free: 20, settings: { language: "zh" } }), {
    models_offer: () => { throw { kind: "private", source: "huggingface", message: "Hugging Face refused: The repository is private or does not exist there; a token is needed." }; },
  });
  await withPage(desktop, async (page) => {
    await shows(page, "computer");
    await until(page, () => document.getElementById("gpu-name").textContent === "RTX 4090");
    assert.equal(await text(page, "tier"), "24 GB 级（模拟）");
    assert.deepEqual(await englishLeft(page), [], "computer");
    await page.click("#page-computer [data-go=configuration]");
    await page.click("#adjust");
    assert.deepEqual(await englishLeft(page), [], "configuration");
    await page.click("#low_vram");
    assert.equal(await text(page, "plan-origin"), "你的选择");
    assert.deepEqual(await englishLeft(page), [], "changed configuration");
    await page.click("#page-configuration [data-go=models]");
    await page.fill("#models", "/m");
    await page.waitForSelector("#download-error:not([hidden])");
    assert.deepEqual(await englishLeft(page), [], "models");
    assert.equal(await page.locator("#token").getAttribute("placeholder"), "访问令牌，用于私有仓库");
  });
});

test("a stored language outside the ten follows the system's; Arabic runs right to left but the log does not", async () => {
  const japanese = await launch([], { locale: "ja-JP" });
  try {
    const desktop = quietDesktop(snapshot());
    await withPage(desktop, async (page) => {
      await shows(page, "computer");
      assert.equal(await text(page, "gpu-name"), "RTX 4090");
      assert.equal(await page.$eval("html", (html) => html.lang), "ja");
      assert.equal(await page.locator("#page-computer [data-go=configuration]").textContent(), "続ける");
      await page.selectOption("#language", "ar");
      assert.deepEqual(desktop.of("set_language"), [{ language: "ar" }]);
      assert.equal(await page.$eval("html", (html) => html.dir), "rtl");
      assert.equal(await page.$eval("#log", (log) => getComputedStyle(log).direction), "ltr");
      assert.equal(await page.evaluate(() => localStorage.getItem("language")), "ar");
    }, { browser: japanese, before: (page) => page.addInitScript(() => {
      if (!sessionStorage.getItem("seeded")) { sessionStorage.setItem("seeded", "1"); localStorage.setItem("language", "de"); }
    }) });
  } finally {
    await japanese.close();
  }
});

test("storage that refuses leaves the page on the system's language and the desktop's setting", async () => {
  const desktop = quietDesktop(snapshot({ settings: { language: "ko" } }));
  await withPage(desktop, async (page) => {
    await shows(page, "computer");
    await until(page, () => document.documentElement.lang === "ko");
    assert.equal(await page.locator("#page-computer [data-go=configuration]").textContent(), "계속");
  }, { before: (page) => page.addInitScript(() => {
    Object.defineProperty(window, "localStorage", { get() { throw new DOMException("denied", "SecurityError"); } });
  }) });
});

