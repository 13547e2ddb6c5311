// The score view, the library and the prompt library in headless Chromium
// against the tests' mock service, for the states the tiny models cannot
// reach: edits on the roll, imports, songs of several days, refusals, an
// upload's score header, the reference slot, the add-on dialog and the
// dice of the prompt library.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdir, readFile } from "node:fs/promises";
import path from "node:path";
import { buildPage } from "../build.mjs";
import { launch } from "./browser.mjs";
import { RATE, Song, startMock } from "./mock-service.mjs";
import { SHOTS } from "./studio-page.mjs";

let files;
let browser;
before(async () => {
  await mkdir(SHOTS, { recursive: true });
  files = await buildPage();
  browser = await launch();
});
after(async () => browser?.close());

// A page on a fresh mock; no browser dialog may open, and no page error.
async function withPage(fn, { query = "lang=en", setup, init } = {}) {
  const mock = await startMock(files);
  // Each mock has a port, so each page an origin and a storage, of its own.
  const page = await browser.context.newPage();
  const problems = [];
  page.on("pageerror", (failure) => problems.push(failure.message));
  page.on("dialog", (dialog) => {
    problems.push(`a browser dialog: ${dialog.message()}`);
    dialog.dismiss();
  });
  try {
    if (init) await init(page);
    if (setup) await setup(mock);
    await page.goto(`${mock.url}/?${query}`);
    await page.waitForFunction(() => document.getElementById("model-state").textContent === "Ready");
    await fn(page, mock);
    assert.deepEqual(problems, []);
  } finally {
    await page.close();
    await mock.close();
  }
}

