// The Create form's controls that follow the running model: what a
// whole-song family leaves out, the streaming switch, the duration limits,
// and the fields of an audio.cpp recipe. Drawn whenever a state document
// arrives; a listener's choices and typed values survive every poll.
import { language, t } from "../i18n.js";
import { $, element, setFlag, setText } from "./dom.js";
import { listen, state } from "./state.js";
import { audioKind, isWholeSong, runningModel, streamingHeld, supportsStreaming } from "./models.js";
import { RECIPE_ROWS, optionLabel, optionValue } from "./recipe-options.js";

const form = () => $("form");
const createPanel = () => document.querySelector("section.compose");
const field = (name) => form().elements.namedItem(name);

// A field and the label that wraps it go together.
function showField(name, shown) {
  const input = field(name);
  if (!input) return;
  setFlag(input, "disabled", !shown);
  setFlag(input.closest("label.field"), "hidden", !shown);
}

function setLabel(node, key) {
  if (!node) return;
  node.dataset.i18n = key;
  setText(node, t(key));
}

function setPlaceholder(input, key) {
  input.dataset.i18nAttr = `placeholder:${key}`;
  input.placeholder = t(key);
}

// A whole-song model seen after another one starts with streaming off, once:
// the switch remembers the model, so that later polls keep the listener's choice.
function followStreaming(model) {
  const streaming = field("streaming");
  const seen = streaming.dataset.model;
  if (seen === model) return;
  streaming.dataset.model = model;
  if (isWholeSong(model)) streaming.checked = false;
  else if (model === "brevix" && seen !== undefined) streaming.checked = true;
}

function durationLimits(model, whole) {
  const min = model === "yue2" ? 1 : whole ? 10 : 0.08;
  const max = model === "orvane-1.0" ? 240 : model === "yue2" ? 360 : 600;
  const step = whole ? "1" : "0.01";
  for (const name of ["duration", "max_duration"]) {
    const input = field(name);
    input.dataset.min = String(min);
    input.max = String(max);
    input.step = step;
  }
  allowAutoDuration();
  field("duration").placeholder = whole ? `-1 · ${t("compose.auto")}` : t("compose.auto");
}

// A whole-song model also takes -1 (its own choice) as the length; the
// bound moves to -1 only while that is what the field holds.
function allowAutoDuration() {
  const duration = field("duration");
  const whole = isWholeSong(runningModel(state.lastInfo));
  duration.min = whole && duration.value === "-1" ? "-1" : duration.dataset.min;
  field("max_duration").min = field("max_duration").dataset.min;
}

function showOutput(info, model, whole) {
  if (whole) field("output").value = "audio";
  const streams = supportsStreaming(info);
  const streaming = field("streaming");
  setFlag(streaming.closest("label"), "hidden", !streams);
  setFlag(streaming, "disabled", streamingHeld(info, field("output").value));
  setFlag($("brevix-output"), "hidden", !(streams || model === "yue2"));
  // A cover makes what its reference asks for, so the choice gives way to it too.
  setFlag($("output-choice"), "hidden", whole || state.reference != null);
  for (const input of $("output-choice").querySelectorAll("input")) setFlag(input, "disabled", whole);
}

export function showGenerationControls(info) {
  const model = runningModel(info) ?? "brevix";
  const whole = isWholeSong(model);
  followStreaming(model);
  showOutput(info, model, whole);
  const yue2 = model === "yue2";
  setFlag($("yue2-plan"), "hidden", !yue2);
  setFlag($("yue2-plan"), "disabled", !yue2);
  for (const id of ["brevix-sampling", "plan-editor", "input-files"]) setFlag($(id), "hidden", whole);
  setFlag($("brevix-sampling"), "disabled", whole);
  setFlag($("plan-fields"), "disabled", whole);
  setFlag($("profile-open"), "hidden", whole);
  setFlag($("profile-open"), "disabled", whole);
  setLabel($("song-settings").querySelector("legend"), whole ? "compose.duration" : "compose.settings");
  showField("concurrency", !whole);
  const planned = !["yue2", "orvane-1.0", "audiocpp"].includes(model);
  for (const name of ["bpm", "keyscale", "timesignature"]) showField(name, planned);
  showField("duration", true);
  showField("max_duration", true);
  durationLimits(model, whole);
  form().dataset.model = model;
  createPanel().dataset.model = model;
  audioTaskFields(info);
}

