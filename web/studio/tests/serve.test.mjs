// The studio page as the real `tunewick serve` serves it, with the tiny
// model processes: the page files and version over HTTP, and a song made
// from the form, followed to the end, its inputs exported and imported back;
// streaming playback and the progress of every window, the downloads of a
// finished song, why a song failed, and why the models did not warm up.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdir, readFile } from "node:fs/promises";
import path from "node:path";
import { builtName, pageRows, pageVersion } from "../build.mjs";
import { launch, watchTexts } from "./browser.mjs";
import { BUILD, PAGE_DIR, haveProgram, startService } from "./real-service.mjs";

const SHOTS = path.join(BUILD, "web", "screenshots");

describe("the real service", { skip: !haveProgram() && "build tunewick first (scripts/build)" }, () => {
  let service;
  let files;
  before(async () => {
    // Music tokens come at a few hundred a second, so that a song's windows
    // follow one another as they do on a real model; a prompt holding BREAK fails.
    service = await startService({ lm: { fail: "BREAK", delay: { music: 0.004 } } });
    await service.ready(120000);
    files = await Promise.all((await pageRows()).map(async (row) => ({ ...row, body: await readFile(path.join(PAGE_DIR, builtName(row))) })));
  });
  after(async () => service?.stop());

  test("serves exactly the table, and its version is the one recomputed from the files", async () => {
    const version = pageVersion(files);
    assert.match(version, /^[0-9a-f]{16}$/);
    for (const file of files) {
      const reply = await fetch(service.url + file.path);
      assert.equal(reply.status, 200, file.path);
      assert.equal(reply.headers.get("content-type"), file.type, file.path);
      assert.equal(reply.headers.get("x-page-version"), version, file.path);
      assert.equal(reply.headers.get("cache-control"), "no-store");
      assert.ok(Buffer.from(await reply.arrayBuffer()).equals(file.body), file.path);
    }
    assert.equal(await (await fetch(`${service.url}/wsb.json`)).text(), "[]");
  });

  test("only exact GET paths are page files; other replies still carry the version", async () => {
    const version = pageVersion(files);
    const page = files[0].body;
    const withQuery = await fetch(`${service.url}/?session=${"a".repeat(32)}&lang=en`);
    assert.ok(Buffer.from(await withQuery.arrayBuffer()).equals(page));
    for (const [method, address] of [["GET", "/index.html"], ["GET", "/app.js/"], ["GET", "/App.js"], ["POST", "/app.js"]]) {
      const reply = await fetch(service.url + address, { method });
      assert.equal(reply.status, 404, `${method} ${address}`);
      assert.equal(reply.headers.get("x-page-version"), version);
      assert.doesNotMatch(await reply.text(), /tunewick-stream-player|<main/);
    }
    const refused = await fetch(`${service.url}/api/sessions/${"0".repeat(32)}/events`);
    assert.equal(refused.status, 404);
    assert.equal(refused.headers.get("x-page-version"), version);
  });

  test("a song requested from the form is followed to Done and its inputs travel through a file unchanged", async () => {
    const browser = await launch();
    try {
      await mkdir(SHOTS, { recursive: true });
      const page = await browser.page();
      const problems = [];
      page.on("pageerror", (failure) => problems.push(failure.message));
      await page.goto(`${service.url}/?lang=en`);
      await page.waitForFunction(() => document.getElementById("model-state").textContent === "Ready");
      await page.fill("textarea[name=caption]", "a bright tiny pop song with a clear voice");
      await page.fill("textarea[name=lyrics]", "[Verse]\nsmall lights on the water\n[Chorus]\nla la la");
      await page.fill("input[name=duration]", "24");
      await page.screenshot({ path: path.join(SHOTS, "create.png") });
      await page.click("#generate");
      await page.waitForFunction(() => Number(document.getElementById("seek").value) > 0.5 || document.getElementById("status").textContent === "Done");
      await page.screenshot({ path: path.join(SHOTS, "following.png") });
      await page.waitForFunction(() => document.getElementById("status").textContent === "Done", null, { timeout: 60000 });
      await page.waitForFunction(() => document.getElementById("clock-total").textContent === "00:24");
      assert.match(await page.locator("#trace").innerText(), /First audio ready: \d+\.\d\d s/);
      assert.match(await page.locator("#history-list").innerText(), /small lights on the water|a bright tiny pop song|la la la/);

      const save = async (button) => {
        const [download] = await Promise.all([page.waitForEvent("download"), page.click(button)]);
        return JSON.parse(await readFile(await download.path(), "utf8"));
      };
      const fromSong = await save("#export-inputs");
      assert.equal(fromSong.format, "tunewick-generation-inputs");
      assert.equal(fromSong.options.caption, "a bright tiny pop song with a clear voice");
      assert.equal(fromSong.options.duration, 24);
      assert.ok(Number.isInteger(fromSong.options.seed));

      await page.fill("textarea[name=caption]", "something else");
      await page.fill("input[name=seed]", "-1");
      const [chooser] = await Promise.all([page.waitForEvent("filechooser"), page.click("#import-inputs")]);
      await chooser.setFiles({ name: "song.json", mimeType: "application/json", buffer: Buffer.from(JSON.stringify(fromSong)) });
      await page.waitForFunction(() => document.getElementById("notice").textContent.startsWith("Inputs loaded"));
      const fromForm = await save("#export-form");
      // Empty fields leave the form as "auto", which the song's record writes as null.
      const set = (options) => Object.fromEntries(Object.entries(options).filter(([, value]) => value !== null));
      assert.deepEqual(set(fromForm.options), set(fromSong.options));
      assert.deepEqual(problems, []);
    } finally {
      await browser.close();
    }
  });

  // A page of its own on the service, in a language, with every text of the
  // watched elements recorded; `fn` gets the page and what it saw.
  async function onPage(lang, watched, fn) {
    const browser = await launch();
    try {
      const page = await browser.page();
      const problems = [];
      page.on("pageerror", (failure) => problems.push(failure.message));
      const seen = await watchTexts(page, watched);
      await page.goto(`${service.url}/?lang=${lang}`);
      await page.waitForFunction(() => document.getElementById("model-chip").dataset.state === "ready");
      await fn(page, seen);
      assert.deepEqual(problems, []);
    } finally {
      await browser.close();
    }
  }

  async function generate(page, { caption, duration, output = "audio" }) {
    await page.fill("textarea[name=caption]", caption);
    await page.fill("input[name=duration]", String(duration));
    await page.check(`input[name=output][value=${output}]`);
    await page.click("#generate");
    await page.waitForFunction(() => new URLSearchParams(location.search).has("session"));
    return new URL(page.url()).searchParams.get("session");
  }

  const events = async (id) => (await (await fetch(`${service.url}/api/sessions/${id}/events?since=0`)).json()).events;

  for (const texts of [
    { lang: "en", playing: "Playing", paused: "Paused", buffering: "Waiting for the next part", done: "Done", first: "First window · tokens", later: "Full song · tokens", decoder: (n) => `Decoder · window ${n}` },
    { lang: "zh", playing: "正在播放", paused: "已暂停", buffering: "正在等待下一段", done: "完成", first: "首个窗口 · 词元", later: "整首歌 · 词元", decoder: (n) => `解码器 · 第 ${n} 个窗口` },
  ]) {
    test(`a streaming song waits, never paused, until its first sound, and its progress reaches the last window (${texts.lang})`, async () => {
      await onPage(texts.lang, ["audio-state", "generation-progress"], async (page, seen) => {
        const id = await generate(page, { caption: "a song in three windows", duration: 60 });
        await page.waitForFunction((playing) => document.getElementById("audio-state").textContent === playing, texts.playing, { timeout: 60000 });
        const states = (await seen())["audio-state"];
        const before = states.slice(0, states.indexOf(texts.playing));
        assert.ok(!before.includes(texts.paused), states.join(" > "));
        assert.ok(before.includes(texts.buffering), states.join(" > "));
        await page.waitForFunction((done) => document.getElementById("status").textContent === done, texts.done, { timeout: 60000 });
        const windows = (await events(id)).filter((event) => event.event === "dit").length;
        assert.ok(windows >= 3, `${windows} windows`);
        const rows = (await seen())["generation-progress"];
        const wanted = [texts.first, texts.later, texts.decoder(2), texts.decoder(windows)];
        let at = 0;
        for (const row of rows) if (at < wanted.length && row.includes(wanted[at])) at += 1;
        assert.equal(at, wanted.length, rows.join(" > "));
      });
    });
  }

  test("a finished song downloads as WAV, FLAC and MP3, and its score as ABC", async () => {
    await onPage("en", [], async (page) => {
      await generate(page, { caption: "a short song to keep", duration: 8, output: "both" });
      await page.waitForFunction(() => document.getElementById("status").textContent === "Done", null, { timeout: 60000 });
      await page.waitForSelector("#download", { state: "visible" });
      const take = async (selector) => {
        const [download] = await Promise.all([page.waitForEvent("download"), page.click(selector)]);
        return { name: download.suggestedFilename(), bytes: await readFile(await download.path()) };
      };
      const magic = { wav: (b) => b.subarray(0, 4).toString() === "RIFF" && b.subarray(8, 12).toString() === "WAVE", flac: (b) => b.subarray(0, 4).toString() === "fLaC", mp3: (b) => b.subarray(0, 3).toString() === "ID3" || (b[0] === 0xff && (b[1] & 0xe0) === 0xe0) };
      for (const format of ["wav", "flac", "mp3"]) {
        await page.selectOption("#download-format", format);
        const file = await take("#download");
        assert.match(file.name, new RegExp(`\\.${format}$`));
        assert.ok(file.bytes.length > 1000 && magic[format](file.bytes), `${format}: ${file.bytes.subarray(0, 12).toString("hex")}`);
      }
      const score = await take("#download-score");
      assert.match(score.name, /\.abc$/);
      assert.match(score.bytes.toString("utf8"), /^K:/m);
      await page.screenshot({ path: path.join(SHOTS, "downloads.png") });
    });
  });

  test("a failed song says why in its panel, also when it is opened again", async () => {
    await onPage("en", [], async (page) => {
      await generate(page, { caption: "BREAK this song", duration: 8 });
      await page.waitForFunction(() => document.getElementById("status").textContent === "Failed", null, { timeout: 60000 });
      const reason = "This song failed: tiny language model failed on BREAK";
      await page.waitForFunction((text) => document.getElementById("song-error").textContent === text, reason);
      assert.equal(await page.locator("#song-error").isVisible(), true);
      await page.screenshot({ path: path.join(SHOTS, "failed.png") });
      await page.reload();
      await page.waitForFunction((text) => document.getElementById("song-error").textContent === text, reason);
      assert.equal(await page.locator("#download-box").isVisible(), false);
    });
  });
});

