// Which of the page's actions are open now: the model checks, and the buttons
// that follow the shown song's state, the model's readiness and the audio
// held. Drawn from the state alone whenever it announces a change.
import { $, labelGlyph, setFlag } from "./dom.js";
import { setIcon } from "./icons.js";
import { isPlanPreview } from "./inputs.js";
import { listen, state, BUSY } from "./state.js";
import { isWholeSong, runningModel } from "./models.js";

export const wholeSongModel = () => isWholeSong(runningModel(state.lastInfo));
export const modelPlans = () => !wholeSongModel();
export const referenceSet = () => state.reference != null;
// A reference that follows a score cannot be covered before its score is there.
const referenceAwaited = () => Boolean(state.reference && !state.reference.direct && state.reference.abc == null);

// Generate, Preview and the form export follow the shown song's state.
function showRequestControls() {
  const blocked = BUSY.has(state.currentState) || !state.modelReady;
  setFlag($("generate"), "disabled", blocked || referenceAwaited());
  setFlag($("plan-preview"), "disabled", blocked || referenceSet() || !modelPlans() || $("plan-fields").disabled);
  setFlag($("export-form"), "disabled", referenceSet() || wholeSongModel());
  setFlag($("retake"), "disabled", !state.modelReady || !modelPlans() || !state.active || state.player.frontier <= 0);
}

function showSongControls() {
  const next = state.currentState;
  const pause = $("pause");
  const paused = next === "paused";
  setFlag(pause, "disabled", !(state.modelReady && (next === "running" || paused)));
  setIcon(pause, paused ? "play" : "pause");
  labelGlyph(pause, paused ? "compose.resume" : "compose.pause");
  setFlag($("stop"), "disabled", !(next === "queued" || next === "running" || next === "paused"));
}

// A plan preview's inputs are the song's only once its plan is there.
function showInputsControls() {
  const version = state.active;
  const preview = version && isPlanPreview(version.options) && !version.plan;
  setFlag($("reuse-inputs"), "disabled", !version || preview);
  setFlag($("export-inputs"), "disabled", !version || preview);
}

export function setupControls() {
  listen("status", () => {
    showRequestControls();
    showSongControls();
  });
  listen("audio", showRequestControls);
  listen("reference", showRequestControls);
  listen("shown", showInputsControls);
  listen("plan", showInputsControls);
}
