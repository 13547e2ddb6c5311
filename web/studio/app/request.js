// The Create form: the request it sends, the plan preview, the control
// actions on the shown song, the generation-inputs export and import, and the
// per-task drafts that keep the form's text across a service restart.
// Opening and following the song a request makes is follow.js's.
import { t } from "../i18n.js";
import { $, blink, error, setFlag } from "./dom.js";
import { api } from "./service.js";
import { announce, listen, setStatus, state, SAVE_INPUTS } from "./state.js";
import { modelPlans, referenceSet, wholeSongModel } from "./controls.js";
import {
  InputsError,
  MAX_INPUT_BYTES,
  SAMPLING_NAMES,
  SAMPLING_STAGES,
  byteLength,
  desktopInputsAddress,
  generationInputFile,
  inputFileName,
  inputFileText,
  isPlanPreview,
  planPreviewFields,
  readGenerationInputFile,
  versionInputs,
} from "./inputs.js";
import { openVersion, watch } from "./follow.js";
import { dropReference, referenceRequest } from "./reference.js";
import { songTitle } from "./titles.js";
import { forgetRestoredDrafts, restoreTaskDraft } from "./drafts.js";
import { audioKind, runningModel, streamingHeld } from "./models.js";
import { audioTaskOptions } from "./recipe-options.js";

const NUMBER_FIELDS = ["duration", "max_duration", "bpm", "seed", "concurrency", "steps", "cfg_scale", "redo", "score_batch"];
const PLAN_FIELDS = ["plan_caption", "language", "duration", "bpm", "keyscale", "timesignature"];

const form = () => $("form");
const field = (name) => form().elements.namedItem(name);
const workspace = () => {
  try {
    return localStorage.getItem("workspace") || "default";
  } catch {
    return "default";
  }
};

// The request object: the form's entries as the browser would submit them
// (disabled controls left out), with the output choice turned into `abc` and
// `music`.
export function formRequest(target) {
  const request = {};
  for (const [key, value] of new FormData(target)) request[key] = value;
  const output = request.output ?? "audio";
  request.abc = output !== "audio";
  request.music = output !== "score";
  delete request.output;
  if (String(request.plan_caption ?? "").trim() === "") {
    if (request.plan_caption_prompt) {
      $("plan-editor").open = true;
      target.elements.namedItem("plan_caption").focus();
      throw new Error(t("plan.required"));
    }
    delete request.plan_caption;
  }
  if (request.language === "") delete request.language;
  if (request.plan_caption_prompt) request.plan_caption_prompt = true;
  const streaming = target.elements.namedItem("streaming");
  request.streaming = Boolean(streaming && !streaming.disabled && streaming.checked);
  if (runningModel(state.lastInfo) === "audiocpp") request.audiocpp_options = audioTaskOptions();
  return request;
}

const snapshot = (target) => JSON.stringify([...new FormData(target)]);

// Streaming is offered only when audio is made, by a model that streams.
export function updateStreamingOffer() {
  setFlag(field("streaming"), "disabled", streamingHeld(state.lastInfo, field("output").value));
}

export async function startSong(extra = {}, preview = false) {
  if (!state.modelReady) return;
  const target = form();
  for (const name of ["duration", "max_duration"]) {
    const input = field(name);
    if (input.value !== "" && Number(input.value) > Number(input.max)) input.value = input.max;
  }
  if (!target.reportValidity()) return;
  error("");
  let request;
  try {
    request = { ...formRequest(target), workspace: workspace(), ...extra };
  } catch (failure) {
    error(failure.message);
    return;
  }
  const entries = preview ? snapshot(target) : null;
  setFlag($("plan-preview"), "disabled", true);
  setFlag($("generate"), "disabled", true);
  // Browsers start audio only inside a gesture: the output starts now.
  state.autoplay = Boolean(request.streaming && request.music);
  if (state.autoplay) state.player.initialize().catch(() => {});
  const sent = performance.now();
  try {
    const version = await (await api("/api/sessions", request)).json();
    if (preview) version.planPreview = { form: entries, epoch: state.epoch + 1 };
    openVersion(version, true);
    state.submitted = sent;
    announce("history");
  } catch (failure) {
    state.autoplay = false;
    error(failure.message);
    setStatus(state.active?.status || "idle");
  }
}

// A plan that arrives for a preview fills the form once.
function applyPlanPreview({ version, replay }) {
  if (referenceSet()) return;
  const fields = planPreviewFields(version, { epoch: state.epoch, replay, form: snapshot(form()) });
  if (!fields) return;
  setFields(fields);
  $("plan-editor").open = true;
  version.planPreview.form = null;
}

