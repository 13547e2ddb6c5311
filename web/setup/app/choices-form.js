// The configuration form as launch choices: read it, fill it, and build its
// precision pills.

import { byId, element } from "./dom.js";
import { PRECISIONS, SWITCHES } from "./launch-choices.js";
import { state } from "./state.js";

// The form's choices ({staged} alone on Apple silicon).
export function readChoices() {
  const staged = byId("choices").querySelector('input[name="staged"]:checked');
  const choices = {};
  if (!state.mlx) {
    const precision = byId("precisions").querySelector('input[name="precision"]:checked');
    choices.precision = precision ? precision.value : undefined;
  }
  choices.staged = !!staged && staged.value === "true";
  if (!state.mlx) for (const name of SWITCHES) choices[name] = byId(name).checked;
  return choices;
}

export function fillChoices(choices) {
  const precision = byId("precisions").querySelector(`input[name="precision"][value="${CSS.escape(String(choices.precision))}"]`);
  if (precision) precision.checked = true;
  for (const radio of byId("choices").querySelectorAll('input[name="staged"]')) {
    radio.checked = radio.value === String(choices.staged === true);
  }
  for (const name of SWITCHES) byId(name).checked = choices[name] === true;
}

// The pills of the five precisions: the recommended one carries a dot, one
// missing from an existing inspected folder is struck through, and the
// current selection stays.
export function buildPrecisionPills() {
  const row = byId("precisions");
  const chosen = row.querySelector('input[name="precision"]:checked');
  const keep = chosen ? chosen.value : state.onboarding && state.onboarding.recommended && state.onboarding.recommended.precision;
  const seen = state.inspection && state.inspection.exists ? state.inspection.precisions || [] : null;
  const recommended = state.onboarding && state.onboarding.recommended && state.onboarding.recommended.precision;
  row.replaceChildren();
  for (const name of PRECISIONS) {
    const pill = element("label", "pill");
    const input = element("input");
    input.type = "radio";
    input.name = "precision";
    input.value = name;
    input.checked = name === keep;
    const text = element("span", "", name.toUpperCase());
    if (name === recommended) pill.classList.add("recommended");
    if (seen && !seen.includes(name)) pill.classList.add("missing");
    pill.append(input, text);
    row.append(pill);
  }
}
