// The page's language: the label tables of strings.js and translations.js,
// the label lookup, the language choice and its storage, and the desktop's
// messages in the page's language (messages.js). Listeners hear of every
// change of language.

import { label } from "./labels.js";

const STORAGE_KEY = "language";
const SENT_KEY = "language-sent";

// The ten tables in one, the eight translated ones merged in once.
const tables = globalThis.STRINGS;
Object.assign(tables, globalThis.launcherTranslations || {});

// Local storage may be missing or refuse; that counts as no value.
export const storage = {
  get(key) {
    try {
      return globalThis.localStorage.getItem(key);
    } catch {
      return null;
    }
  },
  set(key, value) {
    try {
      globalThis.localStorage.setItem(key, value);
    } catch {
      // Not kept: the page then follows the system and the desktop's setting.
    }
  },
};

// The interface languages, in the order of their names' table.
export function languages() {
  return Object.keys(globalThis.LANGUAGE_NAMES).filter((code) => tables[code]);
}

let current = globalThis.preferredLanguage(languages(), STORAGE_KEY);
const listeners = [];

export const language = () => current;
export const t = (key, values) => label(tables, current, key, values);
export const localize = (message) => globalThis.nativeText(message, t);

// The stored choice of this page when it names a language of the tables.
function chosenLanguage() {
  const stored = storage.get(STORAGE_KEY);
  return stored && tables[stored] ? stored : null;
}

export function onLanguage(listener) {
  listeners.push(listener);
}

// Makes `code` current, stores it and redraws every text.
export function setLanguage(code) {
  current = code;
  storage.set(STORAGE_KEY, code);
  applyLanguage();
}

// The language for the studio page: the one picked here when it was not
// handed over yet, else null (the studio keeps its own choice).
export function languageToHandOver() {
  const chosen = chosenLanguage();
  return chosen && chosen !== storage.get(SENT_KEY) ? chosen : null;
}

export function handedOver(code) {
  if (code) storage.set(SENT_KEY, code);
}

// Every text of the document in the current language, then the listeners'.
export function applyLanguage() {
  const root = document.documentElement;
  root.lang = current === "zh" ? "zh-CN" : current;
  root.dir = current === "ar" ? "rtl" : "ltr";
  for (const node of document.querySelectorAll("[data-text]")) node.textContent = t(node.dataset.text);
  for (const node of document.querySelectorAll("[data-placeholder]")) node.placeholder = t(node.dataset.placeholder);
  for (const node of document.querySelectorAll("[data-title]")) node.title = t(node.dataset.title);
  for (const listener of listeners) listener(current);
}
