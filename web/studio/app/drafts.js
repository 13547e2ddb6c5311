// The Create form's text kept per task across one restart of the service or
// one visit to the desktop's setup page: a record in this tab's session
// storage (an in-memory copy serves a tab whose storage is blocked), read
// back once when that task's model is ready.
import { session } from "./dom.js";
import { state } from "./state.js";

const draftKey = (kind) => `tunewick-restart-draft-${kind}`;
const memory = new Map();
const restored = new Set();

const field = (name) => document.getElementById("form").elements.namedItem(name);

export function storeDraft(kind, caption, lyrics, seed) {
  const record = JSON.stringify({ caption: String(caption ?? ""), lyrics: String(lyrics ?? ""), seed: String(seed ?? "-1") });
  memory.set(kind, record);
  session.set(draftKey(kind), record);
}

// The kept draft of a task, left in place; null when there is none or it is damaged.
export function readDraft(kind) {
  const record = session.get(draftKey(kind)) ?? memory.get(kind);
  if (!record) return null;
  try {
    const draft = JSON.parse(record);
    return draft && typeof draft === "object" ? draft : null;
  } catch {
    return null;
  }
}

// Keeps what the form holds now as the draft of `kind`.
export function keepFormDraft(kind) {
  storeDraft(kind, field("caption").value, field("lyrics").value, field("seed").value);
}

// Takes the kept draft of `kind` into the form, once in a row per task: the
// record is removed as it is read.
export function restoreTaskDraft(kind) {
  if (restored.has(kind)) return;
  restored.add(kind);
  state.draftTask = kind;
  const draft = readDraft(kind);
  session.remove(draftKey(kind));
  memory.delete(kind);
  if (!draft) return;
  field("caption").value = draft.caption ?? "";
  field("lyrics").value = draft.lyrics ?? "";
  field("seed").value = draft.seed ?? "-1";
}

// A later spell of the models not being ready allows one more restore per task.
export const forgetRestoredDrafts = () => restored.clear();
