// The model side of the studio page in headless Chromium against the mock
// service: readiness, the controls that follow the running family, the
// switcher and its restart, task previews and their drafts, the audio.cpp
// recipe fields, the LoRA dialog and the precision reload.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { buildPage } from "../build.mjs";
import { launch } from "./browser.mjs";
import { SAMPLING_DEFAULTS, Song } from "./mock-service.mjs";
import { SHOTS, markPage, postsTo, reloaded, text, until, withStudio } from "./studio-page.mjs";

let files;
let browser;
before(async () => {
  files = await buildPage();
  browser = await launch();
});
after(async () => browser?.close());

const open = (fn, options) => withStudio(browser, files, fn, options);
const checked = (page, name) => page.evaluate((field) => document.getElementById("form").elements.namedItem(field).checked, name);
// A state document read while the page is ready: opening the Settings
// dialog refreshes its readout, which applies the document as a poll does.
async function poll(page) {
  const before = await page.evaluate(() => window.__infos ?? 0);
  await page.click("#settings-open");
  await until(page, (count) => (window.__infos ?? 0) > count, before);
  await page.click("#settings-close");
}
// Counts the state documents the page reads.
const countInfos = (page) =>
  page.route("**/api/info", async (route) => {
    const reply = await route.fetch();
    await route.fulfill({ response: reply });
    await page.evaluate(() => (window.__infos = (window.__infos ?? 0) + 1)).catch(() => {});
  });

describe("readiness", () => {
  test("a state document without readiness counts as ready, and without a model shows Brevix", async () => {
    await open(
      async (page) => {
        assert.equal(await page.getAttribute("#model-chip", "data-state"), "ready");
        assert.equal(await text(page, "model-state"), "Ready");
        assert.equal(await text(page, "generation-model"), "Brevix");
        assert.equal(await page.isDisabled("#generate"), false);
        assert.equal(await page.isVisible("#brevix-edition"), true);
      },
      { setup: (mock) => (mock.info = { mode: "live", sampling_defaults: SAMPLING_DEFAULTS }) },
    );
  });

  test("the chip names the loaded precision, passes and window, the window in the page's own numbers", async () => {
    await open(
      async (page) => {
        const tips = await page.locator("#backend .fact").evaluateAll((parts) => parts.map((part) => [part.textContent, part.title]));
        assert.deepEqual(tips, [
          ["BF16", "Précision du modèle de langage : BF16"],
          ["×2", "Passes du cœur : 2. Chaque jeton traverse 2 fois les huit couches partagées du cœur du modèle de langage."],
          ["768", "Fenêtre audio : 768 trames (30,72 s). Le DiT produit la chanson par fenêtres de cette longueur pendant que le modèle de langage écrit."],
        ]);
        assert.equal(await text(page, "model-readiness"), "BF16, 2 passes du cœur, fenêtre de 768 trames");
      },
      { query: "lang=fr", setup: (mock) => (mock.info.dit_window_frames = 768) },
    );
  });

  test("an offline service allows no generation", async () => {
    await open(
      async (page) => {
        assert.equal(await page.getAttribute("#model-chip", "data-state"), "offline");
        assert.equal(await text(page, "model-state"), "No model");
        assert.equal(await text(page, "generate"), "No model connected");
        assert.equal(await text(page, "model-readiness"), "This address is for offline checks only. Generation needs the model service.");
        assert.equal(await page.isDisabled("#generate"), true);
        // The dialog's sections never start for an offline page.
        await page.click("#settings-open");
        assert.equal(await page.locator("#settings-dialog").evaluate((dialog) => dialog.open), false);
      },
      { setup: (mock) => (mock.info = { mode: "offline" }) },
    );
  });

  test("cold models wake on request and the page follows the warm-up to ready", async () => {
    await open(
      async (page, mock) => {
        assert.equal(await text(page, "wake-models"), "Load models");
        assert.equal(await text(page, "model-readiness"), "Models unloaded");
        mock.info = { ...mock.info, readiness: "warming" };
        setTimeout(() => (mock.info = { ...mock.info, readiness: "ready" }), 1500);
        await page.click("#wake-models");
        await until(page, () => document.getElementById("model-chip").dataset.state === "warming");
        assert.equal(await page.isVisible("#wake-models"), false);
        await until(page, () => document.getElementById("model-chip").dataset.state === "ready");
        assert.deepEqual(postsTo(mock, "/api/model/wake"), [{}]);
      },
      { setup: (mock) => (mock.info.readiness = "cold") },
    );
  });

  for (const [name, lang, answer, notice] of [
    ["a reload that ends at another precision says so", "en", null, "Reload failed, still using BF16"],
    ["a refusal of the service reaches the notice line, translated", "zh", { status: 409, body: { error: "Model device is busy" } }, "模型设备正忙"],
  ]) {
    test(`precision reload: ${name}`, async () => {
      await open(
        async (page, mock) => {
          mock.onPost = (route) => (route === "/api/model/initialize" ? answer ?? { status: 202, body: { ...mock.info, readiness: "warming" } } : null);
          await page.selectOption("#weight-bits", "8");
          await page.click("#initialize-model");
          await until(page, (wanted) => document.getElementById("notice").textContent === wanted, notice);
          assert.deepEqual(postsTo(mock, "/api/model/initialize"), [{ weight_bits: 8 }]);
        },
        { query: `lang=${lang}`, setup: (mock) => (mock.info.can_initialize = true) },
      );
    });
  }
});

