// What the page knows of the model families: the running model's label and
// path from a state document, the choices of the switcher and their labels,
// and the facts of a family that other parts of the page test (whole-song
// rendering, streaming). Pure functions of the documents the service sends.
import { t } from "../i18n.js";

export const BACKEND_NAMES = {
  audiocpp: "audio.cpp",
  vllm: "vLLM",
  mlx: "MLX",
  pytorch: "PyTorch",
  cpp: "C++",
  nanovllm: "nano-vLLM",
  transformers: "Transformers",
};

export const backendName = (key) => (Object.hasOwn(BACKEND_NAMES, key) ? BACKEND_NAMES[key] : String(key));

// A document without `readiness` comes from a service that has no warm-up.
export const readinessOf = (info) => info?.readiness ?? "ready";

// The running model; a ready document that names none runs the product's own.
export function runningModel(info) {
  if (typeof info?.model === "string" && info.model) return info.model;
  return readinessOf(info) === "ready" ? "brevix" : null;
}

// Families that render a song in one piece instead of streaming windows.
const WHOLE_SONG = new Set(["orvane-1.5", "yue2", "orvane-1.0", "audiocpp"]);
export const isWholeSong = (model) => WHOLE_SONG.has(model);

// True without a model and for the product's own; two families stream only
// when the service says so.
export function supportsStreaming(info) {
  const model = info?.model;
  if (!model || model === "brevix") return true;
  if (model === "audiocpp" || model === "orvane-1.5") return info.streaming === true;
  return false;
}

// The streaming switch is held off without streaming or when only a score is made.
export const streamingHeld = (info, output) => !supportsStreaming(info) || output === "score";

// The task kind of the running model.
export const audioKind = (info) => (["music", "tts", "sfx"].includes(info?.audio_kind) ? info.audio_kind : "music");

const RECIPE_NAMES = {
  supertonic: "Supertonic 3",
  "moss-sfx": "MOSS SoundEffect v2",
  "brevix-q4": "Brevix · Q4",
  "brevix-q8": "Brevix · Q8",
  "brevix-f16": "Brevix · F16",
};
const KOKORO = /^cpp-tts-kokoro_82m_(q8_0|bf16)$/;

// The label of an audio.cpp recipe id.
export function recipeLabel(id) {
  if (typeof id !== "string" || !id) return "audio.cpp";
  if (Object.hasOwn(RECIPE_NAMES, id)) return RECIPE_NAMES[id];
  const kokoro = KOKORO.exec(id);
  if (kokoro) return `Kokoro 82M · ${kokoro[1].toUpperCase()}`;
  return id
    .replace(/^cpp-(tts|sfx|music)-/, "")
    .replace(/_/g, " ")
    .replace(/(^|[^A-Za-z0-9])([a-z])/g, (_, before, letter) => before + letter.toUpperCase())
    .replace(/(^|[^A-Za-z0-9])Tts(?![A-Za-z0-9])/g, "$1TTS");
}

function orvaneLabels(info) {
  const dit = typeof info.orv_dit === "string" && info.orv_dit ? info.orv_dit : null;
  const xl = Boolean(dit?.startsWith("xl-"));
  const variant = dit ? (dit.endsWith("sft") ? "SFT" : "Turbo") : null;
  const brief = xl ? "Orvane 1.5 XL" : "Orvane 1.5";
  const lm = info.orv_lm ? `${info.orv_lm} LM` : "LM";
  const ditPart = dit ? `${xl ? "4B" : "2B"} ${variant} DiT` : "DiT";
  const vae = info.orv_vae === "velkvae" ? "VelkVAE" : "VAE";
  return { label: variant ? `${brief} · ${variant}` : brief, path: `${lm} → ${ditPart} → ${vae}`, brief };
}

// `{label, path}` of the running model (and `brief` for Orvane 1.5), or
// null for a document that names no known model while not ready.
export function generationModel(info) {
  const model = runningModel(info);
  switch (model) {
    case null:
      return null;
    case "brevix":
      return { label: "Brevix", path: "Brevix LM → DiT → Decoder" };
    case "orvane-1.5":
      return orvaneLabels(info);
    case "orvane-1.0":
      return { label: "Orvane 1.0", path: "UMT5 → DiT → TonarchAE + Vocoder" };
    case "yue2":
      return { label: "YuE2", path: "YuE2 AR → NAR → VAE" };
    case "audiocpp": {
      const kokoro = KOKORO.test(info.audiocpp ?? "");
      const family = typeof info.family === "string" && info.family ? info.family : "audio.cpp";
      return { label: recipeLabel(info.audiocpp), path: kokoro ? "audio.cpp" : family };
    }
    default:
      return readinessOf(info) === "ready" ? { label: model, path: model } : null;
  }
}

