// The licence links of the models and the audio engine: labels, anchors and
// addresses that come from the page alone, whatever a recipe carries.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

// licenses.js is a plain script for two pages: it only needs elements to set
// fields on and a window to hang its builders from.
const context = { document: { createElement: (tag) => ({ tag }) } };
context.window = context;
vm.runInNewContext(readFileSync(new URL("../licenses.js", import.meta.url), "utf8"), context);
const { running, audio } = context.modelLicenses;
const shown = (links) => Array.from(links, (link) => [link.textContent, link.href]);

test("every link opens in a new tab without a referrer", () => {
  for (const link of [...running({}, "Brevix"), ...audio([{ family: "kokoro_tts" }])]) {
    assert.equal(link.target, "_blank");
    assert.equal(link.rel, "noopener noreferrer");
  }
});

test("the running model: named by its label, YuE2 with its VAE, a community VAE of its own", () => {
  const [brevix] = shown(running({}, "Brevix"));
  assert.equal(brevix[0], "Brevix");
  assert.match(brevix[1], /LICENSE$/);
  assert.deepEqual(shown(running({ model: "yue2" }, "YuE2")).map(([label]) => label), ["YuE2", "VAE"]);
  assert.deepEqual(shown(running({ model: "orvane-1.5", orv_vae: "velkvae" }, "Orvane 1.5 XL · SFT")).map(([label]) => label), ["Orvane 1.5 XL · SFT", "VelkVAE"]);
  const [unknown] = shown(running({ model: "newfamily" }, "New"));
  assert.equal(unknown[0], "New");
});

test("audio.cpp: the engine first, one link per family, anchors only for plain family names, eSpeak NG for kokoro", () => {
  const links = shown(audio([{ family: "kokoro_tts", title: "Kokoro 82M · Q8_0" }, { family: "kokoro_tts" }, { family: "Odd Family", url: "https://elsewhere.invalid/x" }, { title: "No family" }]));
  assert.deepEqual(links.map(([label]) => label), ["audio.cpp · Apache-2.0", "Kokoro 82M · Q8_0", "eSpeak NG", "Odd Family"]);
  assert.match(links[1][1], /#kokoro_tts$/);
  assert.doesNotMatch(links[3][1], /#|elsewhere/);
  assert.deepEqual(shown(running({ model: "audiocpp", family: "supertonic_tts" }, "Supertonic 3")).map(([label]) => label), ["audio.cpp · Apache-2.0", "Supertonic 3"]);
});