const until = (page, fn, arg, timeout = 10000) => page.waitForFunction(fn, arg, { timeout });
// A condition on the mock, polled from the test's side.
async function eventually(fn, ms = 10000) {
  const until = Date.now() + ms;
  while (!fn()) {
    if (Date.now() > until) throw new Error(`not so within ${ms} ms: ${fn}`);
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}
const noticeIs = (page, wanted) => until(page, (w) => document.getElementById("notice").textContent === w, wanted);
const HEAD = "X:1\nM:4/4\nL:1/4\nQ:1/4=120\nK:C\n";

function scored(abc, fields = {}) {
  const song = new Song({ status: "complete", ...fields, options: { abc: true, music: true, ...fields.options } });
  song.add({ event: "audio", start: 0, end: RATE * 4 });
  song.add({ event: "abc_final", text: abc });
  song.add({ event: "status", status: "complete" });
  return song;
}

// Where on the roll a pitch row and a time lie, in page coordinates, for a
// score whose pitches stay within the roll's least range (48 to 75) and
// whose length is at most 8 s.
async function rollPoint(page, pitch, seconds) {
  const box = await page.locator("#roll").boundingBox();
  const rows = 75 - 48 + 1;
  return { x: box.x + (seconds / 8) * box.width, y: box.y + ((75 - pitch + 0.5) / rows) * box.height };
}

describe("the score view", () => {
  test("raising an F to F sharp on the roll makes the later F of its bar read =F", async () => {
    const song = scored(`${HEAD}F A F c|d c B A|\n`);
    await withPage(
      async (page) => {
        // The roll holds the score's notes once its hint has gone.
        await until(page, () => document.getElementById("abc-source").value.includes("F A F c|") && document.getElementById("roll-hint").hidden);
        await page.locator("#score-panel").scrollIntoViewIfNeeded();
        const from = await rollPoint(page, 65, 0.1);
        const to = await rollPoint(page, 66, 0.1);
        await page.mouse.move(from.x, from.y);
        await page.mouse.down();
        await page.mouse.move(to.x, to.y, { steps: 4 });
        await page.mouse.up();
        await until(page, () => document.getElementById("abc-source").value === "X:1\nM:4/4\nL:1/4\nQ:1/4=120\nK:C\n^F A =F c|d c B A|\n");
        // An edited score is no longer the song's own: no redo from a bar,
        // and its audio is a new song that follows it.
        assert.equal(await page.locator("#score-retake").isDisabled(), true);
        assert.equal(await page.locator("#score-audio").isEnabled(), true);
      },
      { query: `lang=en&session=${song.id}`, setup: (mock) => mock.addSong(song) },
    );
  });

  test("Delete makes the selected note a rest; a chord is left to the text with a message", async () => {
    const song = scored(`${HEAD}[CE] A F c|\n`);
    await withPage(
      async (page) => {
        await until(page, () => document.getElementById("abc-source").value.includes("[CE]"));
        await page.locator("#score-panel").scrollIntoViewIfNeeded();
        const note = await rollPoint(page, 69, 0.6);
        await page.mouse.click(note.x, note.y);
        await page.keyboard.press("Delete");
        await until(page, () => document.getElementById("abc-source").value === "X:1\nM:4/4\nL:1/4\nQ:1/4=120\nK:C\n[CE] z F c|\n");
        const chord = await rollPoint(page, 64, 0.1);
        const higher = await rollPoint(page, 67, 0.1);
        await page.mouse.move(chord.x, chord.y);
        await page.mouse.down();
        await page.mouse.move(higher.x, higher.y, { steps: 3 });
        await page.mouse.up();
        await noticeIs(page, "Change this chord, tuplet or ornament in the ABC source");
        assert.match(await page.locator("#abc-source").inputValue(), /\[CE\] z F c\|/);
      },
      { query: `lang=en&session=${song.id}`, setup: (mock) => mock.addSong(song) },
    );
  });

  test("an import of 2,000,001 bytes is refused, one without K: is no score, and a score becomes a new song", async () => {
    await withPage(async (page, mock) => {
      mock.onCreate = (body) => new Song({ status: "queued", options: body });
      const take = (name, text) => page.setInputFiles("#file", { name, mimeType: "text/plain", buffer: Buffer.from(text) });
      await take("big.abc", `${HEAD}${"C".repeat(2000001 - HEAD.length)}`);
      await noticeIs(page, "The musical score file is too large");
      await take("note.txt", "just some words\nX:1\nCDEF|\n");
      await noticeIs(page, "No musical score found in the file (it must be ABC notation text)");
      await page.click('#score-tabs [data-view="source"]');
      await take("tune.abc", `${HEAD}CDEF|GABc|\n`);
      await until(page, () => document.getElementById("abc-source").value.endsWith("GABc|\n") && !document.getElementById("roll-view").hidden);
      assert.equal(await page.locator("#notice").textContent(), "");
      await page.fill("textarea[name=caption]", "a song after my score");
      await page.click("#score-audio");
      await until(page, () => document.getElementById("song-title").value !== "");
      const sent = mock.requests.at(-1);
      assert.deepEqual([sent.score, sent.abc, sent.music, sent.caption], [`${HEAD}CDEF|GABc|\n`, true, true, "a song after my score"]);
    });
  });

  test("a growing score with a refresh of 8 bars is redrawn every eighth bar and once more when it closes", async () => {
    const song = new Song({ status: "running", options: { abc: true, music: true, score_batch: "8" } });
    song.add({ event: "status", status: "running" });
    await withPage(
      async (page) => {
        // Every text the page puts in the source field, as it puts it there.
        await page.evaluate(() => {
          window.__shown = [];
          const field = document.getElementById("abc-source");
          const own = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value");
          Object.defineProperty(field, "value", {
            get() { return own.get.call(this); },
            set(text) {
              if (text && window.__shown.at(-1) !== text) window.__shown.push(text);
              own.set.call(this, text);
            },
          });
        });
        // One bar at a time: each is in the page's hands, and past the wait
        // that joins a growing score's tokens, before the next arrives.
        let text = HEAD;
        for (let bar = 1; bar <= 18; bar++) {
          text += "CDEF|";
          const { seq } = song.add({ event: "abc", text });
          await eventually(() => song.polls.some((since) => since >= seq));
          await page.waitForTimeout(260);
        }
        song.add({ event: "abc_final", text: `${text}\n` });
        await until(page, () => document.getElementById("abc-source").value.endsWith("|\n"));
        const bars = (await page.evaluate(() => window.__shown)).map((shown) => (shown.match(/\|/g) ?? []).length);
        assert.deepEqual(bars, [1, 9, 17, 18]);
      },
      { query: `lang=en&session=${song.id}`, setup: (mock) => mock.addSong(song) },
    );
  });

  test("a song with a longest length of 5 s plays its score only to the bar that ends within it", async () => {
    const song = scored(`${HEAD}CDEF|GABc|cBAG|FEDC|\n`, { options: { max_duration: "5" } });
    await withPage(
      async (page) => {
        await until(page, () => document.getElementById("score-position").textContent === "00:00 / 00:04");
        assert.equal(await page.locator("#seek-score").getAttribute("max"), "4");
      },
      { query: `lang=en&session=${song.id}`, setup: (mock) => mock.addSong(song) },
    );
  });
});

describe("the library", () => {
  const DAY = 86400;
  const noon = Math.floor(Date.now() / 1000 / DAY) * DAY + DAY / 2;

  test("rows are grouped by day with their counts, and the liked order has no headings", async () => {
    const songs = [0, 0, 1, 2, 2, 2].map((days, i) => new Song({ status: "complete", song: { title: `day ${days} song ${i}`, rating: i === 3 ? 1 : 0 }, updated: noon - days * DAY - i }));
    // A song being made offers no deletion; one without a checkpoint only that.
    Object.assign(songs[1], { status: "running" });
    Object.assign(songs[2], { status: "queued", orphaned: true });
    await withPage(
      async (page) => {
        await until(page, () => document.querySelectorAll("#history-list li.day").length === 3);
        const counts = await page.$$eval("#history-list li.day .day-count", (items) => items.map((item) => item.textContent));
        assert.deepEqual(counts, ["2", "1", "3"]);
        const buttons = await page.$$eval("#history-list li.song", (items) =>
          Object.fromEntries(items.map((item) => [item.querySelector(".song-row-title").textContent, [...item.querySelectorAll(".row-actions button")].map((button) => button.getAttribute("aria-label"))])),
        );
        assert.deepEqual(buttons["day 0 song 0"], ["Like", "Dislike", "Delete: day 0 song 0"]);
        assert.deepEqual(buttons["day 0 song 1"], ["Like", "Dislike"]);
        assert.deepEqual(buttons["day 1 song 2"], ["Delete: day 1 song 2"]);
        const heading = await page.locator("#history-list li.day .day-name").first().textContent();
        assert.equal(heading, new Intl.DateTimeFormat("en", { weekday: "long", month: "short", day: "numeric" }).format(new Date(noon * 1000)));
        await page.selectOption("#sort", "liked");
        await until(page, () => document.querySelectorAll("#history-list li.day").length === 0 && document.querySelectorAll("#history-list li.song").length === 6);
        assert.equal(await page.locator("#history-list li.song .song-row-title").first().textContent(), "day 2 song 3");
        assert.equal(await page.evaluate(() => localStorage.getItem("sort")), "liked");
      },
      { setup: (mock) => songs.forEach((song) => mock.addSong(song)) },
    );
  });

  test("the title field renames the song when it changes, and another workspace takes it off the list", async () => {
    const song = scored(`${HEAD}CDEF|\n`, { song: { title: "old name" } });
    await withPage(
      async (page, mock) => {
        mock.collections.workspaces.push({ id: "w2", name: "Drafts" });
        await until(page, () => document.getElementById("song-title").value === "old name");
        await page.fill("#song-title", "  new name ");
        await page.press("#song-title", "Enter");
        await until(page, () => document.querySelector("#history-list .song-row-title")?.textContent === "new name");
        assert.equal(song.song.title, "new name");
        assert.equal(await page.locator("#bar-title").textContent(), "new name");
        await page.reload();
        await until(page, () => document.getElementById("song-workspace").options.length === 2);
        await page.selectOption("#song-workspace", "w2");
        await until(page, () => document.getElementById("history-status").textContent === "Nothing generated yet.");
        assert.equal(song.song.workspace, "w2");
        await page.selectOption("#workspace", "w2");
        await until(page, () => document.querySelectorAll("#history-list li.song").length === 1);
      },
      { query: `lang=en&session=${song.id}`, setup: (mock) => mock.addSong(song) },
    );
  });

  test("a refused deletion of the open song shows why and leaves it playable", async () => {
    const song = scored(`${HEAD}CDEF|\n`, { song: { title: "keep me" } });
    await withPage(
      async (page, mock) => {
        mock.refuseDelete = "Wait until the song has finished";
        await until(page, () => !document.getElementById("play").disabled);
        await page.click("#delete-song");
        await page.click("#delete-song-confirm");
        await noticeIs(page, "Wait until the song has finished");
        assert.equal(await page.locator("#song-head").isVisible(), true);
        assert.equal(await page.locator("#delete-song").isEnabled(), true);
        assert.equal(await page.locator("#status").textContent(), "Done");
        await page.click("#play");
        await until(page, () => document.getElementById("audio-state").textContent === "Playing");
        assert.equal(mock.songs.has(song.id), true);
      },
      { query: `lang=en&session=${song.id}`, setup: (mock) => mock.addSong(song) },
    );
  });

  test("like and dislike: pressing like on a liked song clears the rating and asks nothing", async () => {
    const liked = scored(`${HEAD}CDEF|\n`, { song: { title: "liked", rating: 1 } });
    await withPage(
      async (page, mock) => {
        await until(page, () => document.getElementById("song-like").getAttribute("aria-pressed") === "true");
        await page.click("#song-like");
        await until(page, () => document.getElementById("song-like").getAttribute("aria-pressed") === "false");
        assert.equal(liked.song.rating, 0);
        await page.waitForTimeout(200);
        assert.equal(await page.locator("#nudge").isVisible(), false);
        await page.click("#bar-like");
        await until(page, () => document.getElementById("nudge-text").textContent === "Glad you like this one. A star on GitHub helps more people find Brevix.");
        assert.equal(liked.song.rating, 1);
        assert.equal(await page.locator("#nudge-go").getAttribute("target"), "_blank");
        await page.click("#nudge-never");
        assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem("nudges"))).star.done, true);
      },
      { query: `lang=en&session=${liked.id}`, setup: (mock) => mock.addSong(liked) },
    );
  });

  test("workspaces and playlists are named in the page's own dialog and the song joins a playlist", async () => {
    const song = scored(`${HEAD}CDEF|\n`, { song: { title: "to file" } });
    await withPage(
      async (page, mock) => {
        await until(page, () => !document.getElementById("song-head").hidden);
        await page.click("#library-menu summary");
        await page.click('[data-library="create_playlist"]');
        await page.waitForSelector("#ask-dialog[open]");
        await page.fill("#ask-input", "  Night drives  ");
        await page.click("#ask-confirm");
        await until(page, () => document.getElementById("playlist-filter").selectedOptions[0]?.textContent === "Night drives");
        assert.deepEqual(mock.library.at(-1), { action: "create_playlist", name: "Night drives" });
        // An empty list now: the playlist holds no song yet.
        await until(page, () => document.getElementById("history-status").textContent === "No matching songs.");
        await page.click("#song-playlists summary");
        await page.check("#song-playlist-items input");
        await until(page, () => document.querySelectorAll("#history-list li.song").length === 1);
        assert.deepEqual(mock.library.at(-1), { action: "add_song", id: mock.collections.playlists[0].id, song: song.id });

        await page.click("#library-menu summary");
        await page.click('[data-library="rename_playlist"]');
        assert.equal(await page.locator("#ask-input").inputValue(), "Night drives");
        await page.click("#ask-cancel");
        await page.click("#library-menu summary");
        await page.click('[data-library="create_workspace"]');
        await page.fill("#ask-input", "");
        await page.click("#ask-confirm");
        await page.waitForTimeout(200);
        assert.equal(mock.library.filter((body) => body.action !== "add_song").length, 1, "a cancelled rename and an empty name send nothing");
      },
      { query: `lang=en&session=${song.id}`, setup: (mock) => mock.addSong(song) },
    );
  });

  test("the menu offers only what can act: no deletion of My songs, no playlist rename or deletion while all songs show", async () => {
    await withPage(
      async (page, mock) => {
        // The menu's items as offered now, by action.
        const offered = async () => {
          await page.click("#library-menu summary");
          const items = await page.$$eval("#library-menu [data-library]", (buttons) => buttons.filter((button) => button.checkVisibility()).map((button) => button.dataset.library));
          await page.click("#library-menu summary");
          return items;
        };
        assert.deepEqual(await offered(), ["create_workspace", "rename_workspace", "create_playlist"]);
        await page.click("#library-menu summary");
        await page.screenshot({ path: path.join(SHOTS, "library-menu-my-songs.png") });
        await page.click("#library-menu summary");
        await page.selectOption("#workspace", "w1");
        await page.selectOption("#playlist-filter", "p1");
        assert.deepEqual(await offered(), ["create_workspace", "rename_workspace", "delete_workspace", "create_playlist", "rename_playlist", "delete_playlist"]);
        await page.click("#library-menu summary");
        await page.click('[data-library="delete_workspace"]');
        await until(page, () => document.getElementById("workspace").value === "default");
        assert.deepEqual(mock.library.at(-1), { action: "delete_workspace", id: "w1" });
        assert.deepEqual(await offered(), ["create_workspace", "rename_workspace", "create_playlist", "rename_playlist", "delete_playlist"]);
      },
      {
        setup: (mock) => {
          mock.collections.workspaces.push({ id: "w1", name: "Demos" });
          mock.collections.playlists.push({ id: "p1", name: "Night drives", songs: [] });
        },
      },
    );
  });

  test("an uploaded song's score header gives 6/8, 120 and B flat minor; its transcribed score is covered, never redone from a bar", async () => {
    const abc = "X:1\nM:6/8\nL:1/8\nQ:1/4=120\nK:Bbm\ndef gab|\n";
    await withPage(async (page, mock) => {
      mock.onUpload = (upload) => {
        const song = new Song({ status: "complete", song: { title: "found tape" }, options: { upload: { name: decodeURIComponent(upload.headers["x-filename"]) }, caption: "", lyrics: "" } });
        song.add({ event: "audio", start: 0, end: RATE * 3 });
        song.add({ event: "status", status: "complete" });
        mock.scores.set(song.id, { abc, source: "sheetsage2", seconds: 3, transcribe_seconds: 12.34 });
        return song;
      };
      mock.onCreate = (body) => new Song({ status: "queued", options: body });
      await page.setInputFiles("#upload-file", { name: "found tape.wav", mimeType: "audio/wav", buffer: Buffer.from("RIFF....WAVE") });
      await until(page, () => document.getElementById("song-title").value === "found tape");
      assert.equal(mock.uploads[0].headers["content-type"], "audio/wav");
      await until(page, () => !document.getElementById("song-score").disabled);
      await page.click("#song-score");
      await noticeIs(page, "SheetSage2 wrote the score (in 12.3 s); it is in the score panel below. Drag the song from the library onto Reference song to cover it.");
      const facts = () => page.$$eval("#metadata dd", (cells) => Object.fromEntries(cells.map((cell) => [cell.dataset.fact, cell.textContent])));
      await until(page, () => document.querySelector('#metadata dd[data-fact="timesignature"]').textContent === "6/8");
      // The key is shown as the facts show keys: shortened.
      assert.deepEqual(await facts(), { bpm: "120", keyscale: "B♭ min", timesignature: "6/8", duration: "00:03", language: "—" });
      await until(page, () => document.getElementById("abc-source").value === "X:1\nM:6/8\nL:1/8\nQ:1/4=120\nK:Bbm\ndef gab|\n");
      assert.equal(await page.locator("#score-retake").isDisabled(), true);
      await until(page, () => !document.getElementById("score-audio").disabled);
      await page.fill("textarea[name=caption]", "a cover of the tape");
      await page.click("#score-audio");
      await eventually(() => mock.requests.length === 1);
      assert.deepEqual([mock.requests[0].score, mock.requests[0].abc, mock.requests[0].music], [abc, true, true]);
    });
  });

  test("a missing add-on opens its dialog, and the action runs once the folder checks out", async () => {
    const song = scored(`${HEAD}CDEF|\n`, { song: { title: "needs a score" }, options: { abc: false } });
    await withPage(
      async (page, mock) => {
        mock.scores.set(song.id, { status: 409, body: { error: "Install SheetSage2 first", install: true } });
        mock.cover = { folder: "", ready: false, error: "Missing sheetsage2/env" };
        await until(page, () => !document.getElementById("song-score").disabled);
        await page.click("#song-score");
        await page.waitForSelector("#cover-install[open]");
        assert.equal(await page.locator("#notice").textContent(), "");
        assert.equal(await page.locator("#cover-setup-note").textContent(), "Missing sheetsage2/env");
        mock.cover = { folder: "/opt/sheetsage2", ready: true, error: null };
        mock.scores.set(song.id, { abc: `${HEAD}GABc|\n`, source: "sheetsage2", seconds: 4, transcribe_seconds: 2 });
        await page.fill("#cover-folder", "/opt/sheetsage2");
        await page.click("#cover-check");
        await until(page, () => !document.getElementById("cover-install").open);
        assert.deepEqual(mock.coverSetups, [{ folder: "/opt/sheetsage2" }]);
        await until(page, () => document.getElementById("abc-source").value.includes("GABc|"));
      },
      { query: `lang=en&session=${song.id}`, setup: (mock) => mock.addSong(song) },
    );
  });
});

