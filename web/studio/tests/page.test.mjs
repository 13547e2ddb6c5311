// The studio page in headless Chromium against the tests' mock service:
// following, streaming playback, requests, controls, the inputs file, the
// page-version watch and the safety of outside texts.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { buildPage } from "../build.mjs";
import { TEXT } from "../i18n.js";
import { launch, watchTexts } from "./browser.mjs";
import { RATE, Song, startMock } from "./mock-service.mjs";
import { BUILD } from "./real-service.mjs";
import { mkdir } from "node:fs/promises";
import path from "node:path";

const SHOTS = path.join(BUILD, "web", "screenshots");

let files;
let browser;
let insecure;
before(async () => {
  await mkdir(SHOTS, { recursive: true });
  files = await buildPage();
  browser = await launch();
  // A host name that is not loopback: no secure context, so no audio worklet.
  insecure = await launch(["--host-resolver-rules=MAP studio.test 127.0.0.1"]);
});
after(async () => {
  await browser?.close();
  await insecure?.close();
});

// A page on a fresh mock; `fn` gets both and everything is closed after.
async function withPage(fn, { query = "lang=en", on = browser, host = "127.0.0.1", setup, init } = {}) {
  const mock = await startMock(files);
  const page = await on.context.newPage();
  const problems = [];
  page.on("pageerror", (failure) => problems.push(failure.message));
  try {
    if (init) await init(page);
    if (setup) await setup(mock);
    await page.goto(`http://${host}:${mock.port}/?${query}`);
    await page.waitForFunction(() => document.getElementById("model-state").textContent !== "Connecting" && document.getElementById("model-state").textContent !== "正在连接");
    await fn(page, mock);
    assert.deepEqual(problems, []);
  } finally {
    await page.close();
    await mock.close();
  }
}

const text = (page, id) => page.locator(`#${id}`).textContent();
// The song's title is a field of the song panel.
const titleShown = (page) => page.locator("#song-title").inputValue();
const until = (page, fn, arg, timeout = 10000) => page.waitForFunction(fn, arg, { timeout });
const noticeIs = (page, wanted) => until(page, (w) => document.getElementById("notice").textContent === w, wanted);

function inOrder(seen, wanted) {
  let at = 0;
  for (const item of seen) if (item === wanted[at]) at += 1;
  return at === wanted.length;
}

