// Reading, editing and cutting scores with the real notation library, as
// the score worker and the roll do.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { createRequire } from "node:module";

const notation = createRequire(import.meta.url)("abcjs");
globalThis.ABCJS = notation;
const { capModel, editScore, inspectABC, lengthText, prefixAt, writtenPitch } = await import("../score.js");

const HEAD = "X:1\nM:4/4\nL:1/4\nQ:1/4=120\nK:C\n";

describe("reading a score", () => {
  test("a growing two-voice score has no bar until both voices have one", () => {
    const first = `${HEAD}V:1\nCDEF|GABc|\nV:2\n`;
    const one = inspectABC(first, false);
    assert.equal(one.tracks.length, 1);
    assert.equal(one.bars, 0);
    assert.deepEqual([one.notes.length, one.limit], [0, 0]);
    const both = inspectABC(`${first}C,D,E,F,|G,`, false);
    assert.equal(both.bars, 1);
    // Only what ends within the bar both voices completed is kept.
    assert.equal(both.limit, 2);
    assert.ok(both.notes.every((note) => note.time + note.length <= 2 + 1e-9));
    assert.deepEqual(new Set(both.notes.map((note) => note.track)), new Set([0, 1]));
  });

  test("an inline voice field declares a voice as a V: line does", () => {
    assert.equal(inspectABC(`${HEAD}[V:1] CDEF|\n[V:2] z4|\n[V:3]`, false).bars, 0);
  });

  for (const [name, header, scale] of [
    ["no tempo counts as 120", "X:1\nL:1/8\nK:C\n", 2],
    ["a quarter-note tempo", "X:1\nQ:1/4=60\nK:C\n", 4],
    ["a dotted-quarter tempo", "X:1\nM:6/8\nQ:3/8=40\nK:C\n", 4],
    ["a bare number counts quarters", "X:1\nQ:180\nK:C\n", 240 / 180],
  ]) {
    test(`seconds per whole note: ${name}`, () => {
      assert.equal(inspectABC(`${header}CDEF|\n`, true).scale, scale);
    });
  }

  test("written pitches: grace notes first, a tied continuation has none, a rest has none", () => {
    const model = inspectABC(`${HEAD}{g}A c-c z|\n`, true);
    assert.deepEqual(model.tracks[0].notes.map((note) => note.pitches), [[79, 69], [72], [undefined], []]);
    assert.equal(model.unit, 1 / 4);
  });

  test("a text without a K: line, or with no tune, reads as no score; without the library it throws", () => {
    assert.equal(inspectABC("X:1\nCDEF|", true), null);
    assert.equal(inspectABC("", true), null);
    globalThis.ABCJS = undefined;
    try {
      assert.throws(() => inspectABC(`${HEAD}C|`, true), /The staff notation component is not installed/);
    } finally {
      globalThis.ABCJS = notation;
    }
  });
});

describe("writing notes", () => {
  for (const [pitch, text] of [[60, "=C"], [72, "=c"], [84, "=c'"], [48, "=C,"], [36, "=C,,"], [61, "^C"], [59, "=B,"], [66, "^F"], [70, "^A"]]) {
    test(`MIDI ${pitch} is written ${text}`, () => assert.equal(writtenPitch(pitch), text));
  }
  for (const [units, text] of [[1, ""], [2, "2"], [0.5, "/2"], [1.5, "3/2"], [0.25, "/4"], [2.75, "11/4"]]) {
    test(`a length of ${units} units is written "${text}"`, () => assert.equal(lengthText(units), text));
  }
});