describe("controls that follow the running family", () => {
  test("the first whole-song model turns streaming off once; the listener's choice survives later polls; Brevix turns it on again", async () => {
    await open(
      async (page, mock) => {
        assert.equal(await checked(page, "streaming"), false);
        assert.equal(await page.inputValue("input[name=duration]"), "");
        assert.equal(await page.getAttribute("input[name=duration]", "placeholder"), "-1 · Auto");
        assert.equal(await page.isVisible("#output-choice"), false);
        assert.equal(await page.isVisible("#plan-editor"), false);
        assert.equal(await page.isDisabled("input[name=concurrency]"), true);
        assert.equal(await page.getAttribute("input[name=duration]", "min"), "10");
        await page.check("input[name=streaming]");
        await poll(page);
        await poll(page);
        assert.equal(await checked(page, "streaming"), true, "the listener's choice after two polls");
        await page.evaluate(() => (document.getElementById("form").elements.namedItem("streaming").checked = false));
        mock.info = { ...mock.info, model: "brevix", streaming: undefined };
        await poll(page);
        assert.equal(await checked(page, "streaming"), true);
        assert.equal(await page.isVisible("#output-choice"), true);
        assert.equal(await page.getAttribute("input[name=duration]", "min"), "0.08");
      },
      { setup: (mock) => Object.assign(mock.info, { model: "orvane-1.5", orv_lm: "4B", orv_dit: "xl-sft", streaming: true }), init: countInfos },
    );
  });

  test("YuE2: its score plan shows, the key fields give way, and its length is whole seconds up to 360 or -1", async () => {
    await open(
      async (page) => {
        assert.equal(await page.isVisible("#yue2-plan"), true);
        assert.equal(await page.isVisible("input[name=streaming]"), false);
        assert.equal(await page.isVisible("input[name=bpm]"), false);
        assert.equal(await page.isDisabled("input[name=keyscale]"), true);
        const duration = page.locator("input[name=duration]");
        assert.deepEqual(await duration.evaluate((input) => [input.min, input.max, input.step]), ["1", "360", "1"]);
        await duration.fill("-1");
        assert.equal(await duration.evaluate((input) => input.checkValidity()), true);
        await duration.fill("0");
        assert.equal(await duration.evaluate((input) => input.checkValidity()), false);
        assert.equal(await text(page, "generation-model"), "YuE2");
        assert.equal(await text(page, "model-details"), "YuE2 AR → NAR → VAE · PyTorch");
      },
      { setup: (mock) => Object.assign(mock.info, { model: "yue2", lm_backend: "pytorch", audio_backend: "pytorch", brevix_precision: undefined }) },
    );
  });
});

