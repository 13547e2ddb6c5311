// The library's pure rules: an uploaded song's facts from its score header,
// when the page may ask its listener something, and how a song's source
// is named.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { scoreHeader, uploadFacts } from "../app/upload-facts.js";
import { DAY_MS, asked, heard, mayAsk, nudgeRecord } from "../app/nudge-rules.js";
import { songSource } from "../app/song-source.js";
import { generationModel } from "../app/models.js";

describe("facts of an uploaded song", () => {
  for (const [name, header, facts] of [
    ["six-eight, 120 a quarter, B flat minor", "X:1\nT:found % a comment\n\nM:6/8\nL:1/8\nQ:1/4=120\nK:Bbm\nabc|", { timesignature: "6/8", bpm: 120, keyscale: "B♭ minor" }],
    ["a tempo of eighths is counted in quarters", "M:3/4\nQ:1/8=150\nK:F#", { timesignature: "3/4", bpm: 75, keyscale: "F# major" }],
    ["a bare tempo, a mode written out", "Q:96.25\nK:G major", { bpm: 96.3, keyscale: "G major" }],
    ["fields after the K: line are not read", "K:Am\nM:2/4\nQ:60", { keyscale: "A minor" }],
    ["a line that is no field ends the header", "M:4/4\nCDEF|\nK:D", { timesignature: "4/4" }],
    ["what cannot be read is left out", "M:C\nQ:fast\nK:Dmix\n", {}],
  ]) {
    test(name, () => assert.deepEqual(scoreHeader(header), facts));
  }

  test("the song's own options and plan come before the score, and a positive length is kept", () => {
    const abc = "M:6/8\nQ:1/4=120\nK:Bbm\n";
    assert.deepEqual(uploadFacts({ upload: {} }, {}, abc, 61.5), { timesignature: "6/8", bpm: 120, keyscale: "B♭ minor", duration: 61.5 });
    assert.deepEqual(uploadFacts({ upload: {}, bpm: 90 }, { keyscale: "C major" }, abc, 0), { timesignature: "6/8", bpm: 90, keyscale: "C major" });
  });
});

describe("asking the listener", () => {
  const now = 1e12;
  test("the star request follows the first, the fifth and the twentieth song heard, a day apart at least", () => {
    let record = nudgeRecord(null);
    let clock = now;
    const shownAt = [];
    for (let song = 1; song <= 25; song++) {
      const next = heard(record);
      record = next.record;
      if (next.star && mayAsk(record, "star", clock)) {
        record = asked(record, "star", clock);
        shownAt.push(song);
      }
      clock += DAY_MS / 2;
    }
    assert.deepEqual(shownAt, [1, 5, 20]);
    assert.equal(mayAsk(record, "star", clock + 10 * DAY_MS), false, "never more than three times");
  });

  test("within a day of the last request none is made; an answered kind never again", () => {
    const once = asked(nudgeRecord(null), "online", now);
    assert.equal(mayAsk(once, "online", now + DAY_MS - 1), false);
    assert.equal(mayAsk(once, "online", now + DAY_MS), true);
    assert.equal(mayAsk({ ...once, online: { ...once.online, done: true } }, "online", now + 9 * DAY_MS), false);
  });

  test("a damaged stored record starts from nothing", () => {
    assert.deepEqual(nudgeRecord({ songs: "x", star: { shown: -2, last: "y" } }), {
      songs: 0,
      star: { shown: 0, last: 0, done: false },
      online: { shown: 0, last: 0, done: false },
    });
  });
});

describe("a song's source", () => {
  for (const [name, options, compact, text, title] of [
    ["an older song of the product model", { seed: 3 }, true, "Brevix", "Brevix"],
    ["an upload", { upload: null, model: "yue2" }, false, "Uploaded", "Uploaded"],
    ["Orvane 1.5 XL in a row", { model: "orvane-1.5", orv_lm: "4B", orv_dit: "xl-sft", orv_vae: "official" }, true, "Orvane 1.5 XL", "Orvane 1.5 XL · SFT · 4B LM · Official VAE"],
    ["Orvane 1.5 with an adapter", { model: "orvane-1.5", orv_lm: "0.6B", orv_dit: "turbo", orv_vae: "velkvae", lora: { name: "ink", scale: 0.8 } }, false, "Orvane 1.5 · Turbo · ink × 0.8", "Orvane 1.5 · Turbo · 0.6B LM · VelkVAE · LoRA · ink × 0.8"],
    ["an audio.cpp recipe", { model: "audiocpp", audiocpp: "cpp-tts-my_voice_tts" }, true, "My Voice TTS", "My Voice TTS"],
  ]) {
    test(name, () => {
      const source = songSource(options, compact);
      assert.deepEqual([source.text, source.title], [text, title]);
    });
  }

  test("model names of the running model", () => {
    assert.equal(generationModel({ model: "audiocpp", audiocpp: "cpp-tts-kokoro_82m_q8_0" }).label, "Kokoro 82M · Q8_0");
    assert.equal(generationModel({ model: "audiocpp", audiocpp: "supertonic" }).label, "Supertonic 3");
    assert.equal(generationModel({ readiness: "warming" }), null);
    assert.equal(generationModel({}).label, "Brevix");
  });
});
