// The model step's status rows and notes, and the Start button with its
// hint.

import { byId, element, fillNotes } from "./dom.js";
import { readChoices } from "./choices-form.js";
import { displayName, readPicks } from "./picks.js";
import { modelsStatus } from "./readiness.js";
import { state } from "./state.js";
import { t } from "./texts.js";

export function showModels() {
  const snapshot = state.onboarding;
  if (!snapshot) return;
  const view = modelsStatus(state.inspection, readPicks(), {
    cards: snapshot.audio_models || {},
    savedEngine: snapshot.saved_engine,
    pin: snapshot.audio_pin,
    names: displayName,
    mlx: state.mlx,
    recommended: snapshot.recommended,
    precision: readChoices().precision,
    folder: byId("models").value.trim(),
    unwritable: !!state.failure && state.failure.kind === "unwritable",
  }, t);
  const list = byId("models-status");
  list.replaceChildren(...view.rows.map((row) => {
    const item = element("div", "fact");
    item.append(element("dt", "", row.name), element("dd", row.warn ? "warn" : "", row.text));
    return item;
  }));
  fillNotes(byId("models-notes"), view.notes);
  state.ready = view.ready;
  byId("begin-hint").textContent = view.hint;
  refreshBegin();
}

export function refreshBegin() {
  byId("begin").disabled = state.downloading || !state.ready;
}

// Typing in the folder field: nothing is known until the next inspection.
export function clearModels() {
  byId("models-status").replaceChildren();
  fillNotes(byId("models-notes"), []);
  state.ready = false;
  refreshBegin();
}