describe("a service whose models do not warm up", { skip: !haveProgram() && "build tunewick first (scripts/build)" }, () => {
  const log = "/var/log/tunewick-test/service.log";
  let service;
  before(async () => {
    await mkdir(SHOTS, { recursive: true });
    // The tiny language model refuses 8-bit weights, which this start asks for.
    service = await startService({ lm: { fail_bits: 8 }, env: { TUNEWICK_WEIGHT_BITS: "8", TUNEWICK_SERVICE_LOG: log } });
  });
  after(async () => service?.stop());

  test("the readiness line names the model that did not load and the service log", async () => {
    const browser = await launch();
    try {
      const page = await browser.page();
      await page.goto(`${service.url}/?lang=en`);
      await page.waitForFunction(() => document.getElementById("model-readiness").textContent.includes("Service log"), null, { timeout: 60000 });
      assert.equal(await page.locator("#model-state").textContent(), "Warm-up failed");
      assert.equal(
        await page.locator("#model-readiness").textContent(),
        `Model warm-up failed. Check the service log and restart. Language model (including optional drafter) failed: tiny language model cannot load 8-bit weights Service log: ${log}`,
      );
      await page.screenshot({ path: path.join(SHOTS, "warm-up-failed.png") });
    } finally {
      await browser.close();
    }
  });
});