describe("switching the generation model", () => {
  const installed = { brevix: true, yue2: true, orv10: false, orv15: [["4B", "xl-sft", "official"], ["0.6B", "turbo"]] };

  test("a switch writes the settings, waits through the restart and reloads at the new model with the form's text kept", async () => {
    await open(
      async (page, mock) => {
        await page.fill("textarea[name=caption]", "a slow ballad about rivers");
        await page.fill("textarea[name=lyrics]", "[Verse]\nthe water knows");
        await page.click("#generation-model");
        await until(page, () => document.querySelectorAll("#installed-models .model-row").length === 3);
        const rows = await page.locator("#installed-models > *").evaluateAll((nodes) => nodes.map((node) => [node.tagName, node.textContent, node.disabled ?? null]));
        assert.deepEqual(rows, [
          ["H4", "Tunewick", null],
          ["BUTTON", "Brevix", true],
          ["BUTTON", "YuE2", false],
          ["BUTTON", "Orvane 1.5 XL · SFT · 4B LM · Official VAE", false],
        ]);
        await page.click("#installed-models .model-row:has-text('YuE2')");
        assert.equal(await text(page, "switch-target"), "YuE2");
        await markPage(page);
        await page.click("#switch-confirm");
        await until(page, () => document.getElementById("switch-notice").textContent === "Restarting the service…");
        await reloaded(page);
        await until(page, () => document.getElementById("generation-model").textContent === "YuE2");
        assert.equal(await page.inputValue("textarea[name=caption]"), "a slow ballad about rivers");
        assert.equal(await page.inputValue("textarea[name=lyrics]"), "[Verse]\nthe water knows");
        assert.deepEqual(postsTo(mock, "/api/settings"), [
          { models: "/models", audio: "/songs", launch: { mode: "manual", precision: "int8", with_drafter: false, model: "yue2" } },
        ]);
      },
      {
        setup: (mock) => {
          mock.folders = { models: "/models", audio: "/songs" };
          mock.launch = { model: "brevix", mode: "manual", saved: { mode: "manual", precision: "int8", with_drafter: false, lora: "/a.safetensors", lora_scale: 0.5 } };
          mock.installed = installed;
          mock.onRestart = (m, body) => {
            m.info = { ...m.info, model: body.launch.model };
            m.launch = { ...m.launch, model: body.launch.model, saved: body.launch };
          };
        },
      },
    );
  });

  test("a service on command-line model options offers no switch", async () => {
    await open(
      async (page, mock) => {
        await page.click("#generation-model");
        await until(page, () => document.getElementById("switch-status").textContent.startsWith("Launch settings apply when the service starts"));
        assert.equal(await page.locator("#installed-models .model-row").count(), 0);
        assert.ok(!mock.asked.includes("/api/models/installed"));
        await page.click("#generation-model");
        assert.equal(await page.isVisible("#model-switcher"), false);
      },
      { setup: (mock) => ((mock.launch = { model_source: "cli" }), (mock.installed = installed)) },
    );
  });

  test("behind the loopback proxy the switcher says the settings are the upstream service's", async () => {
    await open(async (page) => {
      await page.click("#generation-model");
      await until(page, () => document.getElementById("switch-status").textContent === "Change the core pass count in the upstream service’s local settings.");
    });
  });
});