describe("the reference slot", () => {
  const drop = (page, song) =>
    page.evaluate((row) => {
      const data = new DataTransfer();
      data.setData("application/x-tunewick-song", JSON.stringify(row));
      const slot = document.getElementById("reference");
      slot.dispatchEvent(new DragEvent("dragover", { dataTransfer: data, bubbles: true, cancelable: true }));
      slot.dispatchEvent(new DragEvent("drop", { dataTransfer: data, bubbles: true, cancelable: true }));
    }, song);

  test("with Orvane 1.5 a dropped song is a direct reference at once", async () => {
    const song = scored(`${HEAD}CDEF|\n`, { song: { title: "the original" } });
    await withPage(
      async (page, mock) => {
        mock.onCreate = (body) => new Song({ status: "queued", options: body });
        // The slot is wired once the library has been read.
        await until(page, () => document.querySelectorAll("#history-list li.song").length === 1);
        await drop(page, { id: song.id, title: "the original", seconds: 4 });
        await until(page, () => document.getElementById("reference-note").textContent === "Cover the original audio directly, without transcription.");
        assert.equal(await page.locator("#reference-name").textContent(), "the original");
        assert.equal(await page.locator("#reference-voice-row").isVisible(), false);
        await page.fill("textarea[name=caption]", "a cover");
        await page.click("#generate");
        await eventually(() => mock.requests.length === 1);
        assert.deepEqual([mock.requests[0].reference_id, mock.requests[0].abc, mock.requests[0].music], [song.id, false, true]);
      },
      { setup: (mock) => (mock.addSong(song), Object.assign(mock.info, { model: "orvane-1.5", orv_lm: "4B", orv_dit: "xl-sft" })) },
    );
  });

  test("with the product's model it waits for the score and fills empty lyrics from the song", async () => {
    const song = scored(`${HEAD}CDEF|\n`, { song: { title: "the original" }, options: { lyrics: "[verse]\nold words" } });
    await withPage(
      async (page, mock) => {
        mock.onCreate = (body) => new Song({ status: "queued", options: body });
        mock.scores.set(song.id, { abc: `${HEAD}CDEF|GABc|\n`, source: "song", seconds: 8.4 });
        await until(page, () => document.querySelectorAll("#history-list li.song").length === 1);
        await drop(page, { id: song.id, title: "the original", seconds: 4 });
        await until(page, () => document.getElementById("reference-note").textContent.startsWith("Its score is ready (8 s)"));
        await until(page, () => document.querySelector("textarea[name=lyrics]").value === "[verse]\nold words");
        assert.equal(await page.locator("#output-choice").isVisible(), false);
        await page.selectOption("#reference-voice", "o-1");
        await page.fill("textarea[name=caption]", "a cover");
        await page.click("#generate");
        await eventually(() => mock.requests.length === 1);
        const sent = mock.requests[0];
        assert.deepEqual([sent.score, sent.score_octaves, sent.duration, sent.abc, sent.music], [`${HEAD}CDEF|GABc|\n`, -1, 8.4, true, true]);
        await page.click("#reference-clear");
        assert.equal(await page.locator("#reference-name").textContent(), "Drop a song from the library here to cover it");
        assert.equal(await page.locator("#output-choice").isVisible(), true);
      },
      { setup: (mock) => mock.addSong(song) },
    );
  });
});

