// The generation model beside the Create heading: its button, the details
// and licence links of the running model, the switcher of installed models
// for a task, and the switch dialog. A switch is a settings write: the
// service restarts at the chosen model and the page reloads once it answers.
import { serverText, t } from "../i18n.js";
import { $, element, error, note, setFlag, setText } from "./dom.js";
import { keepFormDraft } from "./drafts.js";
import {
  audioKind,
  backendName,
  choiceTask,
  currentChoice,
  generationModel,
  installedChoices,
  isCurrentChoice,
  modelImage,
  recipeLabel,
  runningModel,
  switchLabel,
} from "./models.js";
import { withoutAdapter } from "./launch-choices.js";
import { reloadAfterRestart } from "./restart.js";
import { api } from "./service.js";
import { DESKTOP_CLIENT, listen, state } from "./state.js";

let modelScan = 0;
let drawnLicences = null;

// The running model's button, details line and licence links.
export function showRunningModel(info) {
  const model = generationModel(info);
  const button = $("generation-model");
  if (!model) {
    setFlag(button, "hidden", true);
    if (state.previewTask === null) closeSwitcher();
    return;
  }
  setFlag(button, "hidden", false);
  setText(button, model.label);
  const key = [runningModel(info), info?.family, info?.orv_vae, model.label].join("/");
  if (key !== drawnLicences && globalThis.modelLicenses) {
    drawnLicences = key;
    $("model-license-links").replaceChildren(...globalThis.modelLicenses.running(info, model.label));
  }
  const backends = [...new Set([info?.lm_backend, info?.audio_backend].filter(Boolean))].map(backendName).join(" / ");
  const precision = info?.lm_precision ?? info?.brevix_precision;
  setText($("model-details"), [...new Set([model.path, backends, precision].filter(Boolean))].join(" · "));
}

function closeSwitcher() {
  modelScan += 1;
  setFlag($("model-switcher"), "hidden", true);
  $("generation-model").setAttribute("aria-expanded", "false");
}

function status(text) {
  setText($("switch-status"), text);
}

function addButton(requested) {
  const add = $("add-task-model");
  setFlag(add, "hidden", !DESKTOP_CLIENT);
  add.onclick = () => {
    keepFormDraft(running());
    location.href = `/__desktop/setup?task=${encodeURIComponent(requested)}`;
  };
}

const running = () => audioKind(state.lastInfo);

function choiceRow(choice, current, launch) {
  const row = element("button", "model-row");
  row.type = "button";
  row.dir = "ltr";
  const image = element("img");
  image.src = modelImage(choice.model === "audiocpp" ? "audiocpp" : choice.model);
  image.alt = "";
  const label = choice.model === "audiocpp" ? recipeLabel(choice.audiocpp) : switchLabel(choice);
  row.append(image, element("span", null, label));
  if (isCurrentChoice(choice, current)) {
    row.disabled = true;
    row.classList.add("current");
    row.setAttribute("aria-current", "true");
  } else {
    row.addEventListener("click", () => confirmSwitch(choice, launch));
  }
  return row;
}

function listChoices(choices, launch) {
  const list = $("installed-models");
  const current = currentChoice(launch);
  let source = null;
  for (const choice of choices) {
    const from = choice.model === "audiocpp" ? "audio.cpp" : "Tunewick";
    if (from !== source) {
      source = from;
      list.append(element("h4", "model-source", from));
    }
    list.append(choiceRow(choice, current, launch));
  }
}

function scanFailed(failure) {
  status(failure.status === 404 ? t("settings.upstream") : serverText(failure.message));
}

// Opens (or, from the model button, toggles) the switcher on the installed
// models of `requested`; a reply that belongs to an older scan is dropped.
export async function openTaskModels(requested, preview) {
  const panel = $("model-switcher");
  const scan = ++modelScan;
  setFlag($("add-task-model"), "hidden", true);
  const open = preview || panel.hidden;
  setFlag(panel, "hidden", !open);
  $("generation-model").setAttribute("aria-expanded", String(open));
  setFlag($("model-details"), "hidden", preview);
  setFlag($("model-terms"), "hidden", preview);
  if (open) await scanModels(requested, scan);
}

async function scanModels(requested, scan = ++modelScan) {
  $("installed-models").replaceChildren();
  status(t("settings.updates.checking"));
  try {
    const launch = await (await api("/api/launch")).json();
    if (scan !== modelScan) return;
    if (launch?.model_source === "cli") {
      status(t("settings.launch.restart"));
      return;
    }
    const found = await (await api("/api/models/installed")).json();
    if (scan !== modelScan) return;
    addButton(requested);
    const choices = installedChoices(found, launch).filter((choice) => choiceTask(choice, found?.audiocpp) === requested);
    status(choices.length ? "" : t("create.missing"));
    listChoices(choices, launch);
  } catch (failure) {
    if (scan === modelScan) scanFailed(failure);
  }
}

// The switch dialog: the chosen model, then a settings write with the live
// folders and the saved launch choices overlaid by the choice. Pending edits
// of the Settings dialog are never part of a quick switch.
export function confirmSwitch(choice, launch) {
  const dialog = $("switch-dialog");
  setText($("switch-target"), switchLabel(choice));
  note($("switch-notice"), "");
  const buttons = [$("switch-cancel"), $("switch-confirm")];
  for (const button of buttons) button.disabled = false;
  $("switch-confirm").onclick = async () => {
    for (const button of buttons) button.disabled = true;
    try {
      const folders = await (await api("/api/settings")).json();
      const next = withoutAdapter({ mode: "auto", ...(launch?.saved ?? {}), ...choice });
      await api("/api/settings", { models: folders.models, audio: folders.audio, launch: next });
      note($("switch-notice"), t("settings.restarting"));
      error(t("settings.restarting"));
      await reloadAfterRestart();
    } catch (failure) {
      note($("switch-notice"), serverText(failure.message), true);
      error(failure.message);
      for (const button of buttons) button.disabled = false;
    }
  };
  dialog.showModal();
}

function followTask() {
  if (state.previewTask) openTaskModels(state.previewTask, true);
  else closeSwitcher();
}

export function setupSwitcher() {
  $("generation-model").addEventListener("click", () => openTaskModels(running(), false));
  $("switch-cancel").addEventListener("click", () => $("switch-dialog").close());
  // Escape cannot leave a switch that is being written.
  $("switch-dialog").addEventListener("cancel", (event) => {
    if ($("switch-confirm").disabled) event.preventDefault();
  });
  listen("info", () => showRunningModel(state.lastInfo));
  listen("task", followTask);
  listen("texts", () => {
    drawnLicences = null;
    showRunningModel(state.lastInfo);
    if (!$("model-switcher").hidden) scanModels(state.previewTask ?? running());
  });
}