describe("task previews and drafts", () => {
  const audiocpp = {
    versions: ["97ec89001d49", "external"],
    models: { supertonic: "tts", "cpp-tts-kokoro_82m_q8_0": "tts", "moss-sfx": "sfx", "brevix-q4": "music" },
    supported: { external: ["supertonic", "cpp-tts-kokoro_82m_q8_0", "moss-sfx", "brevix-q4"] },
    recommended: "97ec89001d49",
  };

  test("a speech preview offers the speech recipes; its draft survives the desktop's setup page and fills the form once that model runs", async () => {
    await open(
      async (page, mock) => {
        await page.click("#create-tasks button[data-task=tts]");
        assert.equal(await page.isVisible("#form"), false);
        assert.equal(await text(page, "draft-label"), "Text");
        assert.equal(await page.getAttribute("#draft-caption", "placeholder"), "The words to speak");
        assert.equal(await page.isVisible("#draft-lyrics"), false);
        assert.equal(await page.isVisible("#brevix-edition"), false);
        await until(page, () => document.querySelectorAll("#installed-models .model-row").length === 2);
        assert.deepEqual(await page.locator("#installed-models > *").allTextContents(), ["audio.cpp", "Supertonic 3", "Kokoro 82M · Q8_0"]);
        assert.equal(await page.isVisible("#model-details"), false);
        await page.fill("#draft-caption", "Welcome aboard, the doors are closing.");
        assert.deepEqual(JSON.parse(await page.evaluate(() => sessionStorage.getItem("tunewick-restart-draft-tts"))), {
          caption: "Welcome aboard, the doors are closing.",
          lyrics: "",
          seed: "-1",
        });
        // The running task's tab ends the preview and closes the switcher.
        await page.click("#create-tasks button[data-task=music]");
        assert.equal(await page.isVisible("#form"), true);
        assert.equal(await page.isVisible("#model-switcher"), false);
        await page.click("#create-tasks button[data-task=tts]");
        assert.equal(await page.inputValue("#draft-caption"), "Welcome aboard, the doors are closing.");
        // The desktop's setup page, then back to the studio running the speech model.
        await until(page, () => !document.getElementById("add-task-model").hidden);
        await page.click("#add-task-model");
        await page.waitForURL(/\/__desktop\/setup\?task=tts$/);
        mock.info = { ...mock.info, model: "audiocpp", audio_kind: "tts", audiocpp: "supertonic", family: "supertonic_tts", audiocpp_fields: {} };
        await page.goto(`${mock.url}/?lang=en&client=desktop`);
        await until(page, () => document.getElementById("model-chip").dataset.state === "ready");
        assert.equal(await page.inputValue("textarea[name=caption]"), "Welcome aboard, the doors are closing.");
        assert.equal(await page.evaluate(() => sessionStorage.getItem("tunewick-restart-draft-tts")), null);
        assert.equal(await text(page, "compose-title"), "Speech");
        assert.equal(await text(page, "engine-source"), "audio.cpp");
        assert.equal(await page.getAttribute("#create-tasks button[data-task=tts]", "aria-selected"), "true");
      },
      {
        query: "lang=en&client=desktop",
        setup: (mock) => {
          mock.launch = { model: "brevix", saved: {} };
          mock.installed = { brevix: true, audiocpp };
        },
        init: (page) => page.route("**/__desktop/**", (route) => route.fulfill({ status: 200, contentType: "text/html", body: "<p>setup</p>" })),
      },
    );
  });

  test("a music preview lists the Tunewick models, then the audio.cpp ones under their own heading", async () => {
    await open(
      async (page) => {
        await page.click("#create-tasks button[data-task=music]");
        await until(page, () => document.querySelectorAll("#installed-models .model-row").length === 3);
        assert.deepEqual(await page.locator("#installed-models > *").allTextContents(), ["Tunewick", "Brevix", "YuE2", "audio.cpp", "Brevix · Q4"]);
        // The running speech recipe is no choice of this task, so every row is one.
        assert.equal(await page.locator("#installed-models .model-row[disabled]").count(), 0);
      },
      {
        setup: (mock) => {
          Object.assign(mock.info, { model: "audiocpp", audio_kind: "tts", audiocpp: "supertonic", audiocpp_fields: {} });
          mock.launch = { model: "audiocpp", audiocpp: "supertonic", saved: {} };
          mock.installed = { brevix: true, yue2: true, audiocpp };
        },
      },
    );
  });
});

describe("audio.cpp recipe fields", () => {
  const fields = {
    voice_id: { type: "enum", values: ["F1", "M1"], default: "F1" },
    speed: { type: "float", min: 0.5, max: 2, default: 1 },
    instruct: { type: "string", max_length: 120 },
    enable_thinking: { type: "bool", default: false },
    pitch_shift: { type: "int", min: -12, max: 12 },
  };

  test("typed values survive the next poll and a change of language, and travel as typed options", async () => {
    await open(
      async (page, mock) => {
        const labels = () => page.locator("#audio-task-fields label > span").allTextContents();
        assert.deepEqual(await labels(), ["Voice", "Speed", "Tone of voice", "Think first", "pitch shift"]);
        assert.equal(await text(page, "compose-title"), "Speech");
        assert.equal(await page.isVisible("textarea[name=lyrics]"), false);
        assert.equal(await page.isVisible("input[name=max_duration]"), false);
        assert.equal(await page.getAttribute("input[name=duration]", "max"), "30");
        assert.equal(await page.getAttribute("input[name=duration]", "placeholder"), "8");
        await page.selectOption("[data-option=voice_id]", "M1");
        await page.fill("[data-option=speed]", "1.5");
        await page.fill("[data-option=pitch_shift]", "-3");
        await poll(page);
        assert.equal(await page.inputValue("[data-option=voice_id]"), "M1");
        assert.equal(await page.inputValue("[data-option=speed]"), "1.5");
        await page.selectOption("#language", "zh");
        assert.deepEqual(await labels(), ["音色", "语速", "语气", "先思考", "pitch shift"]);
        assert.equal(await page.inputValue("[data-option=speed]"), "1.5");
        assert.equal(await page.inputValue("[data-option=voice_id]"), "M1");
        await page.fill("textarea[name=caption]", "Hello there");
        await page.click("#generate");
        await until(page, () => document.getElementById("status").dataset.state === "running");
        assert.deepEqual(mock.requests[0].audiocpp_options, { voice_id: "M1", speed: 1.5, enable_thinking: false, pitch_shift: -3 });
      },
      {
        setup: (mock) => {
          Object.assign(mock.info, { model: "audiocpp", audio_kind: "tts", audiocpp: "supertonic", audiocpp_version: "external", family: "supertonic_tts", audiocpp_fields: fields, supports_lyrics: false, supports_duration: true, duration_max: 30, duration_default: 8 });
          mock.onCreate = () => new Song({ status: "running" });
        },
        init: countInfos,
      },
    );
  });
});