// The recipe's rows are rebuilt only when the recipe, its build, its option
// list or the language change; values typed for the same recipe come along.
let drawnSignature = null;
let drawnRecipe = null;

function recipeControl(key, spec, value) {
  const type = spec?.type;
  let control;
  if (type === "enum") {
    control = element("select");
    const values = Array.isArray(spec.values) ? spec.values : [];
    if (value == null || value === "") control.append(Object.assign(element("option", null, t("compose.auto")), { value: "" }));
    for (const choice of values) control.append(Object.assign(element("option", null, String(choice)), { value: String(choice) }));
    control.value = value == null ? "" : String(value);
  } else if (type === "bool") {
    control = Object.assign(element("input"), { type: "checkbox", checked: value === true || value === "true" });
  } else if (type === "string") {
    control = Object.assign(element("input"), { type: "text", value: value == null ? "" : String(value) });
    if (Number.isInteger(spec.max_length) && spec.max_length > 0) control.maxLength = spec.max_length;
  } else {
    control = Object.assign(element("input"), { type: "number", step: type === "int" ? "1" : "any", placeholder: t("compose.auto") });
    if (Number.isFinite(spec?.min)) control.min = String(spec.min);
    if (Number.isFinite(spec?.max)) control.max = String(spec.max);
    control.value = value == null ? "" : String(value);
  }
  control.dataset.option = key;
  control.dataset.type = type ?? "";
  return control;
}

function recipeRow(key, spec, value) {
  const control = recipeControl(key, spec, value);
  const label = element("label", spec?.type === "bool" ? "switch" : "field");
  const name = element("span", null, optionLabel(key));
  if (spec?.type === "bool") label.append(control, name);
  else label.append(name, control);
  return label;
}

function typedValues(rows) {
  const values = {};
  for (const control of rows.querySelectorAll("[data-option]")) values[control.dataset.option] = optionValue(control);
  return values;
}

function buildRecipeRows(info) {
  const rows = $(RECIPE_ROWS);
  const fields = info.audiocpp_fields && typeof info.audiocpp_fields === "object" ? info.audiocpp_fields : {};
  const signature = JSON.stringify([info.audiocpp, info.audiocpp_version, fields, language]);
  if (signature === drawnSignature) return;
  const carried = drawnRecipe === info.audiocpp ? typedValues(rows) : {};
  drawnSignature = signature;
  drawnRecipe = info.audiocpp;
  rows.replaceChildren(
    ...Object.entries(fields).map(([key, spec]) => recipeRow(key, spec, carried[key] !== undefined ? carried[key] : spec?.default)),
  );
  setFlag(rows, "hidden", rows.childElementCount === 0);
}

function dropRecipeRows() {
  const rows = $(RECIPE_ROWS);
  if (drawnSignature === null && rows.childElementCount === 0) return;
  drawnSignature = null;
  drawnRecipe = null;
  rows.replaceChildren();
  setFlag(rows, "hidden", true);
}

// The Create heading, the description field and the optional parts of the
// form as an audio.cpp recipe has them; the product's own otherwise.
export function audioTaskFields(info) {
  const engine = runningModel(info) === "audiocpp";
  const kind = engine ? audioKind(info) : "music";
  const music = kind === "music";
  setLabel($("compose-title"), engine ? `task.${kind}` : "compose.title");
  const caption = field("caption");
  setLabel(caption.closest("label").querySelector("span"), { tts: "task.text", sfx: "task.effect" }[kind] ?? "compose.caption");
  setPlaceholder(caption, music ? "compose.caption.placeholder" : `create.${kind}_hint`);
  createPanel().dataset.task = kind;
  if (!engine) {
    showField("lyrics", true);
    dropRecipeRows();
    return;
  }
  showField("lyrics", info.supports_lyrics === true);
  const duration = info.supports_duration === true;
  setFlag($("plan-editor"), "hidden", !duration);
  showField("duration", duration);
  showField("max_duration", false);
  const input = field("duration");
  input.max = String(Number(info.duration_max) > 0 ? info.duration_max : 600);
  if (Number(info.duration_default) > 0) input.placeholder = String(info.duration_default);
  buildRecipeRows(info);
}

export function setupGenerationControls() {
  listen("info", () => showGenerationControls(state.lastInfo));
  listen("reference", () => showGenerationControls(state.lastInfo));
  field("duration").addEventListener("input", allowAutoDuration);
}
