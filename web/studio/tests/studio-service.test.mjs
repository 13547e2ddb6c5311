// The score view, the library and the prompt library against the real
// `tunewick serve` with the tiny model processes: a two-voice score that
// grows token by token, a retake from a bar of it, 45 songs paged into the
// library, deleting the open song while its audio is read, an upload, and a
// saved prompt through the service.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import path from "node:path";
import { launch } from "./browser.mjs";
import { BUILD, haveProgram, startService } from "./real-service.mjs";

const SHOTS = path.join(BUILD, "web", "screenshots");
const HEAD = "X:1\nM:4/4\nL:1/4\nQ:1/4=120\nK:C\nV:1\nV:2\n";
// Voices written bar by bar: while the first voice's first bar is written
// the second has none.
const SCORE = `${HEAD}[V:1] CDEF|[V:2] C,4|\n[V:1] GABc|[V:2] G,4|\n[V:1] cBAG|[V:2] E,4|\n[V:1] FEDC|[V:2] C,4|\n</abc>`;

describe("the studio page's score, library and prompts on the real service", { skip: !haveProgram() && "build tunewick first (scripts/build)" }, () => {
  let service;
  let browser;
  before(async () => {
    await mkdir(SHOTS, { recursive: true });
    // The score comes a token every 40 ms, so the page sees it grow.
    service = await startService({ lm: { score: SCORE, delay: { abc: 0.04, music: 0.002 } } });
    await service.ready(120000);
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    await service?.stop();
  });

  const post = async (route, body) => {
    const reply = await fetch(service.url + route, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
    return { status: reply.status, body: await reply.json() };
  };
  const settled = async (id, limitMs = 60000) => {
    const until = Date.now() + limitMs;
    while (Date.now() < until) {
      const version = await (await fetch(`${service.url}/api/sessions/${id}`)).json();
      if (["complete", "failed", "stopped"].includes(version.status)) return version;
      await new Promise((resolve) => setTimeout(resolve, 150));
    }
    throw new Error(`song ${id} did not settle`);
  };
  const events = async (id) => (await (await fetch(`${service.url}/api/sessions/${id}/events?since=0`)).json()).events;

  // `init` runs before the page loads, for routes that must see its first requests.
  async function onPage(fn, query = "lang=en", init = async () => {}) {
    const page = await browser.context.newPage();
    const problems = [];
    page.on("pageerror", (failure) => problems.push(failure.message));
    try {
      await init(page);
      await page.goto(`${service.url}/?${query}`);
      await page.waitForFunction(() => document.getElementById("model-state").textContent === "Ready", null, { timeout: 60000 });
      await fn(page);
      assert.deepEqual(problems, []);
    } finally {
      await page.close();
    }
  }

  // The roll's pixels in the colours of the two voices' notes.
  const notePixels = (page) =>
    page.evaluate(() => {
      const canvas = document.getElementById("roll");
      const data = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
      let even = 0;
      let odd = 0;
      for (let i = 0; i < data.length; i += 4) {
        if (data[i] === 0x2f && data[i + 1] === 0x5b && data[i + 2] === 0xff) even += 1;
        if (data[i] === 0x8f && data[i + 1] === 0xa6 && data[i + 2] === 0xff) odd += 1;
      }
      return { even, odd };
    });

  let scored = null; // the song the score test made, for the retake

  test("a growing two-voice score shows nothing until both voices have a bar, then the roll and the staff", async () => {
    await onPage(async (page) => {
      // Every text the score field shows, as the page shows it.
      await page.evaluate(() => {
        window.__sources = [];
        const field = document.getElementById("abc-source");
        const look = () => {
          if (window.__sources.at(-1) !== field.value) window.__sources.push(field.value);
          requestAnimationFrame(look);
        };
        look();
      });
      await page.fill("textarea[name=caption]", "a tiny two-voice song");
      await page.fill("input[name=duration]", "8");
      await page.check("input[name=output][value=both]");
      await page.click("#generate");
      await page.waitForFunction(() => document.getElementById("status").textContent === "Done", null, { timeout: 60000 });
      await page.waitForFunction(() => document.getElementById("abc-source").value.includes("FEDC|[V:2] C,4|"));
      const shown = (await page.evaluate(() => window.__sources)).filter(Boolean);
      assert.ok(shown[0].includes("[V:2] C,4|"), `first shown: ${JSON.stringify(shown[0])}`);
      // The log did hold texts with the first voice alone, which were not shown.
      scored = new URL(page.url()).searchParams.get("session");
      const texts = (await events(scored)).filter((event) => event.event === "abc").map((event) => event.text);
      assert.ok(texts.some((text) => text.includes("[V:1] CDEF|") && !text.includes("[V:2] C,4|")), "the score grew before the second voice had a bar");
      // With four bars a redraw, the roll changed once more when the score closed.
      assert.ok(shown.length <= 3, shown.map((text) => text.split("\n").at(-2)).join(" / "));

      assert.equal(await page.locator("#roll-hint").isVisible(), false);
      const pixels = await notePixels(page);
      assert.ok(pixels.even > 50 && pixels.odd > 50, JSON.stringify(pixels));
      await page.click('#score-tabs [data-view="sheet"]');
      await page.waitForFunction(() => document.querySelectorAll("#sheet-view svg .abcjs-note").length >= 20);
      await page.locator("#score-panel").scrollIntoViewIfNeeded();
      await page.screenshot({ path: path.join(SHOTS, "score-staff.png") });
      await page.click('#score-tabs [data-view="roll"]');
      await page.screenshot({ path: path.join(SHOTS, "score-roll.png") });
    });
  });

  test("a retake from the score continues from the bar the playhead passed", async () => {
    assert.ok(scored, "the score test made a song");
    await onPage(async (page) => {
      await page.waitForFunction(() => !document.getElementById("score-retake").disabled, null, { timeout: 20000 });
      // Two seconds a bar: at 4.2 s two bars have ended in both voices.
      await page.evaluate(() => {
        const seek = document.getElementById("seek-score");
        seek.value = "4.2";
        seek.dispatchEvent(new Event("input", { bubbles: true }));
      });
      await page.fill("#retake-seed", "11");
      const [request] = await Promise.all([page.waitForRequest((r) => r.url().endsWith("/retake") && r.method() === "POST"), page.click("#score-retake")]);
      const prefix = `${HEAD}[V:1] CDEF|[V:2] C,4|\n[V:1] GABc|[V:2] G,4|`;
      assert.deepEqual(JSON.parse(request.postData()), { abc_prefix: prefix, seed: 11 });
      await page.waitForFunction((id) => new URL(location.href).searchParams.get("session") !== id, scored);
      const retake = new URL(page.url()).searchParams.get("session");
      await page.waitForFunction(() => document.getElementById("status").textContent === "Done", null, { timeout: 60000 });
      assert.match(await page.locator("#trace").innerText(), /Regenerated from a musical score bar, seed 11/);
      const texts = (await events(retake)).filter((event) => event.event === "abc").map((event) => event.text);
      assert.ok(texts.length > 1 && texts.every((text) => text.startsWith(prefix)), texts[0]);
      assert.ok(texts.at(-1).includes("[V:1] FEDC|[V:2] C,4|"));
    }, `lang=en&session=${scored}`);
  });

  test("45 songs page in as 20 + 20 + 5 under one day heading, and a folded day stays folded as pages arrive", async () => {
    await post("/api/library", { action: "create_workspace", name: "Paging" });
    const workspace = (await (await fetch(`${service.url}/api/library`)).json()).workspaces.at(-1).id;
    for (const batch of [15, 15, 15]) {
      const made = await post("/api/sessions", { caption: "a plan to list", abc: false, music: false, batch, workspace });
      assert.equal(made.status, 200, JSON.stringify(made.body));
      await Promise.all(made.body.batch.map((id) => settled(id)));
    }
    await onPage(async (page) => {
      const reads = [];
      page.on("request", (request) => {
        if (request.method() === "GET" && /\/api\/sessions\?/.test(request.url())) reads.push(new URL(request.url()).searchParams);
      });
      await page.selectOption("#workspace", workspace);
      const rows = () => page.locator("#history-list li.song").count();
      await page.waitForFunction(() => document.querySelectorAll("#history-list li.song").length === 20);
      assert.equal(await page.locator("#history-list li.day").count(), 1);
      for (const wanted of [40, 45]) {
        await page.evaluate(() => {
          const panel = document.querySelector("section.history");
          panel.scrollTop = panel.scrollHeight;
        });
        await page.waitForFunction((n) => document.querySelectorAll("#history-list li.song").length === n, wanted);
      }
      await page.waitForTimeout(300);
      assert.equal(await rows(), 45);
      const paged = reads.filter((query) => query.get("workspace") === workspace);
      assert.deepEqual(paged.map((query) => query.get("offset")), ["0", "20", "40"]);
      assert.ok(paged.every((query) => query.get("source") === "1" && query.get("sort") === "newest"));
      assert.equal(await page.locator("#history-list li.day .day-count").textContent(), "45");
      assert.equal(await page.locator("#history-list li.song .song-row-state").first().textContent(), "Plan · Brevix");
      await page.locator("section.history").evaluate((panel) => (panel.scrollTop = 0));
      await page.screenshot({ path: path.join(SHOTS, "library.png") });

      // A fresh read, folded at its first page: the short list pulls in
      // the other pages, whose rows arrive folded.
      await page.selectOption("#sort", "oldest");
      await page.waitForFunction(() => document.querySelectorAll("#history-list li.song").length === 20);
      await page.click("#history-list li.day button");
      await page.waitForFunction(() => document.querySelectorAll("#history-list li.song").length === 45);
      assert.equal(await page.locator("#history-list li.song:not([hidden])").count(), 0);
      assert.equal(await page.locator("#history-list li.day button").getAttribute("aria-expanded"), "false");
      await page.click("#history-list li.day button");
      assert.equal(await page.locator("#history-list li.song:not([hidden])").count(), 45);
      // The choices are the browser's: the next tests start from the default ones.
      await page.selectOption("#sort", "newest");
      await page.selectOption("#workspace", "default");
    });
  });

  test("a search reply that is overtaken by a newer search is dropped", async () => {
    for (const caption of ["alpha lantern song", "beta harbour song"]) {
      const made = await post("/api/sessions", { caption, abc: false, music: false });
      await settled(made.body.id);
    }
    await onPage(async (page) => {
      await page.route(/\/api\/sessions\?q=alpha/, async (route) => {
        await new Promise((resolve) => setTimeout(resolve, 1500));
        await route.continue();
      });
      await page.fill("#history-query", "alpha");
      await page.waitForTimeout(400);
      await page.fill("#history-query", "beta");
      await page.waitForFunction(() => document.querySelector("#history-list .song-row-caption")?.textContent === "beta harbour song");
      await page.waitForTimeout(1800);
      const captions = await page.$$eval("#history-list .song-row-caption", (items) => items.map((item) => item.textContent));
      assert.deepEqual([...new Set(captions)], ["beta harbour song"]);
    });
  });

  test("deleting the open song waits for its audio reads in flight, then clears the panel", async () => {
    const made = await post("/api/sessions", { caption: "a song to delete", duration: "6", abc: false, music: true, streaming: false });
    await settled(made.body.id);
    const held = [];
    let release;
    const released = new Promise((resolve) => (release = resolve));
    const order = [];
    // The audio reads are held from the page's first one: on a busy machine
    // the song's audio is read before the page has even said "Ready".
    const holdReads = async (page) => {
      await page.route(/\/pcm\?/, async (route) => {
        held.push(route);
        await released;
        await route.continue();
      });
      page.on("request", (request) => {
        if (/\/pcm\?/.test(request.url())) order.push("pcm");
        if (request.url().endsWith("/api/library") && request.method() === "POST") order.push(JSON.parse(request.postData()).action);
      });
      page.on("requestfinished", (request) => {
        if (/\/pcm\?/.test(request.url())) order.push("pcm done");
      });
    };
    await onPage(async (page) => {
      await page.waitForFunction(() => !document.getElementById("song-head").hidden);
      const until = Date.now() + 30000;
      while (held.length === 0) {
        assert.ok(Date.now() < until, "the page read none of the song's audio");
        await page.waitForTimeout(20);
      }
      await page.click("#delete-song");
      assert.match(await page.locator("#delete-song-message").textContent(), /^Permanently delete “a song to delete” and its files/);
      await page.click("#delete-song-confirm");
      await page.waitForTimeout(500);
      assert.ok(!order.includes("delete_song"), order.join(" > "));
      release();
      await page.waitForFunction(() => document.getElementById("song-head").hidden, null, { timeout: 15000 });
      const at = order.indexOf("delete_song");
      assert.ok(at > 0 && order.slice(0, at).filter((step) => step === "pcm").length === order.slice(0, at).filter((step) => step === "pcm done").length, order.join(" > "));
      assert.equal(new URL(page.url()).searchParams.get("session"), null);
      assert.equal((await fetch(`${service.url}/api/sessions/${made.body.id}`)).status, 404);
    }, `lang=en&session=${made.body.id}`, holdReads);
  });

  test("an uploaded audio file becomes a song of the library and opens", async () => {
    await onPage(async (page) => {
      const frames = 48000;
      const wav = Buffer.alloc(44 + frames * 4);
      wav.write("RIFF", 0);
      wav.writeUInt32LE(36 + frames * 4, 4);
      wav.write("WAVEfmt ", 8);
      wav.writeUInt32LE(16, 16);
      wav.writeUInt16LE(1, 20);
      wav.writeUInt16LE(2, 22);
      wav.writeUInt32LE(48000, 24);
      wav.writeUInt32LE(48000 * 4, 28);
      wav.writeUInt16LE(4, 32);
      wav.writeUInt16LE(16, 34);
      wav.write("data", 36);
      wav.writeUInt32LE(frames * 4, 40);
      for (let f = 0; f < frames; f++) {
        const value = Math.round(8000 * Math.sin((2 * Math.PI * 440 * f) / 48000));
        wav.writeInt16LE(value, 44 + f * 4);
        wav.writeInt16LE(value, 46 + f * 4);
      }
      const [request] = await Promise.all([
        page.waitForRequest((r) => r.url().endsWith("/api/library/upload")),
        page.setInputFiles("#upload-file", { name: "my tune #1.wav", mimeType: "audio/wav", buffer: wav }),
      ]);
      assert.equal(request.headers()["x-filename"], "my%20tune%20%231.wav");
      assert.equal(request.headers()["x-workspace"], "default");
      await page.waitForFunction(() => document.getElementById("song-title").value !== "" && !document.getElementById("song-head").hidden);
      await page.waitForFunction(() => [...document.querySelectorAll("#history-list .tag.source")].some((tag) => tag.textContent === "Uploaded"));
      assert.equal(await page.locator("#song-source").textContent(), "Uploaded");
      assert.equal(await page.locator("#seed").textContent(), "");
      assert.equal(await page.locator("#song-caption").getAttribute("contenteditable"), "plaintext-only");
      assert.equal(await page.locator("#history-status").textContent(), "");
    });
  });

  test("a saved prompt goes to the service, is edited and deleted there, asked in the page's own dialog", async () => {
    await onPage(async (page) => {
      let browserDialog = false;
      page.on("dialog", (dialog) => {
        browserDialog = true;
        dialog.dismiss();
      });
      const saved = async () => (await (await fetch(`${service.url}/api/prompts`)).json()).prompts;
      await page.fill("textarea[name=caption]", "slow tape-warm soul with a walking bass");
      await page.fill("textarea[name=lyrics]", "[verse]\nkeep the lamp on");
      await page.click("#prompt-save");
      await page.waitForFunction(() => document.getElementById("prompt-save").classList.contains("done"));
      assert.equal(await page.locator("#prompt-save").getAttribute("title"), "Saved to your prompts");
      const [prompt] = await saved();
      assert.deepEqual([prompt.caption, prompt.lyrics], ["slow tape-warm soul with a walking bass", "[verse]\nkeep the lamp on"]);

      await page.click("#prompts-open");
      await page.click('#prompt-source [data-source="mine"]');
      assert.equal(await page.locator("#prompt-collection").isVisible(), false);
      await page.click("#prompt-list .prompt-head");
      await page.fill('#prompt-list input[name="name"]', "lamp soul");
      await page.fill('#prompt-list input[name="language"]', "en");
      await page.fill('#prompt-list input[name="style"]', "Soul");
      await page.click('#prompt-list .prompt-editor button[type="submit"]');
      await page.waitForFunction(() => document.querySelector("#prompt-list .prompt-tags")?.textContent.includes("Soul"));
      assert.deepEqual((await saved()).map(({ name, language, style }) => ({ name, language, style })), [{ name: "lamp soul", language: "en", style: "Soul" }]);
      await page.screenshot({ path: path.join(SHOTS, "prompt-dialog.png") });

      await page.click("#prompt-list .prompt-head");
      await page.click("#prompt-list .prompt-delete");
      await page.waitForSelector("#ask-dialog[open]");
      assert.equal(await page.locator("#ask-message").textContent(), "Delete the prompt “lamp soul”?");
      await page.click("#ask-confirm");
      await page.waitForFunction(() => document.getElementById("prompt-empty").textContent.startsWith("Nothing saved yet"));
      assert.deepEqual(await saved(), []);
      assert.equal(browserDialog, false);
    });
  });
});