describe("streaming playback", () => {
  for (const [name, on, host] of [
    ["through the audio worklet", () => browser, "127.0.0.1"],
    ["from buffers where the worklet is withheld", () => insecure, "studio.test"],
  ]) {
    test(`a song being made plays, waits at the edge and ends, ${name}`, async () => {
      const song = new Song({ status: "running", song: { title: "stream" } });
      song.add({ event: "status", status: "running" });
      song.add({ event: "audio", start: 0, end: RATE / 2 });
      let seen;
      await withPage(
        async (page, mock) => {
          await until(page, () => document.getElementById("audio-state").textContent === "Paused");
          await page.click("#play");
          // At the edge of the received half second (a play just asked for
          // reads as waiting too, until the output sounds).
          await until(page, () => document.getElementById("audio-state").textContent === "Waiting for the next part" && Number(document.getElementById("seek").value) >= 0.49);
          song.add({ event: "audio", start: RATE / 2, end: RATE });
          song.add({ event: "status", status: "complete" });
          await until(page, () => document.getElementById("audio-state").textContent === "Ended", null, 15000);
          // The waveform follows with the next frame: every bar (one per three
          // pixels) lit once the song has ended.
          await until(page, () => {
            const canvas = document.getElementById("waveform");
            const pixels = canvas.getContext("2d").getImageData(0, canvas.height >> 1, canvas.width, 1).data;
            const bars = Math.floor(canvas.width / 3);
            for (let i = 0; i < bars; i++) {
              const x = Math.floor((i * canvas.width) / bars);
              if (pixels[x * 4] !== 0xf6 || pixels[x * 4 + 3] !== 255) return false;
            }
            return bars > 0;
          });
          const texts = (await seen()).audio_state;
          assert.ok(inOrder(texts, ["Paused", "Playing", "Waiting for the next part", "Playing", "Ended"]), texts.join(" > "));
          assert.ok(mock.metrics.some((m) => m.kind === "audio_buffer" && m.seconds >= 0));
          assert.ok(!mock.metrics.some((m) => m.kind === "audio_first_render"), "no timing reports for a song not requested here");
          assert.deepEqual(song.reads.map(([, , mix]) => mix), ["preview", "preview"]);
          if (host === "studio.test") assert.match(await text(page, "notice"), /ssh -L tunnel to localhost\.$/);
          else assert.equal(await text(page, "notice"), "");
        },
        {
          on: on(),
          host,
          query: `lang=en&session=${song.id}`,
          setup: (mock) => mock.addSong(song),
          init: async (page) => {
            seen = await watchTexts(page, ["audio-state"]);
            seen = ((read) => async () => ({ audio_state: (await read())["audio-state"] }))(seen);
          },
        },
      );
    });
  }

  test("audio that does not continue the frontier is refused and retried", async () => {
    const song = new Song({ status: "running" });
    song.add({ event: "audio", start: 0, end: 1000 });
    song.add({ event: "audio", start: 2000, end: 3000 });
    await withPage(
      async (page) => {
        await noticeIs(page, "The audio samples are not continuous, reconnecting");
        const polls = song.polls.length;
        for (const stop = Date.now() + 10000; song.polls.length <= polls && Date.now() < stop; ) await page.waitForTimeout(50);
        assert.ok(song.polls.length > polls, "the page retried");
        assert.deepEqual([...new Set(song.polls.slice(1))], [1], "every retry starts after the last consumed event");
      },
      { query: `lang=en&session=${song.id}`, setup: (mock) => mock.addSong(song) },
    );
  });

  // The pieces of all audio events in one reply are read together, at most
  // four at a time, and still appended in order.
  for (const [name, ends, reads, most] of [
    ["two events, three pieces", [600000, 700000], [[0, 480000], [480000, 600000], [600000, 700000]], 3],
    [
      "four events, six pieces",
      [960000, 1440000, 1500000, 2000000],
      [[0, 480000], [480000, 960000], [960000, 1440000], [1440000, 1500000], [1500000, 1980000], [1980000, 2000000]],
      4,
    ],
  ]) {
    test(`audio is read ahead across a reply: ${name}`, async () => {
      const song = new Song({ status: "complete" });
      let start = 0;
      for (const end of ends) {
        song.add({ event: "audio", start, end });
        song.add({ event: "decoder", start: 0, end: 25, seconds: 1, elapsed: 1 });
        start = end;
      }
      song.add({ event: "status", status: "complete" });
      await withPage(
        async (page) => {
          const total = ends.at(-1) / RATE;
          await until(page, (seconds) => document.getElementById("frontier").textContent === `${seconds.toFixed(1)} s ready to play`, total);
          // Reads that are open together reach the mock in either order: the pieces count, not their arrival.
          const byStart = (pieces) => [...pieces].sort((a, b) => a[0] - b[0]);
          assert.deepEqual(byStart(song.reads.map(([from, to]) => [from, to])), byStart(reads));
          assert.equal(song.mostReadsOpen, most);
          assert.equal(await text(page, "notice"), "");
        },
        { query: `lang=en&session=${song.id}`, setup: (mock) => ((mock.pcmDelay = 300), mock.addSong(song)) },
      );
    });
  }

  test("a retake's fork moves the playhead and the cut after its retained audio", async () => {
    const song = new Song({ status: "complete" });
    song.add({ event: "audio", start: 0, end: 13 * RATE, retained: true });
    song.add({ event: "fork", seconds: 12.48, seed: 4 });
    song.add({ event: "status", status: "complete" });
    await withPage(
      async (page) => {
        await until(page, () => document.getElementById("cut").value === "12.48");
        assert.equal(await text(page, "clock"), "00:12");
        assert.match(await page.locator("#trace").innerText(), /Regenerated from 12\.48 s, seed 4/);
        assert.deepEqual(song.reads.map(([, , mix]) => mix), ["track", "track"]);
      },
      { query: `lang=en&session=${song.id}`, setup: (mock) => mock.addSong(song) },
    );
  });
});

// The next events request fails in the browser as a lost connection does.
async function dropNextPoll(page) {
  let dropped = false;
  await page.route(/\/events\?/, (route) => {
    if (dropped) return route.continue();
    dropped = true;
    return route.abort("connectionreset");
  });
}

