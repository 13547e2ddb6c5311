// The page's plain scripts (label tables, native messages, language names)
// loaded into a context of their own, as the page loads them, for tests
// that need them without a browser.
import { readFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import vm from "node:vm";
import { label } from "../app/labels.js";

const SETUP = path.join(path.dirname(fileURLToPath(import.meta.url)), "..");

export async function pageScripts() {
  const context = vm.createContext({});
  for (const file of ["../studio/locale.js", "translations.js", "strings.js", "messages.js"]) {
    vm.runInContext(await readFile(path.join(SETUP, file), "utf8"), context, { filename: file });
  }
  const run = (name) => vm.runInContext(name, context);
  const tables = { ...run("STRINGS"), ...run("launcherTranslations") };
  const nativeText = run("nativeText");
  return {
    tables,
    messages: run("NATIVE_MESSAGES"),
    languageNames: run("LANGUAGE_NAMES"),
    t: (language) => (key, values) => label(tables, language, key, values),
    nativeText: (message, language) => nativeText(message, (key, values) => label(tables, language, key, values)),
  };
}