describe("editing a score", () => {
  const bar = `${HEAD}F A F c|d e f g|\n`;
  const model = inspectABC(bar, true);
  const [first, , third] = model.notes;
  for (const [name, edit, expected] of [
    // The later F of the bar would sound sharp now: it is written natural.
    ["raising an F keeps a later F of the bar natural", { kind: "pitch", note: first, pitch: 66 }, `${HEAD}^F A =F c|d e f g|\n`],
    ["Delete leaves a rest of the same length", { kind: "delete", note: first }, `${HEAD}z A F c|d e f g|\n`],
    ["a drag by its end lengthens a note in quarter units", { kind: "length", note: first, drag: 0.6 }, `${HEAD}F9/4 A F c|d e f g|\n`],
    ["a short drag back leaves at least a quarter unit", { kind: "length", note: first, drag: -5 }, `${HEAD}F/4 A F c|d e f g|\n`],
    ["a move goes before the first note at the new time", { kind: "move", note: first, drag: 1.2 }, `${HEAD}A F F c|d e f g|\n`],
    ["a double-click adds a note before the first one at that time", { kind: "insert", pitch: 60, time: 0.9 }, `${HEAD}F A =C F c|d e f g|\n`],
  ]) {
    test(name, () => assert.equal(editScore(model, edit), expected));
  }

  test("a new pitch keeps the old length", () => {
    const long = inspectABC(`${HEAD}F2 A2|\n`, true);
    assert.equal(editScore(long, { kind: "pitch", note: long.notes[0], pitch: 64 }), `${HEAD}=E2 A2|\n`);
  });

  test("lowering the same F keeps the later F natural too, and an F with its own accidental is left alone", () => {
    const own = inspectABC(`${HEAD}F A ^F c|\n`, true);
    assert.equal(editScore(own, { kind: "pitch", note: own.notes[0], pitch: 64 }), `${HEAD}=E A ^F c|\n`);
    assert.equal(editScore(model, { kind: "pitch", note: third, pitch: 64 }), `${HEAD}F A =E c|d e f g|\n`);
  });

  test("a chord, a tie or an ornament is changed in the text, not on the roll", () => {
    const chord = inspectABC(`${HEAD}[CE] !trill!F G-G|\n`, true);
    for (const note of [chord.notes[0], chord.notes[2], chord.notes[3]]) {
      assert.throws(() => editScore(chord, { kind: "pitch", note, pitch: 70 }), /Change this chord, tuplet or ornament in the ABC source/);
    }
  });

  test("a move onto itself changes nothing", () => {
    assert.equal(editScore(model, { kind: "move", note: first, drag: 0.1 }), null);
  });
});

describe("the prefix a retake continues", () => {
  const two = `${HEAD}V:1\nCDEF|GABc|cBAG|\nV:2\nC,4|G,4|C,4|\n`;
  const model = inspectABC(two, true);
  for (const [name, position, cut] of [
    ["before the first bar line it ends after the K: line", 1.5, HEAD],
    // The second voice's first bar ends later in the text than the first
    // voice's second bar begins: that cut would not be a bar boundary in
    // every voice, so the walk keeps none until both have a clean one.
    ["a cut that splits a voice is not taken", 2.5, HEAD],
  ]) {
    test(name, () => assert.equal(prefixAt(model, position), cut));
  }

  test("one voice: the cut follows the last bar that ended before the position", () => {
    const one = inspectABC(`${HEAD}CDEF|GABc|cBAG|\n`, true);
    assert.equal(prefixAt(one, 4.2), `${HEAD}CDEF|GABc|`);
    assert.equal(prefixAt(one, 99), `${HEAD}CDEF|GABc|cBAG|`);
  });

  test("voices written bar by bar cut after the bar every voice completed", () => {
    const interleaved = inspectABC(`${HEAD}V:1\nV:2\n[V:1] CDEF|[V:2] C,4|\n[V:1] GABc|[V:2] G,4|\n`, true);
    assert.match(prefixAt(interleaved, 2.5), /\[V:2\] C,4\|$/);
  });
});

test("a song with a longest length plays only to the last bar that ends within it in every voice", () => {
  // Two seconds a bar at 120: the third bar would end at 6 s.
  const model = inspectABC(`${HEAD}V:1\nCDEF|GABc|cBAG|\nV:2\nC,4|G,2G,2|C,4|\n`, true);
  const capped = capModel(model, 5);
  assert.equal(capped.limit, 4);
  assert.ok(capped.notes.length < model.notes.length);
  assert.ok(capped.notes.every((note) => note.time + note.length <= 4 + 1e-9));
  assert.equal(capModel(model, 30), model);
});
