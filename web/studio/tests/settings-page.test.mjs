// The Settings dialog in headless Chromium against the mock service: the
// runtime readout, the launch settings and their save, the update bar, the
// desktop hooks and stopping the service; and the page's languages.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { buildPage } from "../build.mjs";
import { launch } from "./browser.mjs";
import { GPU, PLAN, SHOTS, eventually, markPage, postsTo, reloaded, text, until, withStudio } from "./studio-page.mjs";

let files;
let browser;
before(async () => {
  files = await buildPage();
  browser = await launch();
});
after(async () => browser?.close());

const open = (fn, options) => withStudio(browser, files, fn, options);
const dialogOpen = (page, id) => page.locator(`#${id}`).evaluate((dialog) => dialog.open);
async function openSettings(page) {
  await page.click("#settings-open");
  await until(page, () => document.getElementById("settings-dialog").open);
}

// A computer with a plan, a manual start that applied part of what was saved,
// and a start-up where the DiT did not load.
function richService(mock) {
  mock.folders = { models: "/home/listener/models", audio: "/home/listener/songs" };
  mock.launch = {
    model: "brevix",
    hardware: { gpus: [GPU], unified_memory: false, simulated: false },
    recommended: PLAN,
    mode: "manual",
    applied: { precision: "bf16", staged: false, low_vram: false, split_vocab: false, decoder_half: true, language_model: "vllm", audio: "pytorch", gpu_memory_utilization: 0.6 },
    saved: { mode: "manual", precision: "int8", with_drafter: false, kv_cache_memory_bytes: 536870912, decoder_half: true },
    loop_depth: 2,
    notes: ["Models are not ready"],
    log: "/home/listener/.local/state/tunewick/service.log",
  };
  mock.startup = {
    seconds: 41.2,
    models: [{ name: "Language model", status: "loaded", seconds: 12.04 }, { name: "DiT", status: "failed", error: "Model device is busy" }],
    warmup: { lm: { status: "warmed", seconds: 3.3 }, dit: { status: "failed" } },
  };
  mock.config = { staged: "false" };
  mock.update = { current: "0.3.2", auto: true, auto_download: false, skipped: null, checked: { latest: "0.3.2", available: false, notes: null, url: null } };
  Object.assign(mock.info, { lm_backend: "vllm", audio_backend: "pytorch", audio_device: "cuda:0", dit_window_frames: 768 });
}

