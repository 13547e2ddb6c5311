// The generation-inputs file: the portable inputs of one song, so that it can
// be made again elsewhere. Export and import share one set of rules; every
// failure is one of the "inputs." texts. No path, reference, upload, score,
// model or batch count ever travels in the file, and a LoRA adapter only as
// its identity.
import { t } from "../i18n.js";
import { fileName } from "./titles.js";

export const INPUT_FILE_FORMAT = "tunewick-generation-inputs";
export const MAX_INPUT_BYTES = 65536;
const MAX_TEXT = 4096;
const MAX_PLAN_CAPTION = 2048;
const PRECISIONS = ["4-bit", "8-bit", "BF16", "FP8", "MXFP8"];
const SAMPLERS = ["midpoint", "ab3", "euler", "euler50", "euler16"];

export class InputsError extends Error {
  constructor(key, values = {}) {
    super(t(key, values));
    this.key = key;
  }
}

const invalid = () => new InputsError("inputs.invalid");
const check = (ok) => {
  if (!ok) throw invalid();
};
const isObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);
const has = (source, key) => Object.hasOwn(source, key) && source[key] !== undefined;
const length = (text) => [...text].length; // Unicode code points
// Tags and special tokens would steer the language model's own prompt.
const CONTROL = /<\/?think>|<\|[\s\S]*?\|>/;

// Numbers: [lowest, highest, whole, may be null]
const NUMBERS = [
  ["seed", 0, 2 ** 53 - 1, true, false],
  ["concurrency", 1, 4, true, false],
  ["duration", 0.08, 600, false, true],
  ["max_duration", 0.08, 600, false, true],
  ["bpm", 0.08, 300, false, true],
  ["steps", 1, 100, true, false],
  ["cfg_scale", 1, 20, false, false],
  ["redo", 12, 32, true, false],
  ["score_batch", 4, 8, true, false],
];

// Per stage, in order: [name, lowest, highest, whole]
const SAMPLING = [
  ["temperature", 0.05, 2, false],
  ["top_k", 1, 1000, true],
  ["top_p", 0.01, 1, false],
  ["penalty", 1, 2, false],
  ["window", 0, 100, true],
];
export const SAMPLING_STAGES = ["plan", "abc", "music"];
export const SAMPLING_NAMES = SAMPLING.map(([name]) => name);

function inRange(value, low, high, whole) {
  return typeof value === "number" && Number.isFinite(value) && value >= low && value <= high && (!whole || Number.isInteger(value));
}

// The prompt the model sees when the plan description replaces the listener's.
function planPrompt(planCaption, lyrics) {
  const lines = lyrics.split(/\r?\n/).map((line) => line.trim());
  return `# Caption\n${planCaption}\n\n# Lyric\n${lines.join("\n")}\n`;
}

export function portableInputs(source) {
  if (!isObject(source) || (source.model != null && source.model !== "brevix") || source.upload || source.score || source.reference_id) {
    throw new InputsError("inputs.direct_only");
  }
  const out = {};
  for (const key of ["caption", "lyrics", "keyscale", "timesignature", "sampler"]) {
    if (!has(source, key)) continue;
    check(typeof source[key] === "string" || source[key] === null);
    out[key] = source[key];
  }
  check(typeof out.caption === "string" && out.caption.trim() !== "" && typeof out.lyrics === "string");
  check(length(out.caption) + length(out.lyrics) <= MAX_TEXT);
  for (const key of ["keyscale", "timesignature"]) {
    if (out[key]) check(!/[\r\n]/.test(out[key]) && !CONTROL.test(out[key]));
  }
  if (source.language != null) {
    check(typeof source.language === "string" && /^[A-Za-z]{2,3}$/.test(source.language));
    out.language = source.language.toLowerCase();
  }
  if (source.plan_caption != null) {
    check(typeof source.plan_caption === "string");
    const text = source.plan_caption.trim().replace(/\s+/g, " ");
    check(text !== "" && length(text) <= MAX_PLAN_CAPTION && !["n/a", "none", "null"].includes(text.toLowerCase()));
    check(!CONTROL.test(text));
    out.plan_caption = text;
  }
  if (source.plan_caption_prompt != null) {
    check(typeof source.plan_caption_prompt === "boolean" && (!source.plan_caption_prompt || out.plan_caption !== undefined));
    out.plan_caption_prompt = source.plan_caption_prompt;
  }
  for (const key of ["abc", "music", "streaming"]) {
    check(typeof source[key] === "boolean");
    out[key] = source[key];
  }
  check(out.abc || out.music);
  for (const [key, low, high, whole, nullable] of NUMBERS) {
    if (!has(source, key)) continue;
    if (source[key] === null && nullable) {
      out[key] = null;
      continue;
    }
    check(inRange(source[key], low, high, whole));
    out[key] = source[key];
  }
  if (out.plan_caption_prompt) check(length(planPrompt(out.plan_caption, out.lyrics)) <= MAX_TEXT);
  check(out.seed !== undefined);
  if (out.redo !== undefined) check([12, 16, 32].includes(out.redo));
  if (out.score_batch !== undefined) check([4, 8].includes(out.score_batch));
  if (has(source, "sampler")) check(SAMPLERS.includes(out.sampler));
  if (source.sampling != null) {
    check(isObject(source.sampling));
    out.sampling = {};
    for (const stage of SAMPLING_STAGES) {
      const values = source.sampling[stage];
      check(isObject(values));
      out.sampling[stage] = {};
      for (const [name, low, high, whole] of SAMPLING) {
        check(inRange(values[name], low, high, whole));
        out.sampling[stage][name] = values[name];
      }
    }
  }
  return out;
}