// The label of a switcher choice as the switch dialog names it.
export function switchLabel(choice) {
  const { label } = generationModel({ readiness: "ready", ...choice });
  if (choice.model === "audiocpp") return `${label} · audio.cpp`;
  if (choice.model === "orvane-1.5") {
    const vae = choice.orv_vae === "velkvae" ? "VelkVAE" : `${t("settings.official")} VAE`;
    return `${label} · ${choice.orv_lm} LM · ${vae}`;
  }
  return label;
}

// The audio.cpp build whose recipes are offered: an external engine first,
// then the one this start used, the saved one and the recommended one.
export function offeredBuild(inventory, launch) {
  const versions = Array.isArray(inventory?.versions) ? inventory.versions : [];
  if (versions.length === 0) return null;
  if (versions.includes("external")) return "external";
  const build = launch?.audiocpp_version ?? launch?.saved?.audiocpp_version ?? inventory.recommended;
  return versions.includes(build) ? build : null;
}

// The recipe ids an audio.cpp build runs.
export function buildRecipes(inventory, build) {
  const supported = inventory?.supported?.[build];
  if (Array.isArray(supported)) return supported;
  return Object.keys(inventory?.models ?? {});
}

// The models the switcher offers, in its order; none while the service runs
// on model options from its command line. A 1.5 recipe is offered only as a
// complete local set.
export function installedChoices(found, launch) {
  if (launch?.model_source === "cli") return [];
  const choices = [];
  if (found?.brevix) choices.push({ model: "brevix" });
  if (found?.yue2) choices.push({ model: "yue2" });
  for (const set of Array.isArray(found?.orv15) ? found.orv15 : []) {
    if (!Array.isArray(set) || set.length !== 3 || !set.every((part) => typeof part === "string" && part)) continue;
    const [orv_lm, orv_dit, orv_vae] = set;
    choices.push({ model: "orvane-1.5", orv_lm, orv_dit, orv_vae });
  }
  if (found?.orv10) choices.push({ model: "orvane-1.0" });
  const build = offeredBuild(found?.audiocpp, launch);
  if (build) for (const id of buildRecipes(found.audiocpp, build)) choices.push({ model: "audiocpp", audiocpp: id });
  return choices;
}

// The task of a choice: an audio.cpp recipe's kind from the inventory, else music.
export function choiceTask(choice, inventory) {
  if (choice.model !== "audiocpp") return "music";
  const kind = inventory?.models?.[choice.audiocpp];
  return ["music", "tts", "sfx"].includes(kind) ? kind : "music";
}

// The running selection as the launch document tells it, over the defaults.
export function currentChoice(launch) {
  const current = { model: "brevix", orv_vae: "official" };
  for (const key of ["model", "orv_lm", "orv_dit", "orv_vae", "audiocpp"]) {
    if (launch?.[key] != null) current[key] = launch[key];
  }
  return current;
}

export const isCurrentChoice = (choice, current) => Object.keys(choice).every((key) => choice[key] === current[key]);

// The tile image of a model in the settings picker.
export function modelImage(model) {
  if (model === "yue2") return "/yue-mark.svg";
  if (model === "orvane-1.5" || model === "orvane-1.0") return "/orvane.png";
  return "/logo.jpg";
}

// The search text for community adapters of the running model; an XL DiT's
// adapters do not load on the smaller one, so it is searched by name.
export function loraQuery(info) {
  const model = runningModel(info) ?? "brevix";
  if (model === "yue2") return "YuE2 LoRA";
  if (model === "orvane-1.0") return "Orvane-v1 LoRA";
  if (model === "orvane-1.5") {
    const dit = info?.orv_dit;
    return typeof dit === "string" && dit.startsWith("xl-") ? `orvane-1.5-${dit} LoRA` : "Orvane-v1.5 LoRA";
  }
  return "Tunewick-V1-Brevix LoRA";
}

export const LORA_SEARCH = "https://huggingface.co/models?search=";
export const loraSearchAddress = (info) => LORA_SEARCH + encodeURIComponent(loraQuery(info));