function setFields(fields) {
  for (const [name, value] of Object.entries(fields)) {
    const input = field(name);
    if (input) input.value = value ?? "";
  }
}

export function clearPlan() {
  for (const name of PLAN_FIELDS) field(name).value = "";
  field("plan_caption_prompt").checked = false;
}

export function seedForRetake() {
  const typed = $("retake-seed").value;
  if (typed !== "" && Number.isFinite(Number(typed))) return Number(typed);
  return crypto.getRandomValues(new Uint32Array(1))[0] % 2147483647;
}

export async function control(action, payload = {}) {
  const version = state.active;
  if (!version) return;
  if ((action === "resume" || action === "retake") && !state.modelReady) return;
  const epoch = state.epoch;
  error("");
  try {
    const reply = await (await api(`/api/sessions/${version.id}/${action}`, payload)).json();
    if (epoch !== state.epoch) return;
    if (action === "retake") {
      openVersion(reply, true);
      announce("history");
      return;
    }
    if (action === "resume" || (action === "stop" && reply.status === "stopped")) {
      // Follow again from the last consumed event under a new epoch, so the
      // old stream and any audio read in flight are dropped.
      version.status = reply.status;
      setStatus(reply.status);
      state.epoch += 1;
      watch(version, state.epoch, version.cursor || 0, false);
    }
  } catch (failure) {
    if (epoch === state.epoch) error(failure.message);
  }
}

function sampling(request) {
  const out = {};
  for (const key of Object.keys(request)) {
    const match = /^sampling\.(\w+)\.(\w+)$/.exec(key);
    if (!match) continue;
    (out[match[1]] ??= {})[match[2]] = Number(request[key]);
    delete request[key];
  }
  return Object.keys(out).length ? out : undefined;
}