describe("the settings dialog", () => {
  for (const lang of ["en", "zh", "ar"]) {
    test(`its readout, launch settings and sections, in ${lang}`, async () => {
      await open(
        async (page) => {
          await openSettings(page);
          await page.click("#runtime-panel > summary");
          await until(page, () => document.querySelectorAll("#runtime-facts dd").length >= 10);
          const failedRows = await page.locator("#runtime-facts dd[data-state=failed]").allTextContents();
          const expected = {
            en: ["Warm-up failed", "Language model 12.0 s · DiT failed: Model device is busy", "Language model 3.3 s · DiT …"],
            zh: ["预热失败", "Language model 12.0 s · DiT 加载失败：模型设备正忙", "语言模型 3.3 s · DiT …"],
            ar: ["فشل الإحماء", "Language model 12.0 s · فشل DiT: جهاز النموذج مشغول", "النموذج اللغوي 3.3 s · DiT …"],
          }[lang];
          assert.deepEqual(failedRows, expected);
          assert.match(await text(page, "runtime-overridden"), lang === "en" ? /^Saved but not used at this start: precision\. / : /precision/);
          assert.equal(await page.isChecked("input[name=launch-mode][value=manual]"), true);
          assert.equal(await page.inputValue("#launch-precision"), "int8");
          assert.equal(await page.inputValue("#launch-kv_cache_mib"), "512");
          assert.equal(await text(page, "launch-device"), "NVIDIA GeForce RTX 4090 · 24.0 GiB");
          // A path inside a right-to-left sentence keeps its own order.
          const log = "/home/listener/.local/state/tunewick/service.log";
          assert.ok((await text(page, "model-readiness")).endsWith(lang === "ar" ? `\u2066${log}\u2069` : log));
          await page.screenshot({ path: path.join(SHOTS, `settings-${lang}.png`) });
          await page.locator("#launch-manual").scrollIntoViewIfNeeded();
          await page.screenshot({ path: path.join(SHOTS, `settings-${lang}-launch.png`) });
          await page.locator("#settings-dialog").evaluate((dialog) => (dialog.scrollTop = dialog.scrollHeight));
          await page.screenshot({ path: path.join(SHOTS, `settings-${lang}-end.png`) });
        },
        { query: `lang=${lang}`, setup: (mock) => (richService(mock), (mock.info.readiness = "failed")) },
      );
    });
  }

  test("while the service has not answered, the Settings button does nothing", async () => {
    await open(
      async (page, mock) => {
        await until(page, () => document.getElementById("model-readiness").textContent.startsWith("Waiting for the model service"));
        await page.click("#settings-open");
        assert.equal(await dialogOpen(page, "settings-dialog"), false);
        mock.restarting = false;
        await until(page, () => document.getElementById("model-chip").dataset.state === "ready");
        await until(page, () => !document.getElementById("directories").hidden);
        await openSettings(page);
      },
      { waitReady: false, setup: (mock) => (mock.restarting = true) },
    );
  });

  test("a manual save keeps the saved drafter choice, writes 512 MiB of KV cache in bytes and shows 512 after the restart", async () => {
    await open(
      async (page, mock) => {
        await openSettings(page);
        await page.fill("#launch-kv_cache_mib", "512");
        await page.fill("#launch-gpu_memory_utilization", "0.7");
        await page.selectOption("#launch-loop-depth", "3");
        await markPage(page);
        await page.click("#save-directories");
        await until(page, () => document.getElementById("directories-note").textContent.startsWith("Saved. The service is restarting"));
        assert.equal(await page.isDisabled("#save-directories"), true);
        await reloaded(page);
        assert.deepEqual(postsTo(mock, "/api/settings"), [
          {
            models: "/home/listener/models",
            audio: "/home/listener/songs",
            launch: { mode: "manual", loop_depth: 3, model: "brevix", staged: false, with_drafter: false, precision: "int8", low_vram: false, split_vocab: false, decoder_half: true, gpu_memory_utilization: 0.7, kv_cache_memory_bytes: 536870912 },
          },
        ]);
        await until(page, () => document.getElementById("model-chip").dataset.state === "ready");
        await until(page, () => !document.getElementById("launch-settings").hidden);
        await openSettings(page);
        assert.equal(await page.inputValue("#launch-kv_cache_mib"), "512");
        assert.equal(await page.inputValue("#launch-loop-depth"), "3");
      },
      {
        setup: (mock) => {
          richService(mock);
          mock.launch.saved = { mode: "manual", precision: "int8", with_drafter: false, lora: "/a.safetensors", lora_scale: 1 };
          mock.onRestart = (m, body) => (m.launch = { ...m.launch, saved: body.launch, loop_depth: body.launch.loop_depth });
        },
      },
    );
  });

  test("after a save the page reloads only once the next pass answers: not while the old one ends, nor between the two", async () => {
    await open(
      async (page, mock) => {
        await openSettings(page);
        await page.fill("#launch-kv_cache_mib", "256");
        await markPage(page);
        await page.click("#save-directories");
        await reloaded(page);
        assert.equal(page.url().startsWith(mock.url), true, page.url());
        await until(page, () => !document.getElementById("launch-settings").hidden);
        await openSettings(page);
        assert.equal(await page.inputValue("#launch-kv_cache_mib"), "256");
      },
      {
        setup: (mock) => {
          richService(mock);
          mock.info.pass_id = "ending";
          // The pass that takes the write answers as warming while it ends, then nothing answers for a
          // while, then the next pass does, with what was saved.
          mock.onPost = (route, body) => {
            if (route !== "/api/settings") return null;
            mock.info = { ...mock.info, readiness: "warming" };
            setTimeout(() => (mock.down = true), 2500);
            setTimeout(() => {
              mock.launch = { ...mock.launch, saved: body.launch };
              mock.info = { ...mock.info, readiness: "ready", pass_id: "next" };
              mock.down = false;
            }, 3500);
            return { status: 202, body: { restarting: true } };
          };
        },
      },
    );
  });

  test("opening the dialog reads the launch again: a newer document replaces the fields, the same one keeps what was typed", async () => {
    await open(
      async (page, mock) => {
        await until(page, () => !document.getElementById("launch-settings").hidden);
        assert.equal(await page.inputValue("#launch-kv_cache_mib"), "512");
        // Another page saved 1024 MiB meanwhile, and the service restarted with it.
        mock.launch = { ...mock.launch, saved: { ...mock.launch.saved, kv_cache_memory_bytes: 1073741824 } };
        await openSettings(page);
        await until(page, () => document.getElementById("launch-kv_cache_mib").value === "1024");
        await page.fill("#launch-kv_cache_mib", "256");
        await page.keyboard.press("Escape");
        await openSettings(page);
        await page.waitForTimeout(300);
        assert.equal(await page.inputValue("#launch-kv_cache_mib"), "256");
      },
      { setup: richService },
    );
  });

  test("share and KV fields outside their limits stop a manual save", async () => {
    await open(
      async (page, mock) => {
        await openSettings(page);
        await page.fill("#launch-gpu_memory_utilization", "1.5");
        await page.click("#save-directories");
        await page.waitForTimeout(200);
        assert.deepEqual(postsTo(mock, "/api/settings"), []);
        assert.equal(await page.isDisabled("#save-directories"), false);
      },
      { setup: richService },
    );
  });

  test("a refused save shows the service's message, translated, and changes nothing", async () => {
    await open(
      async (page, mock) => {
        mock.onPost = (route) => (route === "/api/settings" ? { status: 400, body: { error: "The models directory must contain the lm, dit and decoder folders" } } : null);
        await openSettings(page);
        await page.click("#save-directories");
        await until(page, () => document.getElementById("directories-note").textContent === "模型目录必须包含 lm、dit 和 decoder 文件夹");
        assert.equal(await page.isDisabled("#save-directories"), false);
      },
      { query: "lang=zh", setup: richService },
    );
  });

  test("behind the loopback proxy the folders say so and Save is disabled", async () => {
    await open(
      async (page) => {
        await until(page, () => document.getElementById("directories-note").textContent === "Change the core pass count in the upstream service’s local settings.");
        assert.equal(await page.isDisabled("#save-directories"), true);
        assert.equal(await page.isHidden("#directories"), true);
        assert.equal(await page.isHidden("#update-settings"), true);
      },
      { setup: (mock) => ((mock.folders = null), (mock.launch = null)) },
    );
  });

  test("the audio.cpp engine lists the external build's recipes by task, and a save without a recipe opens the section", async () => {
    await open(
      async (page, mock) => {
        await openSettings(page);
        await page.click("#audio-engine > summary");
        await page.selectOption("#audio-backend", "audiocpp");
        assert.equal(await page.isHidden("#model-tiles"), true);
        const groups = await page.locator("#audio-recipe optgroup").evaluateAll((list) => list.map((group) => [group.label, [...group.children].map((o) => o.value)]));
        assert.deepEqual(groups, [["Speech", ["supertonic"]], ["Sound effect", ["moss-sfx"]]]);
        assert.equal(await page.inputValue("#audio-build"), "external");
        assert.equal(await text(page, "directories-note"), "audio.cpp · —");
        await page.click("#audio-engine > summary");
        await page.click("#save-directories");
        assert.equal(await text(page, "directories-note"), "Install audio.cpp and a local model, then reopen settings.");
        assert.equal(await page.locator("#audio-engine").evaluate((section) => section.open), true);
        assert.deepEqual(postsTo(mock, "/api/settings"), []);
        await page.selectOption("#audio-recipe", "moss-sfx");
        assert.equal(await text(page, "directories-note"), "audio.cpp · MOSS SoundEffect v2");
        await markPage(page);
        await page.click("#save-directories");
        await reloaded(page);
        assert.deepEqual(postsTo(mock, "/api/settings")[0].launch, { mode: "auto", loop_depth: 2, model: "audiocpp", audiocpp: "moss-sfx", audiocpp_version: "external" });
      },
      {
        setup: (mock) => {
          mock.folders = { models: "/m", audio: "/s" };
          mock.launch = { model: "brevix", saved: {}, loop_depth: 2 };
          mock.installed = { brevix: true, audiocpp: { versions: ["97ec89001d49", "external"], models: { supertonic: "tts", "moss-sfx": "sfx" }, supported: { external: ["supertonic", "moss-sfx"], "97ec89001d49": [] }, recommended: "97ec89001d49" } };
        },
      },
    );
  });

  test("stopping the service opens the stopped dialog, which Escape cannot close", async () => {
    await open(
      async (page, mock) => {
        await openSettings(page);
        assert.equal(await text(page, "service-log"), "Service log: /home/listener/.local/state/tunewick/service.log");
        await page.click("#stop-service");
        await until(page, () => document.getElementById("stopped-dialog").open);
        assert.equal(await dialogOpen(page, "settings-dialog"), false);
        await page.keyboard.press("Escape");
        assert.equal(await dialogOpen(page, "stopped-dialog"), true);
        assert.equal(await text(page, "stopped-title"), "The service has stopped");
        assert.deepEqual(postsTo(mock, "/api/shutdown"), [{}]);
      },
      { setup: richService },
    );
  });
});

