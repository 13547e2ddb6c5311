// The request bar: now and then the page asks its listener for a star on
// the project's page or points to the online service. How often is
// nudge-rules.js's; this module keeps the record, shows the bar and counts
// the songs heard.
import { t } from "../i18n.js";
import { $, setText, store, stored } from "./dom.js";
import { HEARD_SECONDS, answered, asked, heard, mayAsk, nudgeRecord } from "./nudge-rules.js";

// The project's pages the requests link to.
export const LINKS = { star: "https://github.com/tunewick/tunewick", online: "https://tunewick.app" };
const SHOWN_MS = 15000;

let showing = null; // the kind the bar shows
let hideTimer = 0;

function record() {
  try {
    return nudgeRecord(JSON.parse(stored("nudges") ?? "null"));
  } catch {
    return nudgeRecord(null);
  }
}

const keep = (next) => store("nudges", JSON.stringify(next));

function hide() {
  clearTimeout(hideTimer);
  showing = null;
  $("nudge").hidden = true;
}

export function nudge(kind, reason, now = Date.now()) {
  const current = record();
  if (showing || !mayAsk(current, kind, now)) return false;
  keep(asked(current, kind, now));
  showing = kind;
  setText($("nudge-text"), t(`nudge.${kind}.${reason}`));
  const go = $("nudge-go");
  go.href = LINKS[kind];
  setText(go, t(`nudge.${kind}.go`));
  $("nudge").hidden = false;
  clearTimeout(hideTimer);
  hideTimer = setTimeout(hide, SHOWN_MS);
  return true;
}

function answer() {
  if (showing) keep(answered(record(), showing));
  hide();
}

// Listening time per song, for this visit: a report more than a second
// after the one before is a pause or a hidden page and adds only a second.
const listened = new Map();
const counted = new Set();
let lastReport = 0;

export function hearing(id, now = performance.now()) {
  const gap = lastReport ? Math.min(1, Math.max(0, (now - lastReport) / 1000)) : 0;
  lastReport = now;
  if (!id || counted.has(id)) return;
  const seconds = (listened.get(id) ?? 0) + gap;
  listened.set(id, seconds);
  if (seconds < HEARD_SECONDS) return;
  counted.add(id);
  songHeard();
}

export function songHeard() {
  const next = heard(record());
  keep(next.record);
  if (next.star) nudge("star", "song");
}

export function setupNudges() {
  $("nudge-go").addEventListener("click", answer);
  $("nudge-never").addEventListener("click", answer);
  $("nudge-later").addEventListener("click", hide);
}