// An adapter travels as its identity only: name, strength and the SHA-256 of
// its weights, never as a path.
export function adapterIdentity(adapter) {
  if (adapter == null) return null;
  check(isObject(adapter));
  const { name, sha256, scale } = adapter;
  check(typeof name === "string" && name.trim() !== "" && !/[/\\\u0000-\u001f\u007f]/.test(name));
  check(typeof sha256 === "string" && /^[0-9a-fA-F]{64}$/.test(sha256));
  check(typeof scale === "number" && Number.isFinite(scale) && scale > 0 && scale <= 2);
  return { name, scale, sha256: sha256.toLowerCase() };
}

export function generationInputFile(source) {
  const runtime = { model: "brevix", lora: adapterIdentity(source?.lora) };
  if (PRECISIONS.includes(source?.brevix_precision)) runtime.brevix_precision = source.brevix_precision;
  if ([1, 2, 3].includes(source?.loop_depth)) runtime.loop_depth = source.loop_depth;
  if (typeof source?.fixed_window === "boolean") runtime.fixed_window = source.fixed_window;
  return { format: INPUT_FILE_FORMAT, version: 1, options: portableInputs(source), runtime };
}

export const inputFileText = (file) => `${JSON.stringify(file, null, 2)}\n`;

// The portable options of a file, checked against the adapter the service runs.
export function readGenerationInputFile(text, currentLora) {
  let file;
  try {
    file = JSON.parse(text);
  } catch {
    throw invalid();
  }
  check(isObject(file) && file.format === INPUT_FILE_FORMAT && file.version === 1);
  check(isObject(file.runtime) && file.runtime.model === "brevix");
  const options = portableInputs(file.options);
  const wanted = adapterIdentity(file.runtime.lora);
  const running = currentLora ? { sha256: String(currentLora.sha256 || "").toLowerCase(), scale: currentLora.scale } : null;
  if (wanted) {
    if (!running || running.sha256 !== wanted.sha256 || running.scale !== wanted.scale) {
      throw new InputsError("inputs.lora", { name: wanted.name, scale: wanted.scale });
    }
  } else if (running) {
    throw new InputsError("inputs.remove_lora");
  }
  return options;
}

// Form fields from a plan the language model wrote.
export function planFields(plan) {
  const fields = {};
  const language = String(plan?.language ?? "").split(",")[0].trim().toLowerCase();
  if (/^[a-z]{2,3}$/.test(language)) fields.language = language;
  if (typeof plan?.caption === "string" && plan.caption !== "") fields.plan_caption = plan.caption;
  for (const key of ["bpm", "duration", "keyscale", "timesignature"]) {
    if (plan?.[key] != null) fields[key] = plan[key];
  }
  return fields;
}

// The form fields a plan preview's plan fills in, or null when it fills none:
// the plan of a replayed log, of a preview the page has since moved on from
// (`epoch`), or one that finds the form changed since the preview was sent
// (`form`, the form's entries now), so that edits made while waiting are
// never overwritten.
export function planPreviewFields(version, { epoch, replay, form }) {
  const preview = version.planPreview;
  if (replay || !preview || preview.epoch !== epoch || !version.plan) return null;
  if (form !== preview.form) return null;
  const fields = planFields(version.plan);
  if (version.options?.seed != null) fields.seed = version.options.seed;
  return fields;
}

// A saved plan preview made nothing but its plan: reusing it asks for the song.
export function isPlanPreview(options) {
  return Boolean(options) && options.abc === false && options.music === false && !options.upload;
}

export function versionInputs(version) {
  const options = version?.options || {};
  if (isPlanPreview(options) && version.plan) return { ...options, ...planFields(version.plan), music: true };
  return options;
}

// The browser download's name.
export const inputFileName = (title) => fileName(title, "json");

// The desktop reads `json` only after `title`; both form-encoded, spaces as "+".
export function desktopInputsAddress(title, text) {
  const params = new URLSearchParams();
  params.set("title", [...String(title)].slice(0, 60).join(""));
  params.set("json", text);
  return `/__desktop/inputs#${params.toString()}`;
}

export const byteLength = (text) => new TextEncoder().encode(text).length;