describe("desktop hooks", () => {
  test("Check now hands over to the desktop and sends nothing; the tray switch writes at once; the model setup goes to the desktop's page", async () => {
    const navigations = [];
    await open(
      async (page, mock) => {
        await until(page, () => !document.getElementById("desktop-settings").hidden);
        await openSettings(page);
        assert.equal(await page.isHidden("#service-settings"), true);
        assert.equal(await page.isVisible("#update-download-row"), true);
        await page.check("#close-to-tray");
        await eventually(() => postsTo(mock, "/api/desktop").length === 1);
        await page.click("#update-check");
        await page.waitForURL(/__desktop\/update$/);
        navigations.push(new URL(page.url()).pathname);
        assert.deepEqual(postsTo(mock, "/api/update"), []);
        assert.deepEqual(postsTo(mock, "/api/desktop"), [{ close_to_tray: true }]);
        await page.goto(`${mock.url}/?lang=en&client=desktop`);
        await until(page, () => !document.getElementById("desktop-settings").hidden && !document.getElementById("launch-settings").hidden);
        await openSettings(page);
        await page.click("label.model-tile:has(input[value='orvane-1.5'])");
        await page.selectOption("#launch-orv-lm", "0.6B");
        await page.selectOption("#launch-orv-variant", "turbo");
        assert.equal(await page.isHidden("#orv-install"), true, "no command lines in the desktop window");
        await page.click("#model-setup");
        await page.waitForURL(/__desktop\/setup\?/);
        assert.equal(new URL(page.url()).search, "?orv_lm=0.6B&orv_dit=xl-turbo&orv_vae=official");
        assert.equal(await page.evaluate(() => document.body.textContent), "desktop");
        // The add-on's install dialog hands its set-up to the desktop too.
        await page.goto(`${mock.url}/?lang=en&client=desktop`);
        await until(page, () => !document.getElementById("desktop-settings").hidden);
        await page.evaluate(() => document.getElementById("cover-install").showModal());
        assert.equal(await page.isVisible("#cover-command"), false);
        await page.click("#cover-model-setup");
        await page.waitForURL(/__desktop\/setup\?add=sheet$/);
      },
      {
        query: "lang=en&client=desktop",
        setup: (mock) => {
          richService(mock);
          mock.update = { ...mock.update, checked: { latest: "0.4.0", available: true, notes: null, url: "https://example.invalid/r" } };
          mock.desktop = { close_to_tray: false };
        },
        init: (page) => page.route("**/__desktop/**", (route) => route.fulfill({ status: 200, contentType: "text/html", body: "desktop" })),
      },
    );
    assert.deepEqual(navigations, ["/__desktop/update"]);
  });
});

