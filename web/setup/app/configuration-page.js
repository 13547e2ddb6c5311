// The configuration page: the plan the models run with, the form that
// changes it, and the way back to the recommendation.

import { buildPrecisionPills, fillChoices, readChoices } from "./choices-form.js";
import { byId, fillFacts, fillNotes } from "./dom.js";
import { choicesOf, overlaid, sameChoices } from "./launch-choices.js";
import { planView } from "./plan.js";
import { emit, mlxBits, state } from "./state.js";
import { t } from "./texts.js";

// At the wizard's opening: the fieldsets of this form, the pills and the
// choices (the recommendation, overlaid with a saved manual launch).
export function setupChoices() {
  const snapshot = state.onboarding;
  byId("choice-precision").hidden = state.mlx;
  byId("choice-memory").hidden = state.mlx;
  buildPrecisionPills();
  const recommended = snapshot.recommended;
  if (!recommended) {
    byId("choices").hidden = true;
    return;
  }
  const saved = snapshot.settings.launch;
  const manual = saved && typeof saved === "object" && saved.mode === "manual";
  const choices = manual ? overlaid(recommended, saved, state.mlx) : choicesOf(recommended, state.mlx);
  fillChoices(choices);
  byId("choices").hidden = sameChoices(readChoices(), choicesOf(recommended, state.mlx));
}

export function showPlan() {
  const snapshot = state.onboarding;
  if (!snapshot) return;
  const form = readChoices();
  const view = planView(snapshot.recommended, form, state.mlx, mlxBits(), t);
  byId("plan-origin").textContent = view.origin;
  byId("plan-origin").classList.toggle("accent", view.accent);
  byId("plan-title").textContent = view.title;
  byId("plan-text").textContent = view.text;
  fillFacts(byId("plan-facts"), view.facts);
  fillNotes(byId("notes"), view.notes.map((text) => ({ text, warn: false })));
  byId("adjust").hidden = !view.showAdjust || !byId("choices").hidden;
  byId("reset").hidden = !view.showReset;
  showHints(form);
}

// The sentences under the generation radios and the precision pills.
function showHints(form) {
  byId("generation-note").textContent = t(form.staged ? "generation.staged" : "generation.streamed");
  const note = byId("precision-note");
  note.replaceChildren();
  if (state.mlx || !form.precision) return;
  note.append(t(`precision.${form.precision}`));
  const seen = state.inspection;
  if (seen && seen.exists && !(seen.precisions || []).includes(form.precision)) {
    const mark = document.createElement("span");
    mark.className = "warn";
    mark.textContent = t("mark.missing");
    note.append(mark);
  }
}

function changed() {
  state.touched = true;
  showPlan();
  emit("choices");
}

export function wireConfiguration() {
  byId("adjust").addEventListener("click", () => {
    byId("choices").hidden = false;
    byId("adjust").hidden = true;
  });
  byId("reset").addEventListener("click", () => {
    fillChoices(choicesOf(state.onboarding.recommended, state.mlx));
    changed();
  });
  byId("choices").addEventListener("change", changed);
}