export function saveGenerationInputs(options, title) {
  const text = inputFileText(generationInputFile(options));
  if (SAVE_INPUTS) {
    if (byteLength(text) > MAX_INPUT_BYTES) throw new InputsError("inputs.invalid");
    // The desktop window cancels this navigation and saves the file itself.
    location.href = desktopInputsAddress(title, text);
    return;
  }
  const url = URL.createObjectURL(new Blob([text], { type: "application/json" }));
  const link = document.createElement("a");
  link.href = url;
  link.download = inputFileName(title);
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

export function exportShownSong() {
  const version = state.active;
  if (!version) return;
  try {
    saveGenerationInputs(versionInputs(version), songTitle(version.song, version.id));
  } catch (failure) {
    error(failure.message);
  }
}

export function exportForm() {
  const target = form();
  if (referenceSet() || wholeSongModel() || !target.reportValidity()) return;
  try {
    const request = formRequest(target);
    for (const [key, value] of Object.entries(request)) if (value === "" && key !== "lyrics") delete request[key];
    const stages = sampling(request);
    if (stages) request.sampling = stages;
    for (const key of NUMBER_FIELDS) if (typeof request[key] === "string") request[key] = Number(request[key]);
    // A random seed is fixed once, so generating here and importing
    // elsewhere give the same song.
    const seeded = request.seed === undefined || request.seed < 0;
    if (seeded) request.seed = crypto.getRandomValues(new Uint32Array(1))[0];
    const info = state.lastInfo || {};
    for (const key of ["lora", "brevix_precision", "loop_depth", "fixed_window"]) if (info[key] !== undefined) request[key] = info[key];
    saveGenerationInputs(request, "tunewick");
    if (seeded) field("seed").value = String(request.seed);
  } catch (failure) {
    error(failure.message);
  }
}

function fillSamplingDefaults(defaults) {
  if (!defaults) return;
  for (const stage of SAMPLING_STAGES) {
    for (const name of SAMPLING_NAMES) {
      const input = field(`sampling.${stage}.${name}`);
      const value = defaults[stage]?.[name];
      if (input && value != null) input.value = String(value);
    }
  }
}

export function applyGenerationInputs(options) {
  clearPlan();
  field("max_duration").value = "";
  const orvane = options.model === "orvane-1.5" || options.model === "orvane-1.0";
  for (const [name, value] of Object.entries(options)) {
    const input = field(name);
    if (!input || name === "output") continue;
    if (orvane && ["sampler", "steps", "cfg_scale"].includes(name)) continue;
    if (name === "yue2_cot" && value === "off" && referenceSet()) continue;
    if (input.type === "checkbox") input.checked = Boolean(value);
    else if (name === "sampler" && (value === "euler" || value === "euler50")) input.value = "euler16";
    else input.value = value ?? "";
  }
  if (options.sampling && (options.model == null || options.model === "brevix")) fillSamplingDefaults(options.sampling);
  if (options.plan_caption || options.language) $("plan-editor").open = true;
  field("output").value = wholeSongModel() || options.abc === false ? "audio" : options.music ? "both" : "score";
  updateStreamingOffer();
}

export async function importGenerationInputs(file) {
  try {
    if (file.size > MAX_INPUT_BYTES) throw new InputsError("inputs.invalid");
    const options = readGenerationInputFile(await file.text(), state.lastInfo?.lora ?? null);
    if (wholeSongModel()) throw new InputsError("inputs.direct_only");
    dropReference();
    form().reset();
    if (!options.sampling) fillSamplingDefaults(state.lastInfo?.sampling_defaults);
    applyGenerationInputs(options);
    error(t("inputs.imported"));
  } catch (failure) {
    error(failure.message);
  }
}

export function reuseInputs() {
  const version = state.active;
  if (!version) return;
  if (isPlanPreview(version.options) && modelPlans()) {
    dropReference();
    $("plan-editor").open = true;
  }
  applyGenerationInputs(versionInputs(version));
  blink($("reuse-inputs"), "history.reused");
}

// The form takes the service's sampling defaults once, and a task's draft
// back when the model is ready again.
function takeInfo() {
  const info = state.lastInfo;
  if (!state.samplingDefaults && info?.sampling_defaults) {
    state.samplingDefaults = info.sampling_defaults;
    fillSamplingDefaults(info.sampling_defaults);
  }
  if (state.modelReady) restoreTaskDraft(audioKind(info));
  else forgetRestoredDrafts();
}

function wireFileDrop() {
  const chooser = $("inputs-file");
  $("import-inputs").addEventListener("click", () => chooser.click());
  chooser.addEventListener("change", () => {
    const file = chooser.files?.[0];
    chooser.value = ""; // the same file can be picked again
    if (file) importGenerationInputs(file);
  });
  const carriesFile = (event) => event.dataTransfer && [...event.dataTransfer.types].includes("Files");
  document.addEventListener("dragover", (event) => {
    if (carriesFile(event)) event.preventDefault();
  });
  document.addEventListener("drop", (event) => {
    // A library song being dragged, or a drop another target took, is not an inputs file.
    if (event.defaultPrevented || [...(event.dataTransfer?.types || [])].includes("application/x-tunewick-song")) return;
    const file = event.dataTransfer?.files?.[0];
    if (!file) return;
    event.preventDefault();
    importGenerationInputs(file);
  });
}

export function setupRequests() {
  const target = form();
  target.addEventListener("submit", (event) => {
    event.preventDefault();
    // A reference whose score is still awaited sends nothing yet.
    const cover = referenceRequest(field("duration").value);
    if (cover) startSong(cover);
  });
  target.addEventListener("change", (event) => {
    if (event.target.name === "output") updateStreamingOffer();
  });
  $("plan-preview").addEventListener("click", () => startSong({ abc: false, music: false, batch: 1, streaming: false }, true));
  $("plan-clear").addEventListener("click", clearPlan);
  const batch = field("batch");
  const step = (by) => {
    const now = Number.parseInt(batch.value, 10);
    batch.value = String(Math.min(8, Math.max(1, (Number.isFinite(now) && now >= 1 ? now : 1) + by)));
  };
  $("batch-fewer").addEventListener("click", () => step(-1));
  $("batch-more").addEventListener("click", () => step(1));
  $("pause").addEventListener("click", () => control(state.currentState === "paused" ? "resume" : "pause"));
  $("stop").addEventListener("click", () => control("stop"));
  $("retake").addEventListener("click", () => control("retake", { seconds: Number($("cut").value) || 0, seed: seedForRetake() }));
  $("export-inputs").addEventListener("click", exportShownSong);
  $("export-form").addEventListener("click", exportForm);
  $("reuse-inputs").addEventListener("click", reuseInputs);
  $("sampling-reset").addEventListener("click", () => fillSamplingDefaults(state.samplingDefaults));
  wireFileDrop();
  updateStreamingOffer();
  listen("plan", applyPlanPreview);
  listen("info", takeInfo);
}
