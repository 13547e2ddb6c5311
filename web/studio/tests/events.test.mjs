// What single events become: log lines, bars, facts and the progress row.
import { test } from "node:test";
import assert from "node:assert/strict";
import { barFor, cutUnfinishedTag, factText, noteRender, progressView, renderTrack, traceLine } from "../app/events.js";

test("plan facts", () => {
  const cases = [
    ["timesignature", 6, "6/8"],
    ["timesignature", 3, "3/4"],
    ["timesignature", "4", "4/4"],
    ["timesignature", "3/4", "3/4"],
    ["keyscale", "G Major", "G maj"],
    ["keyscale", "a  minor", "a min"],
    ["duration", 185, "03:05"],
    ["duration", 185.9, "03:05"],
    ["language", "en", "EN"],
    ["bpm", 120, "120"],
    ["bpm", null, "—"],
    ["keyscale", "", "—"],
  ];
  for (const [name, value, shown] of cases) assert.equal(factText(name, value), shown, `${name} ${value}`);
});

test("an unfinished tag at the end of a score is cut", () => {
  for (const [text, kept] of [["X:1\nabc</ab", "X:1\nabc"], ["a<", "a"], ["a</", "a"], ["a<abc", "a"], ["a<b>", "a<b>"], ["a</ac", "a"], ["a<ba", "a<ba"]]) {
    assert.equal(cutUnfinishedTag(text), kept, text);
  }
});

test("log lines of the events that write one", () => {
  const cases = [
    [{ event: "stage_end", stage: "plan" }, "Music details done"],
    [{ event: "stage_end", stage: "music" }, "MUSIC done"],
    [{ event: "cache", stage: "plan", hit: 1, candidate: 2 }, null],
    [{ event: "cache", stage: "music", candidate: 4 }, "MUSIC prefix hit ?/4"],
    [{ event: "dit", start: 0, end: 300, sampler: "midpoint", steps: 16 }, "DiT frames 0–300, MIDPOINT 16 steps, text condition encoded"],
    [
      { event: "dit", start: 0, end: 300, sampler: "ab3", steps: 8, model_frames: 316, cfg_scale: 2.5, condition_cache_hit: true },
      "DiT frames 0–300, AB3 8 steps, 316 frames computed, CFG 2.5, text condition reused",
    ],
    [{ event: "dit", start: 0, end: 1, sampler: "euler", steps: 1, cfg_scale: 3, guidance: "apg" }, "DiT frames 0–1, EULER 1 steps, APG 3, text condition encoded"],
    [{ event: "decoder", start: 0, end: 300 }, "Decoded frames 0–300"],
    [{ event: "fork", seconds: 12.48, seed: 9 }, "Regenerated from 12.48 s, seed 9"],
    [{ event: "fork", seed: 9 }, "Regenerated from a musical score bar, seed 9"],
    [{ event: "warning", message: "Model device is busy" }, "Model device is busy"],
    [{ event: "lm_progress" }, null],
  ];
  for (const [event, line] of cases) assert.equal(traceLine(event), line, JSON.stringify(event));
});

test("bars: a music stage ends where its last music token was written", () => {
  assert.deepEqual(barFor({ event: "stage_end", stage: "music", seconds: 4, elapsed: 10, last_music_elapsed: 9 }), {
    lane: "lm",
    label: "Music",
    stage: "music",
    start: 6,
    end: 9,
    seconds: 4,
  });
  assert.equal(barFor({ event: "stage_end", stage: "music", elapsed: 10 }), null);
  const dit = barFor({ event: "dit", start: 0, end: 300, seconds: 2, elapsed: 1 });
  assert.equal(dit.lane, "dit");
  assert.equal(dit.start, 0);
  assert.equal(dit.stage, undefined);
});

test("progress row", () => {
  assert.equal(progressView({ stage: "music", current: 5, total: 10 }, "complete"), null);
  assert.equal(progressView(null, "running"), null);
  assert.deepEqual(progressView({ stage: "music", current: 1, total: 3 }, "running"), { label: "Full song · tokens", count: "1 / 3", max: 3, value: 1, percent: "33%" });
  assert.equal(progressView({ stage: "dit", current: 12, total: 10 }, "paused").percent, "100%");
  assert.equal(progressView({ stage: "first_window", current: 2, total: 4 }, "pausing").label, "First window · tokens");
  assert.deepEqual(progressView({ stage: "music", current: 7, total: null }, "running"), { label: "Music tokens", count: "7", max: null, value: null, percent: null });
});

// A 45 s song (1,125 frames) in two windows, 0-768 and 512-1125, as the
// worker reports it: the snapshot counts the first window's tokens and stops
// with the first audio; the rest is told by the events.
const plan = { event: "metadata", metadata: { duration: 45 } };
const tokens = (n) => ({ event: "lm_progress", stage: "music", tokens: n });
const dit = (start, end) => ({ event: "dit", start, end });
const decoded = (start, end) => ({ event: "decoder", start, end });
const lmDone = { event: "stage_end", stage: "music", tokens: 1125, music_count: 1125 };
const firstWindow = [plan, tokens(0), tokens(337)];
const windowOne = [...firstWindow, dit(0, 768), { event: "audio", start: 0, end: 983040 }, decoded(0, 768)];

test("the progress row follows every stage and window of a song", () => {
  const cases = [
    ["the first window's tokens", firstWindow, { stage: "first_window", current: 430, total: 768 }, ["First window · tokens", "430 / 768", "55%"]],
    ["the first window's tokens are all written: its DiT", firstWindow, { stage: "first_window", current: 768, total: 768 }, ["DiT · window 1", "", null]],
    ["the first window is being decoded", [...firstWindow, dit(0, 768)], null, ["Decoder · window 1", "", null]],
    ["the language model writes on after the first audio", [...windowOne, tokens(819)], null, ["Full song · tokens", "819 / 1125", "72%"]],
    ["the language model is done: the next window's DiT", [...windowOne, tokens(819), lmDone], null, ["DiT · window 2", "", null]],
    ["the last window is being decoded", [...windowOne, lmDone, dit(512, 1125)], null, ["Decoder · window 2", "", null]],
    ["every window is decoded", [...windowOne, lmDone, dit(512, 1125), decoded(512, 1125)], null, null],
    ["a song of no known length counts its tokens alone", [tokens(0), tokens(50), dit(0, 768), decoded(0, 768), tokens(900)], null, ["Music tokens", "900", null]],
    ["a resumed song counts on from where it paused", [...windowOne, tokens(800), tokens(0), tokens(100)], null, ["Full song · tokens", "900 / 1125", "80%"]],
    ["a song still planning has no row", [{ event: "lm_progress", stage: "plan", tokens: 12 }], null, null],
    ["a song made whole after its tokens: one window", [plan, tokens(0), lmDone], { stage: "music", current: 1125, total: 1125 }, ["DiT · window 1", "", null]],
  ];
  for (const [name, events, snapshot, expected] of cases) {
    const track = renderTrack({ duration: null });
    for (const event of events) noteRender(track, event);
    const view = progressView(snapshot, "running", track);
    assert.deepEqual(view && [view.label, view.count, view.percent], expected, name);
  }
  assert.equal(progressView(null, "complete", noteRender(renderTrack(), dit(0, 768))), null, "a finished song has no row");
});