describe("the LoRA dialog", () => {
  test("after a LoRA change the first failed readiness does not reload; the next answer that is not warming does", async () => {
    await open(
      async (page, mock) => {
        assert.equal(await text(page, "lora-open"), "LoRA ＋");
        await page.click("#lora-open");
        assert.equal(await text(page, "lora-title"), "Brevix · LoRA");
        assert.match(await page.getAttribute("#lora-community", "href"), /search=Tunewick-V1-Brevix%20LoRA$/);
        await until(page, () => !document.getElementById("lora-path").disabled);
        assert.equal(await text(page, "lora-notice"), "Changing LoRA restarts the service and keeps your lyrics and description.");
        await page.fill("#lora-path", "  /adapters/bright.safetensors ");
        await page.fill("#lora-scale", "0.8");
        let ready = 0;
        mock.onRestart = (m) => {
          // The adapter fails; the service restarts once more with the old settings.
          m.info = { ...m.info, readiness: "failed" };
          setTimeout(() => (m.info = { ...m.info, readiness: "warming" }), 2000);
          setTimeout(() => {
            ready = Date.now();
            m.info = { ...m.info, readiness: "ready" };
          }, 4500);
        };
        await markPage(page);
        await page.click("#lora-load");
        assert.equal(await page.isDisabled("#lora-cancel"), true);
        await reloaded(page, 20000);
        assert.ok(ready > 0 && Date.now() >= ready, "the page reloaded only once the restored service was ready");
        assert.deepEqual(postsTo(mock, "/api/settings"), [
          { models: "/models", audio: "/songs", launch: { mode: "auto", loop_depth: 2, lora: "/adapters/bright.safetensors", lora_scale: 0.8 } },
        ]);
      },
      {
        setup: (mock) => {
          mock.folders = { models: "/models", audio: "/songs" };
          mock.launch = { saved: { loop_depth: 2 } };
        },
      },
    );
  });

  test("a loaded adapter names itself, and the service's refusal keeps the dialog open", async () => {
    await open(
      async (page, mock) => {
        assert.equal(await text(page, "lora-open"), "LoRA · bright");
        assert.equal(await page.getAttribute("#lora-open", "title"), "LoRA · bright × 0.8");
        await page.click("#lora-open");
        await until(page, () => document.getElementById("lora-path").value === "/adapters/bright.safetensors");
        assert.equal(await page.isVisible("#lora-remove"), true);
        mock.onPost = (route) => (route === "/api/settings" ? { status: 400, body: { error: "Choose an existing local LoRA .safetensors file or adapter folder" } } : null);
        await page.click("#lora-remove");
        await until(page, () => document.getElementById("lora-notice").textContent === "Choose an existing local LoRA .safetensors file or adapter folder");
        assert.equal(await page.isDisabled("#lora-cancel"), false);
        assert.deepEqual(postsTo(mock, "/api/settings")[0].launch, { mode: "auto", lora: null });
      },
      {
        setup: (mock) => {
          mock.info.lora = { name: "bright", scale: 0.8, sha256: "ab" };
          mock.launch = { saved: { lora: "/adapters/bright.safetensors", lora_scale: 0.8 } };
        },
      },
    );
  });

  // Whether the notice lies wholly in the window, clear of the play bar.
  const noticeInView = (page) =>
    page.evaluate(() => {
      const box = document.getElementById("notice").getBoundingClientRect();
      const bar = document.querySelector("footer.playbar").getBoundingClientRect();
      return box.height > 0 && box.top >= 0 && box.bottom <= Math.min(innerHeight, bar.top) + 0.5;
    });
  const FAILED = "LoRA could not load. Previous settings restored. No LoRA file at /adapters/gone.safetensors";

  // The service names the failed adapter in every launch document of its run.
  for (const { name, song, view } of [
    { name: "with no song open the notice is brought into view", song: null, view: true },
    { name: "while a song is being made the view stays where it is", song: "running", view: false },
  ]) {
    test(`a failed adapter is said once, on the reload after the change; ${name}`, async () => {
      const made = song ? new Song({ status: song }) : null;
      await open(
        async (page, mock) => {
          if (made) await until(page, () => document.getElementById("stop").disabled === false);
          await page.click("#lora-open");
          await until(page, () => !document.getElementById("lora-path").disabled);
          await page.fill("#lora-path", "/adapters/gone.safetensors");
          mock.onRestart = (m) => {
            m.info = { ...m.info, lora_error: "No LoRA file at /adapters/gone.safetensors" };
            m.launch = { ...m.launch, lora_error: m.info.lora_error };
          };
          await markPage(page);
          await page.click("#lora-load");
          await reloaded(page, 20000);
          await until(page, (wanted) => document.getElementById("notice").textContent === wanted, FAILED);
          await page.waitForTimeout(300);
          assert.equal(await noticeInView(page), view);
          if (!view) assert.equal(await page.evaluate(() => scrollY), 0, "the page was not scrolled to the notice");

          // Any later load of the same service run says nothing of it.
          await page.reload();
          await until(page, () => !document.getElementById("launch-settings").hidden);
          assert.equal(await text(page, "notice"), "");
        },
        {
          query: made ? `lang=en&session=${made.id}` : "lang=en",
          init: (page) => page.setViewportSize({ width: 390, height: 844 }),
          setup: (mock) => {
            if (made) mock.addSong(made);
            mock.folders = { models: "/models", audio: "/songs" };
            mock.launch = { saved: { loop_depth: 2 } };
          },
        },
      );
    });
  }
});