describe("following a song", () => {
  test("a 600-event log is read as 256 + 256 + 88 and a settled song stops polling", async () => {
    const song = new Song({ status: "complete" });
    for (let i = 0; i < 599; i++) song.add({ event: "lm_progress", tokens: i });
    song.add({ event: "status", status: "complete" });
    await withPage(
      async (page) => {
        // The song opens once the library has been read.
        await until(page, () => document.getElementById("status").textContent === "Done");
        await page.waitForTimeout(800);
        assert.deepEqual(song.polls, [0, 256, 512]);
      },
      { query: `lang=en&session=${song.id}`, setup: (mock) => mock.addSong(song) },
    );
  });

  for (const [name, fail, shown] of [
    // The page's own words, which already say that it reconnects, never the browser's.
    ["a lost connection", (mock, page) => dropNextPoll(page), /^The local service is not answering\. This page reconnects by itself when it is back\.$/],
    ["an error without a JSON body", (mock) => (mock.failPolls = 1), /^Request failed \(502\), reconnecting$/],
  ]) {
    test(`${name} says so and resumes from the same cursor`, async () => {
      const song = new Song({ status: "running" });
      for (let i = 0; i < 3; i++) song.add({ event: "lm_progress" });
      await withPage(
        async (page, mock) => {
          await until(page, (id) => true, song.id);
          while (song.polls.length < 2) await page.waitForTimeout(50);
          await fail(mock, page);
          await until(page, () => document.getElementById("notice").textContent !== "");
          assert.match(await text(page, "notice"), shown);
          song.add({ event: "stage_end", stage: "music", seconds: 1, elapsed: 2 });
          await until(page, () => document.getElementById("trace").textContent.includes("MUSIC done"), null, 5000);
          const failedAt = song.polls.findIndex((since, i) => i > 0 && since === song.polls[i - 1] && since === 3);
          assert.ok(failedAt > 0, `polls ${song.polls}`);
          assert.equal(await text(page, "notice"), "", "the notice clears once the poll works again");
        },
        { query: `lang=en&session=${song.id}`, setup: (mock) => mock.addSong(song) },
      );
    });
  }

  test("facts, progress and the timeline follow the events", async () => {
    const song = new Song({ status: "running", progress: { stage: "music", current: 30, total: null } });
    song.add({ event: "metadata", metadata: { bpm: 96, keyscale: "G Major", timesignature: 6, duration: 185, language: "en", caption: "rewritten" } });
    song.add({ event: "stage_end", stage: "music", seconds: 4, elapsed: 10, last_music_elapsed: 9 });
    song.add({ event: "dit", start: 0, end: 300, sampler: "midpoint", steps: 8, seconds: 1, elapsed: 6 });
    song.add({ event: "first_pcm", elapsed: 6.5 });
    await withPage(
      async (page) => {
        await until(page, () => document.querySelector('dd[data-fact="bpm"]').textContent === "96");
        const facts = await page.$$eval("#metadata dd", (cells) => cells.map((cell) => cell.textContent));
        assert.deepEqual(facts, ["96", "G maj", "6/8", "03:05", "EN"]);
        assert.equal(await text(page, "song-caption"), "rewritten");
        await until(page, () => !document.getElementById("generation-progress").hidden);
        assert.equal(await page.locator("#generation-progress .progress-label").textContent(), "Music tokens");
        assert.equal(await page.locator("#generation-progress .progress-percent").textContent(), "");
        assert.equal(await page.$eval("#generation-progress progress", (bar) => bar.hasAttribute("value")), false);
        const bars = await page.$$eval("#timeline button.bar", (list) => list.map((bar) => bar.getAttribute("aria-label")));
        assert.deepEqual(bars, ["Language model · Music · 4.000 s", "DiT · DiT 0–300 · 1.000 s"]);
        const [left, width] = await page.$eval("#timeline .timeline-row button.bar", (bar) => [bar.style.left, bar.style.width]);
        // The music bar runs from 6 s to its last music token at 9 s, the end of the board.
        assert.ok(Math.abs(Number.parseFloat(left) - (6 / 9) * 100) < 0.01, left);
        assert.match(width, /^max\(3px, 33\.33/);
        assert.match(await text(page, "timing-summary"), /First audio6\.5 s/);
      },
      { query: `lang=en&session=${song.id}`, setup: (mock) => mock.addSong(song) },
    );
  });

  test("opening another song drops the first one's audio read and later events", async () => {
    const first = new Song({ status: "running", song: { title: "first" } });
    first.add({ event: "audio", start: 0, end: 1000 });
    first.add({ event: "decoder", start: 0, end: 25, seconds: 1, elapsed: 1 });
    const second = new Song({ status: "complete", song: { title: "second" } });
    second.add({ event: "status", status: "complete" });
    await withPage(
      async (page, mock) => {
        while (first.reads.length === 0) await page.waitForTimeout(20);
        await page.evaluate((id) => document.querySelector(`#history-list li[data-id="${id}"] .song-row`).click(), second.id);
        await until(page, () => document.getElementById("song-title").value === "second");
        await page.waitForTimeout(mock.pcmDelay + 500);
        assert.equal(await text(page, "clock-total"), "00:00");
        assert.doesNotMatch(await text(page, "trace"), /Decoded/);
      },
      {
        query: `lang=en&session=${first.id}`,
        setup: (mock) => {
          mock.pcmDelay = 700;
          mock.addSong(first);
          mock.addSong(second);
        },
      },
    );
  });
});

describe("outside texts", () => {
  test("titles, texts and messages from the service are shown as text, never as markup", async () => {
    const hostile = "<img src=x onerror=alert(1)>";
    const song = new Song({ status: "complete", song: { title: hostile }, options: { caption: hostile, lyrics: `<b>${hostile}</b>`, seed: 1 } });
    song.add({ event: "metadata", metadata: { keyscale: hostile, caption: hostile } });
    song.add({ event: "warning", message: hostile });
    song.add({ event: "error", message: hostile });
    song.add({ event: "status", status: "complete" });
    let alerted = false;
    await withPage(
      async (page) => {
        page.on("dialog", (dialog) => {
          alerted = true;
          dialog.dismiss();
        });
        await until(page, (h) => document.getElementById("notice").textContent === h, hostile);
        for (const id of ["bar-title", "song-caption", "notice"]) assert.equal(await text(page, id), hostile, id);
        assert.equal(await titleShown(page), hostile);
        assert.equal(await page.locator("#history-list .song-row-title").textContent(), hostile);
        assert.match(await text(page, "trace"), /<img src=x/);
        assert.equal(await page.locator("img[onerror], img[src='x'], b").count(), 0);
        await page.waitForTimeout(200);
        assert.equal(alerted, false);
      },
      { query: `lang=en&session=${song.id}`, setup: (mock) => mock.addSong(song) },
    );
  });
});

describe("titles", () => {
  test("a title that is not text is shown as the untitled label, never as the value's text", async () => {
    const titles = [["an object", { name: "x" }], ["a number", 42], ["a list", ["x"]], ["null", null], ["blank text", "   "]];
    const songs = titles.map(([, title]) => {
      const song = new Song({ status: "complete", song: { title } });
      song.add({ event: "status", status: "complete" });
      return song;
    });
    await withPage(
      async (page) => {
        await until(page, (count) => document.querySelectorAll("#history-list .song-row-title").length === count, songs.length);
        const rows = await page.$$eval("#history-list li.song", (items) => items.map((item) => [item.dataset.id, item.querySelector(".song-row-title").textContent]));
        for (const [id, shown] of rows) assert.equal(shown, id.slice(0, 8), titles[songs.findIndex((song) => song.id === id)][0]);
        // The editable title holds no title for any of them: the short id is
        // the fallback name, shown as the field's hint and in the play bar,
        // and saving the field's text can never make it the title.
        for (const [index, song] of songs.entries()) {
          const untitled = song.id.slice(0, 8);
          if (index > 0) await page.click(`#history-list li.song[data-id="${song.id}"] .song-row`);
          await until(page, (label) => document.getElementById("bar-title").textContent === label, untitled);
          const field = await page.$eval("#song-title", (input) => ({ value: input.value, hint: input.placeholder }));
          assert.deepEqual(field, { value: "", hint: untitled }, titles[index][0]);
          if (titles[index][0] === "blank text") await page.locator("#song-head").screenshot({ path: path.join(SHOTS, "untitled-song-head.png") });
        }
        await page.click(`#history-list li.song[data-id="${songs[0].id}"] .song-row`);
        await until(page, (label) => document.getElementById("bar-title").textContent === label, songs[0].id.slice(0, 8));
        const [download] = await Promise.all([page.waitForEvent("download"), page.click("#export-inputs")]);
        assert.equal(download.suggestedFilename(), `${songs[0].id.slice(0, 8)}.json`);
      },
      { query: `lang=en&session=${songs[0].id}`, setup: (mock) => songs.forEach((song) => mock.addSong(song)) },
    );
  });
});

describe("library", () => {
  test("a plan is listed as a plan, a song by its length, and only an unfinished song by its state", async () => {
    const plan = new Song({ status: "complete", song: { title: "plan" }, options: { abc: false, music: false } });
    plan.add({ event: "metadata", metadata: { bpm: 90 } });
    plan.add({ event: "status", status: "complete" });
    const song = new Song({ status: "complete", song: { title: "song" } });
    song.add({ event: "audio", start: 0, end: 30 * RATE });
    song.add({ event: "status", status: "complete" });
    const failed = new Song({ status: "failed", song: { title: "failed" } });
    failed.add({ event: "status", status: "failed" });
    await withPage(
      async (page) => {
        await until(page, () => document.querySelectorAll("#history-list li.song").length === 3);
        const rows = Object.fromEntries(
          await page.$$eval("#history-list li.song", (items) => items.map((item) => [item.querySelector(".song-row-title").textContent, item.querySelector(".song-row-state").textContent])),
        );
        // Each with the compact tag of the model that made it.
        assert.deepEqual(rows, { plan: "Plan · Brevix", song: "00:30 · Brevix", failed: "00:00 · Brevix · Failed" });
      },
      {
        setup: (mock) => {
          mock.addSong(plan);
          mock.addSong(song);
          mock.addSong(failed);
        },
      },
    );
  });
});

describe("requests and controls", () => {
  const simple = (body) => {
    const song = new Song({ status: "queued", options: { ...body, seed: 11 } });
    song.add({ event: "status", status: "queued" });
    return song;
  };

  test("the form becomes the request the service receives", async () => {
    await withPage(
      async (page, mock) => {
        mock.onCreate = simple;
        await page.fill("textarea[name=caption]", "a calm song");
        await page.fill("textarea[name=lyrics]", "[Verse]\nhello");
        await page.check("input[name=output][value=score]");
        await page.fill("input[name=duration]", "900");
        await page.click("#batch-more");
        await page.click("#generate");
        await until(page, () => document.getElementById("status").textContent === "Queued");
        const sent = mock.requests.at(-1);
        assert.equal(sent.caption, "a calm song");
        assert.equal(sent.abc, true);
        assert.equal(sent.music, false);
        assert.equal(sent.streaming, false, "no streaming for a score alone");
        assert.equal(sent.duration, "600");
        assert.equal(sent.batch, "2");
        assert.equal(sent.workspace, "default");
        assert.equal(sent["sampling.music.top_k"], "100");
        assert.equal(sent.output, undefined);
        assert.equal(sent.plan_caption, undefined);
        assert.equal(await page.locator("#generate").isDisabled(), true, "no second request while the shown song is queued");
      },
    );
  });

  test("prompt replacement without a plan description sends nothing", async () => {
    await withPage(async (page, mock) => {
      mock.onCreate = simple;
      await page.fill("textarea[name=caption]", "x");
      await page.click("#plan-editor summary");
      await page.check("input[name=plan_caption_prompt]");
      await page.click("#generate");
      await noticeIs(page, "Enter a plan description or turn off prompt replacement.");
      assert.equal(mock.requests.length, 0);
      assert.equal(await page.evaluate(() => document.activeElement.name), "plan_caption");
    });
  });

  test("a refused request shows the service's text, translated", async () => {
    await withPage(
      async (page, mock) => {
        await page.fill("textarea[name=caption]", "x");
        await page.click("#generate");
        await noticeIs(page, "模型尚未就绪");
        assert.equal(mock.requests.length, 1);
        assert.equal(await page.locator("#generate").isDisabled(), false);
      },
      { query: "lang=zh" },
    );
  });

  test("stopping a paused song settles at once; stopping a running one waits for the log", async () => {
    const paused = new Song({ status: "paused" });
    paused.add({ event: "status", status: "paused" });
    const running = new Song({ status: "running" });
    running.add({ event: "status", status: "running" });
    await withPage(
      async (page, mock) => {
        mock.onControl = (song, action) => {
          if (song === paused && action === "stop") {
            song.add({ event: "status", status: "stopped" });
            return { ...song.public(), status: "stopped" };
          }
          return { ...song.public(), status: song.status };
        };
        await until(page, () => document.getElementById("status").textContent === "Paused");
        assert.equal(await page.locator("#pause").getAttribute("aria-label"), "Resume");
        await page.click("#stop");
        await until(page, () => document.getElementById("status").textContent === "Stopped");
        assert.deepEqual(paused.controls.map((c) => [c.action, c.raw, c.type]), [["stop", "{}", "application/json"]]);

        await page.evaluate((id) => document.querySelector(`#history-list li[data-id="${id}"] .song-row`).click(), running.id);
        await until(page, () => document.getElementById("status").textContent === "Generating");
        await page.click("#stop");
        while (running.controls.length === 0) await page.waitForTimeout(20);
        await page.waitForTimeout(400);
        assert.equal(await text(page, "status"), "Generating", "the event log reports the end");
        running.add({ event: "status", status: "stopped" });
        await until(page, () => document.getElementById("status").textContent === "Stopped");
      },
      {
        query: `lang=en&session=${paused.id}`,
        setup: (mock) => {
          mock.addSong(paused);
          mock.addSong(running);
        },
      },
    );
  });

  test("a retake with an empty seed field sends a random seed below 2^31 - 1", async () => {
    const song = new Song({ status: "complete" });
    song.add({ event: "audio", start: 0, end: RATE });
    song.add({ event: "status", status: "complete" });
    await withPage(
      async (page, mock) => {
        mock.onControl = (source, action, body) => {
          const retake = mock.addSong(new Song({ status: "queued", options: { seed: body.seed } }));
          return retake.public();
        };
        await until(page, () => !document.getElementById("retake").disabled);
        await page.fill("#cut", "0.5");
        await page.click("#retake");
        while (song.controls.length === 0) await page.waitForTimeout(20);
        const { action, body } = song.controls[0];
        assert.equal(action, "retake");
        assert.equal(body.seconds, 0.5);
        assert.ok(Number.isInteger(body.seed) && body.seed >= 0 && body.seed < 2147483647, String(body.seed));
        await until(page, () => document.getElementById("status").textContent === "Queued");
      },
      { query: `lang=en&session=${song.id}`, setup: (mock) => mock.addSong(song) },
    );
  });
});

describe("generation inputs", () => {
  test("an exported form fixes its random seed once and imports back", async () => {
    await withPage(async (page) => {
      await page.fill("textarea[name=caption]", "exported");
      await page.fill("textarea[name=lyrics]", "[Chorus]\nla");
      await page.click("#advanced summary");
      await page.selectOption("select[name=sampler]", "ab3");
      const save = async () => {
        const [download] = await Promise.all([page.waitForEvent("download"), page.click("#export-form")]);
        assert.equal(download.suggestedFilename(), "tunewick.json");
        const path = await download.path();
        return { path, file: JSON.parse(await (await import("node:fs/promises")).readFile(path, "utf8")) };
      };
      const first = await save();
      const seed = first.file.options.seed;
      assert.ok(Number.isInteger(seed) && seed >= 0);
      assert.equal(await page.inputValue("input[name=seed]"), String(seed));
      assert.equal((await save()).file.options.seed, seed);
      assert.deepEqual(first.file.runtime, { model: "brevix", lora: null, brevix_precision: "BF16", loop_depth: 2, fixed_window: true });
      assert.equal(first.file.options.sampling.music.top_k, 100);

      await page.fill("textarea[name=caption]", "changed");
      await page.selectOption("select[name=sampler]", "midpoint");
      await page.setInputFiles("#inputs-file", first.path);
      await noticeIs(page, "Inputs loaded into Create. Runtime settings such as precision remain unchanged.");
      assert.equal(await page.inputValue("textarea[name=caption]"), "exported");
      assert.equal(await page.inputValue("select[name=sampler]"), "ab3");
      assert.equal(await page.inputValue("input[name=seed]"), String(seed));
    });
  });

  test("in the desktop window an export is a navigation, and a file over 65,536 bytes is refused", async () => {
    await withPage(
      async (page) => {
        const asked = [];
        await page.route("**/__desktop/**", (route) => {
          asked.push(route.request().url());
          route.fulfill({ contentType: "text/html", body: "<p>saved</p>" });
        });
        await page.fill("textarea[name=caption]", "for the desktop");
        await page.fill("input[name=keyscale]", "x".repeat(70000));
        await page.click("#export-form");
        await noticeIs(page, "Invalid or unsupported generation inputs file.");
        assert.deepEqual(asked, []);
        await page.fill("input[name=keyscale]", "C major");
        await page.click("#export-form");
        await page.waitForURL(/\/__desktop\/inputs#/);
        assert.equal(asked.length, 1);
        const fragment = new URLSearchParams(new URL(page.url()).hash.slice(1));
        assert.deepEqual([...fragment.keys()], ["title", "json"]);
        assert.equal(fragment.get("title"), "tunewick");
        assert.equal(JSON.parse(fragment.get("json")).options.keyscale, "C major");
      },
      { query: "lang=en&client=desktop&save_inputs=1" },
    );
  });

  test("a library song dropped on the page is not read as an inputs file", async () => {
    await withPage(async (page) => {
      const drop = (song) =>
        page.evaluate((asSong) => {
          const data = new DataTransfer();
          data.items.add(new File(["not json"], "x.json", { type: "application/json" }));
          if (asSong) data.setData("application/x-tunewick-song", "0".repeat(32));
          document.body.dispatchEvent(new DragEvent("drop", { dataTransfer: data, bubbles: true, cancelable: true }));
        }, song);
      await drop(true);
      await page.waitForTimeout(200);
      assert.equal(await text(page, "notice"), "");
      await drop(false);
      await noticeIs(page, "Invalid or unsupported generation inputs file.");
    });
  });
});

describe("model readiness", () => {
  const log = "/home/listener/.local/state/tunewick/service.log";
  const gaveUp = "The model worker stopped 6 times in a row (Model executor disconnected); check the service log and restart";
  const restarting = "The model worker stopped (Model executor disconnected); a new one starts in 4 s";
  const lost = { models: [{ name: "Language model", status: "failed", error: "CUDA out of memory" }, { name: "DiT", status: "loaded" }] };
  for (const [name, lang, info, startup, chip, line] of [
    ["the worker gave up: the service's cause and its log", "en", { readiness: "failed", cause: gaveUp }, null, "Warm-up failed", `${gaveUp} Service log: ${log}`],
    [
      "a failed warm-up: the models that did not load and the log",
      "en",
      { readiness: "failed" },
      lost,
      "Warm-up failed",
      `Model warm-up failed. Check the service log and restart. Language model failed: CUDA out of memory Service log: ${log}`,
    ],
    ["a failed warm-up, in Chinese", "zh", { readiness: "failed" }, lost, "预热失败", `模型预热失败。请查看服务日志并重启。 Language model 加载失败：CUDA out of memory 服务日志：${log}`],
    ["a worker being replaced: the cause while it warms", "en", { readiness: "warming", cause: restarting }, null, "Warming up", restarting],
  ]) {
    test(`the readiness line says why the models are held: ${name}`, async () => {
      await withPage(
        async (page) => {
          await until(page, (wanted) => document.getElementById("model-readiness").textContent === wanted, line);
          assert.equal(await text(page, "model-state"), chip);
          assert.equal(await page.locator("#model-readiness").isVisible(), true);
        },
        {
          query: `lang=${lang}`,
          setup: (mock) => {
            Object.assign(mock.info, info);
            mock.launch = { log };
            mock.startup = startup;
          },
        },
      );
    });
  }
});

describe("page shell", () => {
  // A modal dialog makes the rest of the page inert: the offer must still
  // take a real click, whichever way it and the dialogs meet.
  const newVersion = async (page, mock) => {
    mock.version = "0123456789abcdef";
    await page.evaluate(() => document.getElementById("history-query").dispatchEvent(new Event("input")));
    await until(page, () => document.getElementById("page-update").matches(":popover-open"), null, 5000);
  };
  for (const [name, steps] of [
    [
      "a dialog open before the new version",
      async (page, mock) => {
        await page.click("#settings-open");
        await newVersion(page, mock);
        assert.equal(await page.locator("#settings-dialog").evaluate((dialog) => dialog.open), true);
      },
    ],
    [
      "a dialog opened after the offer showed",
      async (page, mock) => {
        await newVersion(page, mock);
        await page.click("#settings-open");
        await until(page, () => document.getElementById("page-update").matches(":popover-open"));
      },
    ],
    [
      "the dialog closed again",
      async (page, mock) => {
        await page.click("#settings-open");
        await newVersion(page, mock);
        await page.keyboard.press("Escape");
        assert.equal(await page.locator("#settings-dialog").evaluate((dialog) => dialog.open), false);
      },
    ],
    [
      "two dialogs, one over the other",
      async (page, mock) => {
        await page.click("#settings-open");
        await newVersion(page, mock);
        await page.evaluate(() => document.getElementById("profile-dialog").showModal());
      },
    ],
  ]) {
    test(`the reload offer of a new page version can be clicked: ${name}`, async () => {
      await withPage(async (page, mock) => {
        assert.equal(await page.locator("#page-update").isVisible(), false);
        await steps(page, mock);
        assert.equal(await page.locator("#page-reload").isVisible(), true);
        await page.evaluate(() => (window.beforeReload = true));
        await page.click("#page-reload", { timeout: 3000 });
        await until(page, () => window.beforeReload === undefined && document.readyState === "complete");
      });
    });
  }

  test("the version probe runs every 30 s, only while the page is visible", async () => {
    await withPage(
      async (page, mock) => {
        // A probe is a request that reaches the mock a moment after its timer fires, so
        // each count is awaited on this side rather than read at once.
        const probesReach = async (count) => {
          for (const stop = Date.now() + 5000; mock.settingsProbes < count && Date.now() < stop; ) {
            await new Promise((resolve) => setTimeout(resolve, 20));
          }
          assert.equal(mock.settingsProbes, count);
        };
        // The page reads the folders once at start, through the same route.
        await until(page, () => !document.getElementById("directories").hidden);
        const before = mock.settingsProbes;
        await page.clock.runFor(30000);
        await probesReach(before + 1);
        await page.evaluate(() => Object.defineProperty(document, "visibilityState", { value: "hidden", configurable: true }));
        await page.clock.runFor(60000);
        await new Promise((resolve) => setTimeout(resolve, 300));
        assert.equal(mock.settingsProbes, before + 1);
        await page.evaluate(() => Object.defineProperty(document, "visibilityState", { value: "visible", configurable: true }));
        await page.clock.runFor(30000);
        await probesReach(before + 2);
      },
      { init: (page) => page.clock.install() },
    );
  });

  test("language from the address: a known code is kept, an unknown one removed and ignored", async () => {
    await withPage(
      async (page) => {
        assert.equal(await text(page, "compose-title"), "创作");
        assert.equal(await page.evaluate(() => localStorage.getItem("language")), "zh");
        assert.equal(await page.evaluate(() => document.documentElement.lang), "zh-CN");
        await page.goto(new URL("/?lang=xx&client=desktop", page.url()).href);
        await page.waitForFunction(() => document.getElementById("model-state").textContent === "就绪");
        assert.equal(await page.evaluate(() => location.search), "?client=desktop");
        assert.equal(await page.evaluate(() => localStorage.getItem("language")), "zh");
        await page.selectOption("#language", "ar");
        assert.equal(await page.evaluate(() => document.documentElement.dir), "rtl");
        assert.equal(await text(page, "compose-title"), "إنشاء");
      },
      { query: "lang=zh" },
    );
  });

  test("with storage blocked the page starts from its defaults and still works", async () => {
    await withPage(
      async (page) => {
        assert.equal(await text(page, "status"), "Idle");
        assert.equal(await page.inputValue("#volume"), "100");
        await page.click("#volume-button");
        await page.click("#mute");
        assert.equal(await page.inputValue("#volume"), "0");
      },
      {
        init: (page) =>
          page.addInitScript(() => {
            for (const name of ["localStorage", "sessionStorage"]) {
              Object.defineProperty(window, name, { get() { throw new DOMException("blocked", "SecurityError"); } });
            }
          }),
      },
    );
  });

  test("muting survives a reload and unmuting returns to the level set before", async () => {
    await withPage(async (page) => {
      await page.click("#volume-button");
      await page.fill("#volume", "40");
      await page.click("#mute");
      await page.reload();
      await until(page, () => document.getElementById("volume").value === "0");
      await page.click("#volume-button");
      await page.click("#mute");
      assert.equal(await page.inputValue("#volume"), "40");
      assert.equal(await text(page, "volume-value"), "40%");
    });
  });

  test("the empty play bar points to the form where it lies: above it at 390 px and beside it at 1,280 px, in every language", async () => {
    await withPage(
      async (page) => {
        const shown = () => page.locator("#audio-state").textContent();
        for (const code of Object.keys(TEXT)) {
          await page.selectOption("#language", code);
          await until(page, (wanted) => document.getElementById("audio-state").textContent === wanted, TEXT[code]["now.empty_above"]);
          if (["ar", "fr"].includes(code)) await page.screenshot({ path: path.join(SHOTS, `playbar-empty-390-${code}.png`) });
        }
        await page.selectOption("#language", "en");
        await page.setViewportSize({ width: 1280, height: 800 });
        await until(page, (wanted) => document.getElementById("audio-state").textContent === wanted, TEXT.en["now.empty"]);
        await page.setViewportSize({ width: 390, height: 844 });
        await until(page, (wanted) => document.getElementById("audio-state").textContent === wanted, TEXT.en["now.empty_above"]);
        assert.notEqual(await shown(), TEXT.en["now.empty"]);
      },
      { init: (page) => page.setViewportSize({ width: 390, height: 844 }) },
    );
  });

  test("layout: the library beside Create and above the song at 1,280 px, in the first screen; one column at 860 px", async () => {
    await withPage(async (page) => {
      const boxes = () =>
        page.evaluate(() => Object.fromEntries(["compose", "history", "stage"].map((name) => {
          const box = document.querySelector(`section.${name}`).getBoundingClientRect();
          return [name, { x: Math.round(box.x), y: Math.round(box.y) }];
        })));
      let at = await boxes();
      assert.ok(at.compose.x < at.history.x && at.history.x < at.stage.x && at.compose.y === at.stage.y);
      await page.setViewportSize({ width: 1280, height: 900 });
      at = await boxes();
      // Reached without scrolling past the song and its timeline.
      assert.ok(at.compose.y === at.history.y && at.compose.x < at.history.x && at.stage.y > at.history.y && at.history.y < 900);
      await page.setViewportSize({ width: 860, height: 900 });
      at = await boxes();
      assert.ok(at.compose.x === at.stage.x && at.stage.x === at.history.x && at.compose.y < at.stage.y);
      await page.setViewportSize({ width: 1440, height: 900 });
    });
  });

  // The top bar, the song panel with its facts and downloads, and a long
  // reason in the readiness line all fit a phone's width.
  for (const [name, lang, setup] of [
    [
      "a finished song",
      "en",
      (mock, song) => {
        song.add({ event: "metadata", metadata: { bpm: 96, keyscale: "G Major", timesignature: 6, duration: 185, language: "en" } });
        song.add({ event: "audio", start: 0, end: RATE });
        song.add({ event: "abc_final", text: "X:1\nK:C\nCDEF|" });
        song.add({ event: "status", status: "complete" });
      },
    ],
    [
      "a failed warm-up in Chinese",
      "zh",
      (mock, song) => {
        song.add({ event: "error", message: "x".repeat(200) });
        song.add({ event: "status", status: "failed" });
        Object.assign(mock.info, { readiness: "failed", cause: `The model worker stopped 6 times in a row (${"y".repeat(120)}); check the service log and restart` });
        mock.launch = { log: `/${"z".repeat(150)}/service.log` };
      },
    ],
  ]) {
    test(`at 390 and 360 px the page has no horizontal scroll: ${name}`, async () => {
      const song = new Song({ status: "complete", song: { title: "a title long enough to wrap on a phone screen" } });
      await withPage(
        async (page) => {
          for (const width of [390, 360]) {
            await page.setViewportSize({ width, height: 800 });
            await until(page, () => document.getElementById("status").dataset.state !== "idle");
            await page.waitForTimeout(300);
            const [scroll, client] = await page.evaluate(() => [document.documentElement.scrollWidth, document.documentElement.clientWidth]);
            assert.equal(scroll, client, `${width} px`);
          }
          await page.screenshot({ path: path.join(SHOTS, `narrow-${lang}.png`), fullPage: true });
        },
        { query: `lang=${lang}&session=${song.id}`, setup: (mock) => (setup(mock, song), mock.addSong(song)) },
      );
    });
  }

  test("the notation library loads with the first score, not with the Create view", async () => {
    const song = new Song({ status: "running" });
    song.add({ event: "status", status: "running" });
    await withPage(
      async (page, mock) => {
        await until(page, () => document.getElementById("status").textContent === "Generating");
        await page.waitForTimeout(300);
        assert.ok(!mock.served.includes("/abcjs.js"), mock.served.join(" "));
        song.add({ event: "abc", text: "X:1\nK:C\nCDEF|" });
        song.add({ event: "abc_final", text: "X:1\nK:C\nCDEF|GABc|" });
        // The page and the score worker each load it once; the worker parses the score.
        await until(page, () => typeof window.ABCJS === "object" && document.getElementById("roll-hint").hidden && !document.getElementById("play-score").disabled);
        assert.deepEqual(mock.served.filter((path) => path === "/abcjs.js"), ["/abcjs.js", "/abcjs.js"]);
      },
      { query: `lang=en&session=${song.id}`, setup: (mock) => mock.addSong(song) },
    );
  });

  test("opened from disk it shows only the source-page notice", async () => {
    const page = await browser.context.newPage();
    const { mkdtemp, rm, writeFile } = await import("node:fs/promises");
    const dir = await mkdtemp((await import("node:os")).tmpdir() + "/tunewick-disk-");
    try {
      for (const file of files) await writeFile(`${dir}/${file.path === "/" ? "index.html" : file.path.slice(1)}`, file.body);
      await page.goto(`file://${dir}/index.html`);
      await page.waitForFunction(() => document.documentElement.classList.contains("local-file"));
      assert.equal(await page.locator("#file-launch").isVisible(), true);
      assert.equal(await page.locator("main.shell").isVisible(), false);
      assert.equal(await page.locator("#file-launch a").getAttribute("href"), "http://127.0.0.1:23765/#profile");
      assert.match(await page.locator("#file-launch").innerText(), /tunewick serve/);
    } finally {
      await page.close();
      await rm(dir, { recursive: true, force: true });
    }
  });
});
