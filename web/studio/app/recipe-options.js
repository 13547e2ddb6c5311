// The options of an audio.cpp recipe as the Create form holds them: the
// label of each option key and the typed values read back from the rows
// (the service takes them as `audiocpp_options`). The rows carry their key
// and type as data attributes and no form name, so the form's own entries
// never include them.
import { t } from "../i18n.js";

export const RECIPE_ROWS = "audio-task-fields";

const LABELS = {
  instruct: "create.tone",
  voice_id: "task.voice",
  speed: "task.speed",
  negative_prompt: "task.negative",
  language: "meta.language",
  temperature: "sampling.temperature",
  top_k: "sampling.top_k",
  num_inference_steps: "task.steps",
  num_steps: "task.steps",
  loop_depth: "settings.loop_depth",
  guidance_scale: "compose.cfg",
  sampler_mode: "compose.sampler",
  generate_score: "task.score",
  stream_chunk_policy: "task.window",
  stream_frames_per_event: "task.frames",
  enable_thinking: "task.thinking",
};

export const optionLabel = (key) => (Object.hasOwn(LABELS, key) ? t(LABELS[key]) : key.replace(/_/g, " "));

// The value of one row's control as the service takes it, or undefined for
// an empty field.
export function optionValue(control) {
  if (control.type === "checkbox") return control.checked;
  const text = control.value;
  if (text === "") return undefined;
  const type = control.dataset.type;
  if (type === "int" || type === "float") {
    const number = Number(text);
    return Number.isFinite(number) ? number : text;
  }
  return text;
}

// The typed options of the rows below `root`.
export function audioTaskOptions(root = document.getElementById(RECIPE_ROWS)) {
  const options = {};
  for (const control of root?.querySelectorAll("[data-option]") ?? []) {
    const value = optionValue(control);
    if (value !== undefined) options[control.dataset.option] = value;
  }
  return options;
}