describe("the prompt library", () => {
  const read = async (name) => JSON.parse(await readFile(new URL(`../../../data/${name}`, import.meta.url), "utf8"));
  const matches = (row, query) => ["name", "caption", "lyrics", "style", "family", "collection"].some((key) => typeof row[key] === "string" && row[key].toLowerCase().includes(query));

  test("the dice draws from the filters, from the whole collection when they match nothing, alternating between two", async () => {
    const examples = [...(await read("examples.json")).map((row) => ({ ...row, collection: "Brevix" })), ...(await read("orv-examples.json"))];
    const onlyOne = examples.map((row) => row.caption.toLowerCase()).find((caption) => examples.filter((row) => matches(row, caption)).length === 1);
    const styles = [...new Set(examples.map((row) => row.style).filter(Boolean))];
    const pair = styles.map((style) => style.toLowerCase()).find((style) => examples.filter((row) => matches(row, style)).length === 2);
    assert.ok(onlyOne && pair);
    const draws = async (page, times) => {
      const seen = [];
      for (let i = 0; i < times; i++) {
        await page.click("#random");
        await page.waitForTimeout(30);
        seen.push(await page.locator("textarea[name=caption]").inputValue());
      }
      return seen;
    };
    await withPage(
      async (page) => {
        // Swedish is in no row of the first collection: the dice keeps to the collection.
        await page.click("#plan-editor summary");
        await page.fill("input[name=language]", "en");
        const [first] = await draws(page, 1);
        assert.ok(examples.some((row) => row.collection === "Orvane 1.0" && row.caption === first), first);
        assert.equal(await page.locator("input[name=language]").inputValue(), "", "a new prompt clears the previous plan");
        const search = async (query) => {
          await page.click("#prompts-open");
          await page.selectOption("#prompt-collection", "");
          await page.selectOption("#prompt-language", "");
          await page.fill("#prompt-query", query);
          await page.click("#prompt-close");
        };
        await search(onlyOne);
        assert.deepEqual(new Set(await draws(page, 3)).size, 1);
        await search(pair);
        const alternating = await draws(page, 4);
        assert.ok(alternating[0] !== alternating[1] && alternating[0] === alternating[2] && alternating[1] === alternating[3], alternating.join(" | "));
      },
      {
        init: (page) => page.addInitScript(() => localStorage.setItem("prompt-filters", JSON.stringify({ collection: "Orvane 1.0", language: "sv" }))),
      },
    );
  });

  test("a refused save shows the service's text and marks nothing done; an empty description sends nothing", async () => {
    await withPage(async (page, mock) => {
      await page.click("#prompt-save");
      await page.waitForTimeout(200);
      assert.deepEqual(mock.promptPosts, []);
      mock.refusePrompts = "Invalid prompts";
      await page.fill("textarea[name=caption]", "a song worth keeping");
      await page.click("#prompt-save");
      await noticeIs(page, "Invalid prompts");
      assert.equal(await page.locator("#prompt-save").getAttribute("class"), "icon");
      assert.equal(mock.promptPosts.length, 1);
    });
  });

  test("a stored collection the catalogues no longer have is cleared, and the family filter matches a row's style", async () => {
    await withPage(
      async (page) => {
        await page.click("#prompts-open");
        await page.waitForSelector("#prompt-library[open]");
        assert.equal(await page.locator("#prompt-collection").inputValue(), "");
        await page.selectOption("#prompt-family", "Rock");
        const count = Number(await page.locator("#prompt-count").textContent());
        assert.ok(count >= 17, String(count));
        await page.fill("#prompt-query", "garage rock");
        const tags = await page.$$eval("#prompt-list .prompt-tags", (items) => items.map((item) => item.textContent));
        assert.ok(tags.length > 0);
        await page.fill("#prompt-query", "no such words anywhere");
        assert.equal(await page.locator("#prompt-empty").textContent(), "No prompt matches these filters");
        await page.click('#prompt-source [data-source="mine"]');
        assert.equal(await page.locator("#prompt-family").inputValue(), "");
        assert.equal(await page.locator("#prompt-collection").isVisible(), false);
        assert.equal(await page.locator("#prompt-empty").textContent(), "Nothing saved yet. Use the bookmark in Create or on a song to save one");
        await page.mouse.click(5, 5);
        assert.equal(await page.locator("#prompt-library").isVisible(), false, "a click on the backdrop closes it");
        // The benchmark dialog names its songs' families from the catalogue.
        assert.deepEqual(await page.evaluate(async () => {
          const { exampleFamily } = await import("/prompts.js");
          return [exampleFamily("001"), exampleFamily("orv15-text2music-example_00") !== "", exampleFamily("none")];
        }), ["Dance", true, ""]);
      },
      { init: (page) => page.addInitScript(() => localStorage.setItem("prompt-filters", JSON.stringify({ collection: "A collection gone" }))) },
    );
  });
});
