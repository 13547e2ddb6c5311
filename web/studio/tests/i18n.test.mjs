// Text lookup and the translation of service messages.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

// locale.js is a plain script: it declares its names globally.
vm.runInThisContext(readFileSync(new URL("../locale.js", import.meta.url), "utf8"));
const i18n = await import("../i18n.js");
const { t, serverText, setLanguage, TEXT } = i18n;

test("lookup falls back to English, then to the key; a missing part is empty", () => {
  setLanguage("ja");
  // Every table is complete, so one key is taken out of Japanese for the fall-back.
  const kept = TEXT.ja["status.complete"];
  delete TEXT.ja["status.complete"];
  try {
    assert.equal(t("status.complete"), "Done");
  } finally {
    TEXT.ja["status.complete"] = kept;
  }
  assert.equal(t("status.complete"), "完了");
  assert.equal(t("no.such.key"), "no.such.key");
  assert.equal(t("error.reconnect", {}), "、再接続中");
  assert.equal(t("error.request", { status: 502 }), "リクエストに失敗しました（502）");
  setLanguage("xx");
  assert.equal(i18n.language, "ja");
  setLanguage("en");
});

test("Chinese has every English key of the page", () => {
  const missing = Object.keys(TEXT.en).filter((key) => !(key in TEXT.zh) && !key.includes(".error."));
  assert.deepEqual(missing, []);
});

test("service messages: exact, templates with translated parts, unknown ones as they came", () => {
  setLanguage("en");
  assert.equal(serverText("Missing SheetSage2 did not start"), "Missing SheetSage2 did not start");
  assert.equal(serverText("The audio samples are not continuous"), "The audio samples are not continuous");
  setLanguage("zh");
  assert.equal(serverText("Models are not ready"), "模型尚未就绪");
  assert.equal(serverText("Missing SheetSage2 did not start"), "缺少 SheetSage2 未能启动");
  assert.equal(serverText("OOM in group 2 (dit)"), "第 2 组内存不足（dit）");
  assert.equal(serverText("Missing a\nb"), "缺少 a\nb");
  assert.equal(serverText("Something new"), "Something new");
  assert.equal(serverText("The audio samples are not continuous"), "音频样本不连续");
  setLanguage("en");
});

test("the preferred language matches base languages", () => {
  const { preferredLanguage, LANGUAGE_NAMES } = globalThis;
  const codes = Object.keys(LANGUAGE_NAMES);
  const prefer = (languages) => {
    const saved = globalThis.navigator;
    Object.defineProperty(globalThis, "navigator", { value: { languages, language: languages[0] }, configurable: true });
    try {
      return preferredLanguage(codes, "language");
    } finally {
      Object.defineProperty(globalThis, "navigator", { value: saved, configurable: true });
    }
  };
  assert.equal(prefer(["es-MX"]), "es");
  assert.equal(prefer(["de-DE"]), "en");
  assert.equal(prefer(["pt-PT", "en"]), "pt-BR");
  assert.equal(prefer(["zh-TW"]), "zh");
});

const parts = (text) => [...new Set(String(text).match(/\{\w+\}/g) ?? [])].sort();

test("every language has exactly the English keys, with the same named parts per text", () => {
  const english = Object.keys(TEXT.en).sort();
  assert.deepEqual(Object.keys(TEXT), ["en", "zh", "ja", "ko", "es", "fr", "pt-BR", "ru", "ar", "hi"]);
  for (const [code, table] of Object.entries(TEXT)) {
    assert.deepEqual(Object.keys(table).sort(), english, `${code} key set`);
    for (const key of english) assert.deepEqual(parts(table[key]), parts(TEXT.en[key]), `${code} ${key}`);
    for (const key of english) assert.ok(table[key].trim() !== "" || key === "list.separator", `${code} ${key} is empty`);
  }
});

test("every service-message table translates the same messages, keeping their named parts", () => {
  const { SERVER_TEXT } = i18n;
  const messages = Object.keys(SERVER_TEXT.zh);
  assert.equal(messages.length, 61);
  for (const [code, table] of Object.entries(SERVER_TEXT)) {
    assert.deepEqual(Object.keys(table), messages, code);
    for (const message of messages) assert.deepEqual(parts(table[message]), parts(message), `${code}: ${message}`);
  }
  assert.equal(SERVER_TEXT.en, undefined);
});

// An object literal keeps the last of two equal keys without a word, so a
// merge that brings a key in twice would silently drop one text.
test("no label table names a key twice", () => {
  for (const file of ["../i18n.js", "../translations.js"]) {
    const lines = readFileSync(new URL(file, import.meta.url), "utf8").split("\n");
    let table = null;
    let seen = new Set();
    for (const line of lines) {
      const start = /^(?:const (\w+) = \{|  "([\w-]+)": \{)$/.exec(line);
      if (start) {
        table = start[1] ?? start[2];
        seen = new Set();
        continue;
      }
      const entry = /^ {2,4}"((?:[^"\\]|\\.)+)": /.exec(line);
      if (!table || !entry) continue;
      assert.ok(!seen.has(entry[1]), `${file} ${table}: ${entry[1]} twice`);
      seen.add(entry[1]);
    }
  }
});

test("in Arabic, a service message and a page message come out translated", () => {
  setLanguage("ar");
  assert.equal(serverText("Models are not ready"), "النماذج غير جاهزة");
  assert.equal(serverText("OOM in group 3 (lm)"), "نفدت الذاكرة في المجموعة 3 (lm)");
  assert.equal(serverText("The audio samples are not continuous"), t("player.error.gap"));
  assert.notEqual(t("player.error.gap"), "The audio samples are not continuous");
  setLanguage("en");
});
