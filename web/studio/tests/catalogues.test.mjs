// The example catalogues the page serves: the command line's examples and
// the Orvane collections, both from data/, the latter as its generator
// writes it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { pageRows } from "../build.mjs";
import { orvExamples } from "../../../scripts/orv-examples.mjs";

const data = async (name) => JSON.parse(await readFile(new URL(`../../../data/${name}`, import.meta.url), "utf8"));
const counts = (rows, key) => rows.reduce((map, row) => (row[key] ? map.set(row[key], (map.get(row[key]) ?? 0) + 1) : map), new Map());

test("the page serves its example catalogues from the files the command line is built from", async () => {
  const rows = await pageRows();
  const from = Object.fromEntries(rows.map((row) => [row.path, row.from]));
  assert.equal(from["/examples.json"], "../../data/examples.json");
  assert.equal(from["/orv-examples.json"], "../../data/orv-examples.json");
  assert.equal(from["/orv-examples.LICENSE"], "../../data/orv-examples.LICENSE");
  const examples = await data("examples.json");
  assert.equal(examples.length, 200);
  assert.deepEqual(examples.map((row) => row.id), Array.from({ length: 200 }, (_, i) => String(i + 1).padStart(3, "0")));
});

test("the Orvane collections: 37 rows of 1.0, then 200 full and 200 short rows of 1.5, as generated", async () => {
  const rows = await data("orv-examples.json");
  assert.deepEqual(rows, orvExamples(), "data/orv-examples.json is what scripts/orv-examples.mjs writes");
  assert.equal(rows.length, 437);
  assert.deepEqual([...counts(rows, "collection")], [["Orvane 1.0", 37], ["Orvane 1.5", 400]]);
  const kinds = [/^orv10-output_\d{14}_0_input_params$/, /^orv15-text2music-example_\d{2,3}$/, /^orv15-simple_mode-example_\d{2,3}$/];
  const sections = [rows.slice(0, 37), rows.slice(37, 237), rows.slice(237)];
  sections.forEach((section, i) => assert.ok(section.every((row) => kinds[i].test(row.id)), String(kinds[i])));
  assert.equal(new Set(rows.map((row) => row.id)).size, 437);
  assert.ok(sections[0].concat(sections[1]).every((row) => row.lyrics !== ""));
  assert.ok(sections[2].every((row) => row.lyrics === "" && !row.caption.includes("\n")));
  assert.equal(rows.filter((row) => row.family).length, 313);
  assert.equal(counts(rows, "family").size, 15);
  const languages = counts(rows, "language");
  assert.equal(languages.size, 14);
  assert.deepEqual(["en", "zh", "ja", "ko", "instrumental", "fr", "de"].map((code) => languages.get(code)), [122, 108, 59, 45, 32, 30, 26]);
});
