// How the page names a generation model, from a state document or a song's
// saved options (both carry `model` and its choices). Pure functions.

const FIXED = { brevix: ["Brevix", "Brevix LM → DiT → Decoder"], "orvane-1.0": ["Orvane 1.0", "UMT5 → DiT → TonarchAE + Vocoder"], yue2: ["YuE2", "YuE2 AR → NAR → VAE"] };
const RECIPES = { supertonic: "Supertonic 3", "moss-sfx": "MOSS SoundEffect v2", "brevix-q4": "Brevix · Q4", "brevix-q8": "Brevix · Q8", "brevix-f16": "Brevix · F16" };

// The label and path of an audio.cpp recipe id.
function recipe(id, family) {
  if (typeof id !== "string" || !id) return { label: "audio.cpp", path: family || "audio.cpp" };
  if (RECIPES[id]) return { label: RECIPES[id], path: family || "audio.cpp" };
  const kokoro = /^cpp-tts-kokoro_82m_(q8_0|bf16)$/.exec(id);
  if (kokoro) return { label: `Kokoro 82M · ${kokoro[1].toUpperCase()}`, path: "audio.cpp" };
  const words = id
    .replace(/^cpp-(?:tts|sfx|music)-/, "")
    .replace(/_/g, " ")
    .replace(/(^|\s)([a-z])/g, (_, space, letter) => space + letter.toUpperCase())
    .replace(/\bTts\b/g, "TTS");
  return { label: words, path: family || "audio.cpp" };
}

// {label, path} of the model a document names, with `brief` (the short
// label of library rows) for Orvane 1.5; null for a model the page does not
// know, or none named by a document that is not ready.
export function generationModel(info) {
  const model = info?.model ?? (info?.readiness == null || info.readiness === "ready" ? "brevix" : null);
  if (FIXED[model]) return { label: FIXED[model][0], path: FIXED[model][1] };
  if (model === "audiocpp") return recipe(info.audiocpp, info.family);
  if (model !== "orvane-1.5") return null;
  const dit = typeof info.orv_dit === "string" ? info.orv_dit : "";
  const xl = dit.startsWith("xl-");
  const brief = xl ? "Orvane 1.5 XL" : "Orvane 1.5";
  const variant = dit.endsWith("sft") ? "SFT" : "Turbo";
  const lm = info.orv_lm ? `${info.orv_lm} LM` : "LM";
  const ditPart = dit ? `${xl ? "4B" : "2B"} ${variant} DiT` : "DiT";
  const vae = info.orv_vae === "velkvae" ? "VelkVAE" : "VAE";
  return { label: dit ? `${brief} · ${variant}` : brief, brief, path: `${lm} → ${ditPart} → ${vae}` };
}
