// What the benchmark dialog makes of options and reports, without a page.
import { test } from "node:test";
import assert from "node:assert/strict";
import { setLanguage } from "../i18n.js";
import * as view from "../profile-data.js";

setLanguage("en");

test("the count field checks the checked boxes first, then the unchecked ones", () => {
  const ten = Array(10).fill(true);
  assert.deepEqual(view.countedChecks(ten, 3), [true, true, true, ...Array(7).fill(false)]);
  const three = [false, true, false, true, false, true, false];
  assert.deepEqual(view.countedChecks(three, 5), [true, true, true, true, false, true, false]);
  for (const [count, checked] of [[Number.NaN, 1], [0, 1], [2.9, 2], [99, 7]]) {
    assert.equal(view.countedChecks(three, count).filter(Boolean).length, checked, `count ${count}`);
  }
});

test("the recipe line counts songs and generations", () => {
  const device = { backend: "pytorch" };
  const two = view.recount(device, { samples: [1, 2, 3], bits: [4, 8], modes: ["stream"], concurrency: [1] });
  assert.equal(two.recipe, "vLLM + PyTorch · INT4/INT8 · Stream · AR ×1 · 3 songs · 6 generations");
  assert.equal(view.recount(device, { samples: [1, 2, 3], bits: [4], modes: ["stream"], concurrency: [1] }).recipe, "vLLM + PyTorch · INT4 · Stream · AR ×1 · 3 songs");
  const none = view.recount(device, { samples: [1], bits: [], modes: ["stream"], concurrency: [1] });
  assert.deepEqual([none.recipe, none.ready], ["Make at least one selection in each group.", false]);
  assert.deepEqual([view.recount(null, { samples: [1], bits: [4], modes: ["stream"], concurrency: [1] }).recipe], [""]);
});

test("labels: widths by device, capacity without a trailing .0, rows", () => {
  assert.equal(view.widthLabel(16, { backend: "cpp" }), "FP16");
  assert.equal(view.widthLabel(16, { backend: "mlx" }), "BF16");
  assert.equal(view.widthLabel(null, {}), "Configuration");
  assert.equal(view.capacity(24576, false), "24 GiB VRAM");
  assert.equal(view.capacity(36 * 1024 + 512, true), "36.5 GiB unified memory");
  assert.equal(view.capacity(undefined, false), "GPU memory capacity unavailable");
  assert.equal(view.rowLabel({ model: "Brevix", backend: "mlx", precision: "INT4", mode: "whole", concurrency: 2, swaps: true }), "Brevix · MLX · INT4 · Whole song · AR ×2 · Swapping");
});

test("status line: a finished run of 754 s, a running one, none", () => {
  assert.equal(view.statusLine({ status: "complete", started_at: 1000, finished_at: 1754.2, completed_samples: 4, total_samples: 4 }), "Local benchmark · 4/4 measured · 12m 34s elapsed");
  assert.equal(view.statusLine({ status: "running", total_samples: 0, progress: { phase: "export", live_samples: [{ id: "03" }] } }), "Local benchmark · Exporting · 03");
  assert.equal(view.statusLine({ status: "complete", profile_mode: "reused", started_at: 0, finished_at: 9 }), "From saved runs");
  assert.equal(view.statusLine(null), "No local benchmarks yet");
});

test("comparison: incompatible alone, signed deltas, nothing to compare", () => {
  assert.deepEqual(view.comparisonLines({ comparison: { compatible: false } }, { delta_realtime_percent: 3 }), ["The comparison uses a different test suite"]);
  assert.deepEqual(view.comparisonLines({ comparison: { compatible: true } }, { delta_realtime_percent: 12.34, delta_device_peak_increase_mib: -5, delta_stage_tok_s: { music: 1.25 } }), ["Batch speed change +12.3%", "Peak GPU memory increase -5.0 MiB", "Music +1.3 tok/s"]);
  assert.deepEqual(view.comparisonLines({ comparison: { compatible: true } }, {}), ["No matching measurements"]);
  assert.deepEqual(view.comparisonLines({}, {}), []);
});

test("the rate scale rounds up to a multiple of its power of ten", () => {
  for (const [values, scale] of [[[37], 40], [[380], 400], [[1200], 2000], [[0.2], 1], [[null, 10], 10]]) assert.equal(view.rateScale(values), scale, String(values));
});

test("addresses: only the latest, the reference or a service id; queries are encoded", () => {
  assert.equal(view.addressReport("#profile"), "");
  assert.equal(view.addressReport("#profile/reference"), "reference");
  assert.equal(view.addressReport("#profile/0123456789abcdef0123456789abcdef"), "0123456789abcdef0123456789abcdef");
  for (const hash of ["#profile/0123456789ABCDEF0123456789abcdef", "#profile/x", "#profiles", "#library"]) assert.equal(view.addressReport(hash), null, hash);
  assert.equal(view.reportQuery({ id: "a&b", compact: true, compare: "c#d" }), "/api/profile?id=a%26b&compact=1&compare=c%23d");
  assert.equal(view.reportQuery({ id: "reference", compare: "x" }), "/api/profile?id=reference");
  assert.equal(view.reportQuery({}), "/api/profile");
});
