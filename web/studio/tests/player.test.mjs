// The player's pure parts and the worklet processor on a simulated audio thread.
import { test } from "node:test";
import assert from "node:assert/strict";
import { AudioPlayer, clock, pcmPieces, plannedPieces, startsPlayback } from "../player.js";

test("clock", () => {
  for (const [seconds, text] of [[65.9, "01:05"], [-3, "00:00"], [0, "00:00"], [3600, "60:00"], [6000.5, "100:00"], [NaN, "00:00"]]) {
    assert.equal(clock(seconds), text, String(seconds));
  }
});

test("an audio event is read from the frontier in pieces of 480,000 frames", () => {
  assert.deepEqual(pcmPieces(0, 1_000_000, 0), [[0, 480000], [480000, 960000], [960000, 1000000]]);
  assert.deepEqual(pcmPieces(100, 900, 500), [[500, 900]]);
  assert.deepEqual(pcmPieces(0, 900, 900), []);
  assert.deepEqual(pcmPieces(0, 900, 1000), []);
});

test("the reads of a reply's audio events follow one another as if read in turn", () => {
  const audio = (start, end) => ({ event: "audio", start, end });
  for (const [name, events, held, pieces] of [
    ["a short packet, then the rest of the window", [audio(0, 84480), { event: "decoder" }, audio(84480, 576000)], 0, [[0, 84480], [84480, 564480], [564480, 576000]]],
    ["audio already held is not read again", [audio(0, 1000), audio(500, 1500)], 800, [[800, 1000], [1000, 1500]]],
    ["an event behind the frontier reads nothing", [audio(0, 1000), audio(0, 500), audio(1000, 2000)], 0, [[0, 1000], [1000, 2000]]],
    ["a gap is read as it stands, for the append to refuse", [audio(0, 1000), audio(2000, 3000)], 0, [[0, 1000], [2000, 3000]]],
    ["no audio", [{ event: "status", status: "running" }], 0, []],
  ]) {
    assert.deepEqual(plannedPieces(events, held), pieces, name);
  }
});

test("appended audio keeps one peak per 480 frames and must continue the frontier", () => {
  const player = new AudioPlayer(null);
  // Left rises on even frames, right falls further on odd ones.
  const value = (f, channel) => (channel === f % 2 ? (channel ? -f / 2000 : f / 4000) : 0);
  const piece = (start, end) => Float32Array.from({ length: (end - start) * 2 }, (_, i) => value(start + (i >> 1), i % 2));
  // Pieces that start and end inside peak blocks.
  const frames = 1441;
  for (const [start, end] of [[0, 700], [700, 1000], [1000, frames]]) player.append(start, end, piece(start, end));
  const expected = [];
  for (let f = 0; f < frames; f++) {
    const at = Math.floor(f / 480);
    expected[at] = Math.max(expected[at] ?? 0, Math.fround(Math.abs(value(f, 0))), Math.fround(Math.abs(value(f, 1))));
  }
  assert.deepEqual(player.peaks, expected);
  assert.equal(player.frontier, frames / 48000);
  assert.throws(() => player.append(1500, 1600, piece(1500, 1600)), /The audio samples are not continuous/);
  assert.throws(() => player.append(frames, 1500, new Float32Array(10)), /The audio samples are not continuous/);
});

test("a song plays by itself once its first window is whole", () => {
  assert.equal(startsPlayback({ retained: true }, false, false, "brevix"), true);
  assert.equal(startsPlayback({}, false, true, "brevix"), false);
  assert.equal(startsPlayback({}, true, false, "brevix"), false);
  assert.equal(startsPlayback({}, true, true, "brevix"), true);
  assert.equal(startsPlayback({}, false, true, "orvane-1.5"), true);
});

// The audio thread's globals, for one processor at a given device rate.
async function processor(rate) {
  let made = null;
  globalThis.sampleRate = rate;
  globalThis.AudioWorkletProcessor = class {
    constructor() {
      this.port = { sent: [], postMessage(message) { this.sent.push(message); }, onmessage: null };
    }
  };
  globalThis.registerProcessor = (name, Processor) => {
    assert.equal(name, "tunewick-stream-player");
    made = new Processor();
  };
  await import(`../worklet.js?rate=${rate}`);
  const send = (message) => made.port.onmessage({ data: message });
  const block = (frames = 128) => {
    const channels = [new Float32Array(frames), new Float32Array(frames), new Float32Array(frames)];
    made.process([], [channels]);
    return channels;
  };
  return { made, send, block, reports: made.port.sent };
}

const ramp = (start, end) => {
  const samples = new Float32Array((end - start) * 2);
  for (let f = start; f < end; f++) {
    samples[(f - start) * 2] = f;
    samples[(f - start) * 2 + 1] = -f;
  }
  return samples;
};

test("the worklet plays what it was given, waits for more and ends at the end", async () => {
  const { send, block, reports } = await processor(48000);
  block();
  assert.deepEqual(reports.at(-1), { state: "paused", position: 0 });
  send({ kind: "chunk", start: 0, end: 200, samples: ramp(0, 200) });
  send({ kind: "play", value: true });
  const first = block();
  assert.equal(first[0][127], 127);
  assert.equal(first[1][127], -127);
  assert.equal(first[2][127], -127, "a third channel repeats the right one");
  assert.equal(reports.at(-1).state, "playing");
  const edge = block();
  assert.equal(edge[0][71], 199);
  assert.equal(edge[0][72], 0, "the rest of the block is silent");
  assert.deepEqual(reports.at(-1), { state: "buffering", position: 200 });
  send({ kind: "chunk", start: 200, end: 400, samples: ramp(200, 400) });
  assert.equal(block()[0][0], 200);
  assert.equal(reports.at(-1).state, "playing");
  send({ kind: "end" });
  block();
  assert.deepEqual(reports.at(-1), { state: "ended", position: 400 });
  send({ kind: "seek", position: 10 });
  send({ kind: "play", value: true });
  assert.equal(block()[0][0], 10);
});

test("at 44,100 Hz the worklet advances 48,000 / 44,100 frames per sample", async () => {
  const { send, block, made } = await processor(44100);
  send({ kind: "chunk", start: 0, end: 1000, samples: ramp(0, 1000) });
  send({ kind: "play", value: true });
  const out = block();
  assert.ok(Math.abs(made.position - (128 * 48000) / 44100) < 1e-9);
  assert.equal(out[0][11], Math.floor((11 * 48000) / 44100));
  send({ kind: "reset" });
  assert.deepEqual(made.port.sent.at(-1), { state: "paused", position: 0 });
});
