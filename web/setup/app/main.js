// The setup page's controller: start-up, the wizard's opening, and the
// wiring between the views (which only listen to the shared state).

import { available, call } from "./bridge.js";
import { relabelCatalogue, wireCatalogue } from "./catalogue-view.js";
import { showHardware } from "./computer-page.js";
import { setupChoices, showPlan, wireConfiguration } from "./configuration-page.js";
import { byId } from "./dom.js";
import { askOffer, dropOffer, resumeDownload, selectionChanged, showOffer, wireDownload } from "./download-card.js";
import { begin, drawLaunch, showError, wireLaunch } from "./launch-page.js";
import { fillLanguageMenu, wireLanguageMenu } from "./language-menu.js";
import { fillFolder, inspect, refreshStartup, setupSelection, wireModels } from "./models-page.js";
import { buildPrecisionPills, readChoices } from "./choices-form.js";
import { launchObject } from "./launch-choices.js";
import { readPicks, startupChoice } from "./picks.js";
import { playable } from "./readiness.js";
import { clearModels, showModels } from "./status-view.js";
import { on, state } from "./state.js";
import { go, wireSteps } from "./steps.js";
import { applyLanguage, language, languages, onLanguage, setLanguage } from "./texts.js";

// Opens the wizard on a fresh snapshot.
async function openWizard() {
  state.touched = false;
  state.onboarding = await call("onboarding_state");
  state.reached = 0;
  state.inspection = null;
  state.offer = null;
  state.failure = null;
  const recommended = state.onboarding.recommended;
  state.mlx = !!recommended && recommended.runtime === "mlx";
  fillFolder();
  setupSelection();
  setupChoices();
  showHardware();
  showPlan();
  go(state.forModels ? "models" : "computer");
  await inspect();
  await resumeDownload();
}

function wizard() {
  openWizard().catch(showError);
}

// The launch object and the choices Start sends.
function startArguments() {
  const snapshot = state.onboarding;
  const picks = readPicks();
  const starters = playable(picks, snapshot.audio_models);
  const wanted = startupChoice();
  const model = wanted && starters.includes(wanted) ? wanted : starters[0];
  const card = !!(snapshot.audio_models && snapshot.audio_models[model]);
  const orv = picks.orv ? { orv_lm: picks.orv[0], orv_dit: picks.orv[1], orv_vae: picks.orv[2] } : null;
  const folder = byId("models").value.trim();
  return {
    models: folder ? folder : null,
    sheetsage2: picks.sheetsage2,
    launch: launchObject({
      saved: snapshot.settings.launch, recommended: snapshot.recommended, form: readChoices(), mlx: state.mlx,
      forModels: state.forModels, touched: state.touched, model, card, orv,
      savedEngine: snapshot.saved_engine, pin: snapshot.audio_pin,
    }),
  };
}

function wire() {
  wireSteps();
  wireConfiguration();
  wireModels();
  wireCatalogue();
  wireDownload();
  wireLaunch();
  wireLanguageMenu();
  on("choices", () => inspect());
  on("inspection", () => {
    buildPrecisionPills();
    if (state.onboarding.recommended) showPlan();
    showModels();
    askOffer();
  });
  on("selection", () => {
    showModels();
    selectionChanged();
  });
  on("folder", () => {
    dropOffer();
    clearModels();
  });
  // The folder line follows the folder a download fills.
  on("downloading", showModels);
  on("downloaded", () => inspect());
  // The notes under the folder say nothing the card's failure contradicts.
  on("failure", showModels);
  on("change-setup", wizard);
  byId("begin").addEventListener("click", () => begin("apply_setup", startArguments()));
  onLanguage(() => {
    fillLanguageMenu();
    if (state.onboarding) {
      relabelCatalogue();
      refreshStartup();
      showHardware();
      showPlan();
      showModels();
      if (!state.downloading) showOffer();
    }
    drawLaunch();
  });
}

async function start() {
  applyLanguage();
  if (!available()) {
    showError("This page works only inside the Tunewick desktop program.");
    return;
  }
  const fragment = location.hash;
  state.forModels = fragment === "#models";
  state.query = new URLSearchParams(location.search);
  let snapshot;
  try {
    snapshot = await call("onboarding_state");
  } catch (error) {
    showError(error);
    return;
  }
  const saved = snapshot.settings && snapshot.settings.language;
  if (typeof saved === "string" && languages().includes(saved) && saved !== language()) setLanguage(saved);
  if (fragment === "#setup" || fragment === "#models" || (!snapshot.running && !snapshot.settings.onboarded)) {
    wizard();
  } else {
    begin("begin_setup");
  }
}

wire();
start();