describe("the update bar", () => {
  const status = { current: "0.3.2", auto: true, auto_download: false, skipped: null, checked: false };
  const newer = { latest: "0.4.0", available: true, notes: null, url: "https://example.invalid/releases/v0.4.0" };
  const HOUR = 3600000;
  for (const [name, update, answer, later, shown] of [
    ["an available release", status, newer, null, true],
    ["a skipped version", { ...status, skipped: "0.4.0" }, newer, null, false],
    ["an hour after Later", status, newer, -1 * HOUR, false],
    ["a day and a minute after Later", status, newer, -(24 * HOUR + 60000), true],
    ["no release", status, { ...newer, latest: "0.3.2", available: false }, null, false],
  ]) {
    test(`at start: ${name}`, async () => {
      await open(
        async (page, mock) => {
          await until(page, () => !document.getElementById("update-settings").hidden);
          await page.waitForTimeout(300);
          assert.equal(await page.isVisible("#app-update"), shown);
          if (shown) assert.equal(await text(page, "app-update-text"), "Tunewick 0.4.0 is available; this is 0.3.2.");
          // The browser page asks the release feed once per service start.
          assert.deepEqual(postsTo(mock, "/api/update"), [{ check: true }]);
        },
        {
          setup: (mock) => ((mock.update = update), (mock.release = answer)),
          init: (page) => later !== null && page.addInitScript((at) => localStorage.setItem("update-later", String(Date.now() + at)), later),
        },
      );
    });
  }

  test("Later hides the bar for a day, Check now shows it at once, Skip hides it and tells the service", async () => {
    await open(
      async (page, mock) => {
        await until(page, () => !document.getElementById("app-update").hidden);
        assert.equal(await page.getAttribute("#app-update-go", "href"), "https://example.invalid/releases/v0.4.0");
        await page.click("#app-update-later");
        assert.equal(await page.isVisible("#app-update"), false);
        assert.ok(Date.now() - Number(await page.evaluate(() => localStorage.getItem("update-later"))) < 10000);
        await page.reload();
        await until(page, () => !document.getElementById("update-settings").hidden);
        await page.waitForTimeout(300);
        assert.equal(await page.isVisible("#app-update"), false);
        await openSettings(page);
        await page.click("#update-check");
        await until(page, () => document.getElementById("update-status").textContent === "Tunewick 0.4.0 is available; this is 0.3.2.");
        await page.click("#settings-close");
        assert.equal(await page.isVisible("#app-update"), true);
        await page.click("#app-update-skip");
        assert.equal(await page.isVisible("#app-update"), false);
        await eventually(() => postsTo(mock, "/api/update").some((body) => body.skip));
        assert.deepEqual(postsTo(mock, "/api/update").at(-1), { skip: "0.4.0" });
        assert.equal(mock.update.skipped, "0.4.0");
      },
      { setup: (mock) => ((mock.update = status), (mock.release = newer)) },
    );
  });

  test("a switch the service refuses goes back and says why", async () => {
    await open(
      async (page, mock) => {
        await openSettings(page);
        mock.onPost = (route, body) => (route === "/api/update" && "auto" in body ? { status: 400, body: { error: "Service is shutting down" } } : null);
        await page.click("#update-auto");
        await until(page, () => document.getElementById("update-status").textContent === "Service is shutting down");
        assert.equal(await page.isChecked("#update-auto"), true);
      },
      { setup: (mock) => (mock.update = { ...status, checked: { ...newer, available: false } }) },
    );
  });
});

describe("interface languages", () => {
  test("a browser preferring a regional Spanish gets Spanish; a German one English", async () => {
    for (const [locale, title, lang] of [["es-MX", "Crear", "es"], ["de-DE", "Create", "en"]]) {
      const regional = await launch([`--lang=${locale}`], { locale });
      try {
        await withStudio(
          regional,
          files,
          async (page) => {
            assert.equal(await text(page, "compose-title"), title);
            assert.equal(await page.evaluate(() => document.documentElement.lang), lang);
            assert.equal(await page.inputValue("#language"), lang);
          },
          { query: "" },
        );
      } finally {
        await regional.close();
      }
    }
  });

  test("the language menu is as wide as the chosen language's name", async () => {
    await open(async (page) => {
      const width = () => page.locator("#language").evaluate((menu) => menu.getBoundingClientRect().width);
      const english = await width();
      await page.selectOption("#language", "pt-BR");
      const portuguese = await width();
      await page.selectOption("#language", "ko");
      const korean = await width();
      assert.ok(portuguese > english + 40, `${english} → ${portuguese}`);
      assert.ok(korean < english, `${korean} < ${english}`);
      assert.equal(await text(page, "compose-title"), "만들기");
    });
  });
});
