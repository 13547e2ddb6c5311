// The Settings dialog's launch section and its save: the hardware plan and
// the launch mode, the manual choices, the two folders the service reads at
// start, and the settings write that restarts the service. The launch
// document is read at start and again each time the dialog opens (another
// page or the command line may have saved settings, and the service
// restarted, since this page read it), and kept (`launchPlan`, announced as
// "launch").
import { ltrPart, serverText, t } from "../i18n.js";
import { $, error, setFlag, setText } from "./dom.js";
import {
  LAUNCH_SWITCHES,
  kvMib,
  launchChoices,
  onMlx,
  recommendedFill,
  savedChoices,
  savedLaunch,
  withoutAdapter,
} from "./launch-choices.js";
import { recipeLabel } from "./models.js";
import { reloadAfterRestart, takeAdapterChange } from "./restart.js";
import { gib, planningGpu } from "./runtime-facts.js";
import { api } from "./service.js";
import { announce, listen, state, BUSY } from "./state.js";

const number = (id) => {
  const value = $(id).value.trim();
  return value === "" ? null : Number(value);
};
const modeInputs = () => [...document.querySelectorAll('input[name="launch-mode"]')];
const chosenMode = () => modeInputs().find((input) => input.checked)?.value ?? "auto";

// The note line under the folders: a message, or the chosen family's folders.
function note(text, key = null) {
  const line = $("directories-note");
  if (key) line.dataset.i18n = key;
  else delete line.dataset.i18n;
  setText(line, key ? t(key) : text);
}

const upstream = () => $("directories-note").dataset.i18n === "settings.upstream";

function familyNote() {
  if (upstream()) return;
  const { model, audiocpp } = state.launchPick;
  if (model === "audiocpp") note(`audio.cpp · ${audiocpp ? recipeLabel(audiocpp) : "—"}`);
  else if (model === "orvane-1.0") note("Orvane 1.0 · orv10/");
  else if (model === "yue2") note("YuE2 · yue2/ + yue2/vae/");
  else if (model === "orvane-1.5") note("Orvane 1.5 · orv15/");
  else note("", "settings.hint");
}

export function fillLaunch(choices) {
  $("launch-precision").value = choices.precision ?? "";
  $("launch-staged").value = String(choices.staged === true);
  for (const name of LAUNCH_SWITCHES) $(`launch-${name}`).checked = choices[name] === true;
  $("launch-audio_vram_gib").value = choices.audio_vram_gib ?? "";
  $("launch-gpu_memory_utilization").value = choices.gpu_memory_utilization ?? "";
  $("launch-kv_cache_mib").value = choices.kv_cache_mib ?? "";
  $("launch-audio_vram_gib").disabled = !$("launch-low_vram").checked;
}

// Manual choices are edited in manual mode; otherwise the fieldset shows
// the recommendation, disabled.
export function showLaunchMode() {
  const manual = chosenMode() === "manual";
  $("launch-manual").disabled = !manual;
  setFlag($("launch-off-hint"), "hidden", chosenMode() !== "off");
  fillLaunch(manual ? savedChoices(state.launchPlan) : recommendedFill(state.launchPlan?.recommended));
}

function showDevice(found) {
  const gpu = planningGpu(found.hardware?.gpus);
  const size = Number(gpu?.total_bytes) > 0 ? ` · ${gib(gpu.total_bytes)} GiB` : "";
  setText($("launch-device"), gpu?.name ? `${gpu.name}${size}` : "");
}

function showRecommendation(plan, mlx) {
  const parts = [];
  if (!mlx && plan.precision) parts.push(String(plan.precision).toUpperCase());
  parts.push(t(plan.staged === true ? "settings.staged.short" : "settings.streamed.short"));
  for (const name of LAUNCH_SWITCHES) if (plan[name] === true) parts.push(t(`settings.${name}.short`));
  setText($("launch-recommended"), parts.join(" · "));
  // The values stay on the option, so that a language change keeps them.
  const auto = $("launch-precision").options[0];
  auto.dataset.i18n = "settings.precision.auto";
  auto.dataset.i18nValues = JSON.stringify({ value: plan.precision ? String(plan.precision).toUpperCase() : "—" });
  setText(auto, t("settings.precision.auto", { value: plan.precision ? String(plan.precision).toUpperCase() : "—" }));
  $("launch-gpu_memory_utilization").placeholder = plan.gpu_memory_utilization ?? "";
  $("launch-kv_cache_mib").placeholder = kvMib(plan.kv_cache_memory_bytes) ?? "";
}

// Whether this page load answers an adapter change made in this tab, taken at start.
let adapterChanged = false;

