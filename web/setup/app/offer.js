// What the download card shows for an offer, a failure and the progress of
// a download. Pure functions; labels come through `t`.

import { amount, scaled } from "./format.js";

export const OFFER_TIMEOUT_MS = 30000;

// A name or a path isolated in its own direction, so that a Latin name in a
// right-to-left sentence keeps its order.
export const isolate = (text) => `\u2068${text}\u2069`;
const MAX_MARKS = 12;

const KINDS = ["private", "forbidden", "unreachable", "space", "unwritable", "other"];

// The room of a "space" failure {folder, needed, free}, or null when the
// desktop could not measure it.
function roomOf(room) {
  if (!room || typeof room !== "object" || typeof room.folder !== "string") return null;
  const needed = Number(room.needed);
  const free = Number(room.free);
  return Number.isFinite(needed) && Number.isFinite(free) ? { folder: room.folder, needed, free } : null;
}

// Any error value as a failure {kind, source, message}; a "space" failure
// also has its `room`, an "unwritable" one the `folder` it names (without
// one it says nothing the page could tell, and counts as "other").
export function asFailure(error) {
  if (error && typeof error === "object" && typeof error.kind === "string") {
    let kind = KINDS.includes(error.kind) ? error.kind : "other";
    if (kind === "unwritable" && typeof error.folder !== "string") kind = "other";
    const failure = { kind, source: error.source ?? null, message: String(error.message ?? "") };
    if (kind === "space") failure.room = roomOf(error.room);
    if (kind === "unwritable") failure.folder = error.folder;
    return failure;
  }
  const message = typeof error === "string" ? error : String((error && error.message) || error);
  return { kind: "other", source: null, message };
}

// The failure to show after an offer failed: a download that ended for room
// keeps its own reason, which says what the download needed; the offer that
// follows it would only restate the room in its own terms.
export function afterOffer(current, offered) {
  return current && current.kind === "space" && current.download ? current : offered;
}

// The failure of an offer that did not answer in time.
export function timeoutFailure(t) {
  return { kind: "unreachable", source: null, message: t("download.unavailable") };
}

function hubName(failure, chosen) {
  return (failure.source || chosen) === "modelscope" ? "ModelScope" : "Hugging Face";
}

// The offer's folders by the names the page knows them by.
function folderNames(offer, names, t) {
  return (offer.folders || []).map((folder) => names(folder)).join(t("separator"));
}

// The card: {hidden, title, size, text, button: {label, enabled, retry, hidden},
// showSource, source, error: {text, detail} or null, token: "reveal",
// "focus" or null, another: whether to offer another folder}.
//   context: {downloading, chosenSource, names(id)}
export function offerView(offer, failure, context, t) {
  const runtimeOnly = !!offer && offer.needs_install && !offer.remaining_bytes && !offer.unknown_size;
  const view = {
    hidden: false,
    title: t(runtimeOnly ? "download.runtime" : "download.title"),
    size: "", text: "", showSource: true, source: null, error: null, token: null, another: false,
    button: { label: t("download.begin"), enabled: false, retry: false, hidden: false },
  };
  if (offer && !offer.remaining_bytes && !offer.needs_install && !failure && !context.downloading) {
    view.hidden = true;
    return view;
  }
  if (failure && failure.kind === "space") {
    view.error = spaceError(failure, t);
    view.another = true;
  } else if (failure && failure.kind === "unwritable") {
    view.error = { text: t("download.error.unwritable", { folder: isolate(failure.folder) }), detail: failure.message };
    view.another = true;
  } else if (failure) {
    const hub = hubName(failure, context.chosenSource);
    view.error = { text: t(`download.error.${failure.kind}`, { hub }), detail: failure.message };
    if (failure.kind === "private") view.token = "focus";
    if (failure.kind === "forbidden") view.token = "reveal";
  }
  if (failure && !offer && failure.kind === "unwritable") {
    // Neither asking again nor downloading can write into that folder: only
    // another folder helps, so that is all the card offers.
    view.button = { label: t("download.begin"), enabled: false, retry: false, hidden: true };
  } else if (failure && !offer) {
    // Downloading again cannot help a folder without room: the button asks
    // again once room was made, beside the choice of another folder.
    const label = failure.kind === "space" ? "download.recheck" : "retry";
    view.button = { label: t(label), enabled: true, retry: true, hidden: false };
  } else {
    const label = runtimeOnly ? "download.runtime" : offer && offer.needs_install ? "download.install" : "download.begin";
    const enabled = !!offer && (offer.remaining_bytes > 0 || !!offer.needs_install);
    view.button = { label: t(label), enabled, retry: false, hidden: false };
  }
  if (!offer) {
    view.text = t(failure ? "download.unavailable" : "download.asking");
    // Another hub cannot write into that folder either.
    if (failure && failure.kind === "unwritable") view.showSource = false;
    return view;
  }
  view.source = offer.source;
  view.showSource = !context.addonsOnly;
  if (!offer.unknown_size && offer.remaining_bytes > 0) view.size = amount(offer.remaining_bytes);
  const folders = folderNames(offer, context.names, t);
  if ((offer.folders || []).includes("audio.cpp")) {
    view.text = `${t("download.selection")} · ${folders}`;
  } else if (offer.unknown_size || offer.remaining_bytes === offer.bytes) {
    view.text = t("download.offer", { folders, path: offer.path });
  } else if (offer.remaining_bytes > 0) {
    view.text = t("download.partly", { folders, remaining: amount(offer.remaining_bytes), path: offer.path });
  } else {
    view.text = t("download.complete", { path: offer.path });
  }
  return view;
}

// A folder without room, in the page's words; the desktop's English
// sentence stays as the detail only when the room could not be measured.
function spaceError(failure, t) {
  const room = failure.room;
  if (!room) return { text: t("download.error.space.unmeasured"), detail: failure.message };
  return { text: t("download.error.space", { folder: isolate(room.folder), needed: scaled(room.needed), free: scaled(room.free) }), detail: "" };
}

// The marks of the transfer rate: at most twelve (time, bytes done) pairs.
export class RateMarks {
  constructor() {
    this.marks = [];
  }
  clear() {
    this.marks = [];
  }
  // Adds a mark; a download that started again (bytes done fell) starts the
  // average again. Returns bytes per second since the oldest mark.
  add(time, bytes) {
    const last = this.marks[this.marks.length - 1];
    if (last && bytes < last.bytes) this.marks = [];
    this.marks.push({ time, bytes });
    while (this.marks.length > MAX_MARKS) this.marks.shift();
    const first = this.marks[0];
    const seconds = (time - first.time) / 1000;
    return seconds > 0 ? (bytes - first.bytes) / seconds : 0;
  }
}

// The progress line of a download status's `progress`, marking the rate.
export function progressText(progress, marks, now, t) {
  const p = progress || {};
  const total = Number(p.bytes) || 0;
  if (!total) return t("download.connecting");
  const done = Number(p.bytes_done) || 0;
  const rate = marks.add(now, done);
  const percent = ((done / total) * 100).toFixed(1);
  if (p.retries > 0) return t("download.retrying", { percent, retries: p.retries });
  if (p.checking) return t("download.checking", { percent, file: p.file });
  return t("download.progress", {
    percent, done: amount(done), total: amount(total), rate: `${(rate / 2 ** 20).toFixed(1)} MiB/s`, file: p.file,
  });
}

// The phase of the current file: "audio.cpp" for the engine, null for the
// model files (which the page names in its language).
export function phase(file) {
  return String(file || "").startsWith("audio.cpp · ") ? "audio.cpp" : null;
}