// A refusal in a dialog's note is in the alarm colour; a hint stays dimmed.
describe("refusals in the settings dialogs", () => {
  const ALARM = "rgb(255, 107, 94)";
  const DIM = "rgb(142, 142, 142)";
  const REFUSAL = "Choose an existing local LoRA .safetensors file or adapter folder";
  const colour = (page, id) => page.evaluate((node) => getComputedStyle(document.getElementById(node)).color, id);
  const CASES = [
    {
      name: "the LoRA dialog",
      note: "lora-notice",
      async ask(page) {
        await page.click("#lora-open");
        await until(page, () => document.getElementById("lora-notice").textContent !== "");
        assert.equal(await colour(page, "lora-notice"), DIM, "its hint");
        await page.fill("#lora-path", "/adapters/none");
        await page.click("#lora-load");
      },
    },
    {
      name: "the switch dialog",
      note: "switch-notice",
      async ask(page) {
        await page.click("#generation-model");
        await until(page, () => document.querySelectorAll("#installed-models .model-row").length === 2);
        await page.click("#installed-models .model-row:has-text('YuE2')");
        await page.click("#switch-confirm");
      },
    },
  ];
  for (const { name, note, ask } of CASES) {
    test(`${name}: the service's refusal is in the alarm colour`, async () => {
      await open(
        async (page) => {
          await ask(page);
          await until(page, ([id, wanted]) => document.getElementById(id).textContent === wanted, [note, REFUSAL]);
          assert.equal(await colour(page, note), ALARM);
          await page.screenshot({ path: path.join(SHOTS, `refusal-${note}.png`) });
        },
        {
          setup: (mock) => {
            mock.folders = { models: "/models", audio: "/songs" };
            mock.launch = { model: "brevix", saved: {} };
            mock.installed = { brevix: true, yue2: true };
            mock.onPost = (route) => (route === "/api/settings" ? { status: 400, body: { error: REFUSAL } } : null);
          },
        },
      );
    });
  }
});

test("Arabic lays the page out right to left, with model names and paths left to right", async () => {
  await open(
    async (page) => {
      assert.equal(await page.evaluate(() => document.documentElement.dir), "rtl");
      const box = async (selector) => page.locator(selector).boundingBox();
      assert.ok((await box("section.compose")).x > (await box("section.stage")).x, "Create sits on the right");
      assert.equal(await page.locator("#generation-model").evaluate((node) => getComputedStyle(node).direction), "ltr");
      assert.equal(await page.locator("#model-details").evaluate((node) => getComputedStyle(node).direction), "ltr");
      assert.equal(await text(page, "compose-title"), "إنشاء");
      await page.click("#generation-model");
      await until(page, () => document.getElementById("switch-status").textContent !== "جارٍ التحقق…");
      await page.screenshot({ path: path.join(SHOTS, "studio-ar.png") });
    },
    { query: "lang=ar" },
  );
});