// What the start-up left to say: a failed adapter, or the previous models
// restored. The service names a failed adapter for the rest of its run; it
// is said once, on the load that follows the change, and a song being made
// meanwhile keeps the view where it is.
function startupNotice(found) {
  if (found.lora_error) {
    if (!adapterChanged) return;
    adapterChanged = false;
    error(`${t("lora.failed")} ${serverText(found.lora_error)}`, { reveal: !BUSY.has(state.currentState) });
  } else if (found.model_restored) error([t("model.restored"), found.log ? t("model.failed.log", { path: ltrPart(found.log) }) : ""].filter(Boolean).join(" "));
}

// `quiet` leaves out the start-up's notice, which the page showed once already.
export function showLaunch(found, { quiet = false } = {}) {
  state.launchPlan = found;
  if (!quiet) startupNotice(found);
  state.serviceLog = typeof found.log === "string" && found.log ? found.log : null;
  const depth = $("launch-loop-depth");
  depth.value = String(found.loop_depth ?? 2);
  depth.disabled = ["cli", "env"].includes(found.loop_depth_source);
  setFlag($("launch-settings"), "hidden", false);
  announce("launch");
  const plan = found.recommended && typeof found.recommended === "object" ? found.recommended : null;
  setFlag($("launch-modes"), "hidden", !plan);
  setFlag($("launch-manual"), "hidden", !plan);
  setFlag($("launch-recommended"), "hidden", !plan);
  if (!plan) return;
  showDevice(found);
  const mlx = onMlx(found);
  for (const id of ["launch-precision-row", "launch-switches", "launch-vllm"]) setFlag($(id), "hidden", mlx);
  showRecommendation(plan, mlx);
  const saved = savedLaunch(found).mode;
  const mode = saved === "manual" || saved === "off" ? saved : "auto";
  for (const input of modeInputs()) input.checked = input.value === mode;
  showLaunchMode();
}

// What the dialog's fields hold, for launchChoices.
function launchForm() {
  const depth = $("launch-loop-depth");
  const form = {
    depth: depth.disabled ? null : Number(depth.value),
    pick: state.launchPick,
    mode: chosenMode(),
    precision: $("launch-precision").value,
    staged: $("launch-staged").value === "true",
    audio_vram_gib: number("launch-audio_vram_gib"),
    gpu_memory_utilization: number("launch-gpu_memory_utilization"),
    kv_cache_mib: number("launch-kv_cache_mib"),
  };
  for (const name of LAUNCH_SWITCHES) form[name] = $(`launch-${name}`).checked;
  return form;
}

// The share and KV fields have limits of their own, checked before a manual save.
function limitsHold() {
  const manual = state.launchPick.model === "brevix" && chosenMode() === "manual" && !$("launch-vllm").hidden;
  return !manual || ["launch-gpu_memory_utilization", "launch-kv_cache_mib"].every((id) => $(id).reportValidity());
}

async function save() {
  if (!limitsHold()) return;
  const { model, audiocpp, audiocpp_version } = state.launchPick;
  if (state.launchPlan && model === "audiocpp" && (!audiocpp || !audiocpp_version)) {
    $("audio-engine").open = true;
    setFlag($("audio-missing"), "hidden", false);
    note(t("engine.missing"));
    return;
  }
  const launch = withoutAdapter(launchChoices(state.launchPlan, launchForm()));
  const button = $("save-directories");
  button.disabled = true;
  try {
    await api("/api/settings", { models: $("models-directory").value.trim(), audio: $("audio-directory").value.trim(), launch });
  } catch (failure) {
    button.disabled = false;
    note(serverText(failure.message));
    return;
  }
  note(t(launch ? "settings.launch.saved" : "settings.restarting"));
  await reloadAfterRestart();
}

async function readFolders() {
  try {
    const folders = await (await api("/api/settings")).json();
    $("models-directory").value = folders?.models ?? "";
    $("audio-directory").value = folders?.audio ?? "";
    setFlag($("directories"), "hidden", false);
  } catch (failure) {
    if (failure.status !== 404) return;
    // Behind the loopback proxy the settings are the upstream service's.
    note("", "settings.upstream");
    $("save-directories").disabled = true;
  }
}

// At start, and again as the dialog opens: then the fields change only when the service's
// document did, so that an answer arriving while the user types never replaces what they typed.
async function readLaunch({ opening = false } = {}) {
  try {
    const found = await (await api("/api/launch")).json();
    if (opening && JSON.stringify(found) === JSON.stringify(state.launchPlan)) return;
    showLaunch(found, { quiet: opening });
  } catch {
    // A page behind the loopback proxy has no launch route.
  }
}

export function setupLaunch() {
  adapterChanged = takeAdapterChange();
  for (const input of modeInputs()) input.addEventListener("change", showLaunchMode);
  $("launch-low_vram").addEventListener("change", () => ($("launch-audio_vram_gib").disabled = !$("launch-low_vram").checked));
  $("save-directories").addEventListener("click", save);
  listen("started", () => {
    readFolders();
    readLaunch();
  });
  listen("settings-open", () => readLaunch({ opening: true }));
  listen("pick", familyNote);
}
