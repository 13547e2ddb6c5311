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
  assert.equal(t("status.complete"), "Done");
  assert.equal(t("no.such.key"), "no.such.key");
  assert.equal(t("error.reconnect", {}), ", reconnecting");
  assert.equal(t("error.request", { status: 502 }), "Request failed (502)");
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
