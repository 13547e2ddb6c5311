// Small page helpers: element lookup, writes that touch the page only when a
// value changes, browser storage that keeps working when it is blocked, and
// the notice line.
import { t, serverText } from "../i18n.js";

export const $ = (id) => document.getElementById(id);

// Frequent playback reports leave unchanged controls alone.
export function setText(element, text) {
  if (element && element.textContent !== text) element.textContent = text;
}

export function setFlag(element, name, value) {
  if (element && element[name] !== value) element[name] = value;
}

function reader(kind) {
  return {
    get(key) {
      try {
        return globalThis[kind].getItem(key);
      } catch {
        return null;
      }
    },
    set(key, value) {
      try {
        globalThis[kind].setItem(key, value);
      } catch {
        // Private windows and blocked storage: the choice lasts as long as the page.
      }
    },
    remove(key) {
      try {
        globalThis[kind].removeItem(key);
      } catch {
        // Nothing stored, nothing to remove.
      }
    },
  };
}

const local = reader("localStorage");
export const session = reader("sessionStorage");

export const stored = (key) => local.get(key) ?? undefined;
export const store = (key, value) => local.set(key, String(value));

// A short confirmation on a button, then its own label again.
export function blink(button, key) {
  setText(button, t(key));
  clearTimeout(button.blinkTimer);
  button.blinkTimer = setTimeout(() => setText(button, t(button.dataset.i18n)), 1500);
}

// An icon button's name, as its tooltip and accessible name; the key stays
// on the button, so that a later language change names it again.
export function labelGlyph(button, key) {
  button.dataset.i18nAttr = `title:${key};aria-label:${key}`;
  const name = t(key);
  if (button.title !== name) button.title = name;
  button.setAttribute("aria-label", name);
}

// The notice line holds one message at a time, translated when known. It
// answers what the user just did, so it is brought into view: on a page
// that scrolls it may lie far from the control that failed (its scroll
// margin keeps it clear of the top bar and the play bar). A notice that
// answers nothing the user is doing now passes `reveal` false.
export function error(message, { reveal = true } = {}) {
  const notice = $("notice");
  setText(notice, message ? serverText(message) : "");
  if (message && reveal && notice.isConnected) notice.scrollIntoView({ block: "nearest" });
}

// A dialog's note line: a hint in the dimmed colour, a refusal or failure
// in the alarm colour, as the notice line shows every one.
export function note(node, text, refused = false) {
  setText(node, text);
  node.classList.toggle("refused", refused);
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text != null) node.textContent = text;
  return node;
}

// A figure and its unit ("10.2 s", "2.00 GiB") read left to right in a page
// of either direction, as one word.
export function figure(text) {
  const node = element("bdi", null, text);
  node.dir = "ltr";
  return node;
}
