// The runtime readout of the Settings dialog as rows of facts: what the
// service found (hardware), applied (back ends, precision, switches, memory
// budgets) and loaded at this start. Pure functions of the launch, start-up,
// service-options and state documents, in the page language.
import { serverText, t } from "../i18n.js";
import { backendName, generationModel, isWholeSong, readinessOf, runningModel, supportsStreaming } from "./models.js";
import { LAUNCH_SWITCHES, MIB, savedLaunch } from "./launch-choices.js";

const GIB = 1073741824;
const PLANNING_VENDORS = new Set(["nvidia", "apple", "amd", "musa"]);
const OVERRIDABLE = [
  "precision",
  "staged",
  "low_vram",
  "split_vocab",
  "decoder_half",
  "audio_vram_gib",
  "gpu_memory_utilization",
  "kv_cache_memory_bytes",
  "compile_audio",
];

const isObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);
const list = (value) => (Array.isArray(value) ? value : []);
const known = (value) => value !== undefined && value !== null && value !== "";
export const gib = (bytes) => (Number(bytes) / GIB).toFixed(1);
export const secondsText = (seconds) => `${Number(seconds).toFixed(1)} s`;

// The GPU the launch plan was made for.
export function planningGpu(gpus) {
  const all = list(gpus);
  return all.find((gpu) => PLANNING_VENDORS.has(gpu?.vendor)) ?? all[0] ?? null;
}

// What this start applied; explicit command-line memory budgets, which the
// launch decision does not report, take the place of the applied ones.
export function appliedChoices(found, config) {
  const applied = isObject(found?.applied) ? { ...found.applied } : {};
  for (const [key, option] of [["gpu_memory_utilization", "gpu-memory-utilization"], ["kv_cache_memory_bytes", "kv-cache-memory-bytes"]]) {
    const value = Number(config?.[option]);
    if (config?.[option] != null && Number.isFinite(value) && value > 0) applied[key] = value;
  }
  return applied;
}

// Saved manual choices that this start did not apply as saved.
export function overriddenChoices(found, applied) {
  const saved = savedLaunch(found);
  if (saved.mode !== "manual") return [];
  return OVERRIDABLE.filter((key) => key in saved && key in applied && JSON.stringify(saved[key]) !== JSON.stringify(applied[key]));
}

// The start-up document's GPU that goes with the planning GPU.
function sampledGpu(startup, planning) {
  const gpus = list(startup?.hardware?.gpus);
  const same = planning && gpus.find((gpu) => gpu?.name === planning.name);
  if (same) return same;
  return gpus.length === 1 || !planning ? gpus[0] ?? null : null;
}

const row = (key, value, state) => (known(value) ? { key, value: String(value), ...(state ? { state } : {}) } : null);

function gpuRow(launch, planning, sampled) {
  const name = planning?.name ?? sampled?.name;
  if (!known(name)) return null;
  const parts = [name];
  if (known(planning?.driver)) parts.push(t("settings.runtime.driver", { version: planning.driver }));
  if (launch?.hardware?.simulated === true) parts.push(t("settings.runtime.simulated"));
  return row("settings.runtime.gpu", parts.join(" · "));
}

function memoryRow(launch, planning, sampled) {
  const total = planning?.total_bytes ?? sampled?.total_bytes;
  if (!known(total)) return null;
  const free = planning?.free_bytes ?? sampled?.available_bytes;
  const unified = launch?.hardware?.unified_memory === true || sampled?.memory_kind === "Unified memory";
  const key = unified ? "settings.runtime.unified" : "settings.runtime.vram";
  const value = known(free) ? t("settings.runtime.free", { total: gib(total), free: gib(free) }) : `${gib(total)} GiB`;
  return { ...row(key, value), sampled: known(free) };
}

function backendRow(info, applied) {
  const lm = info?.lm_backend ?? applied.language_model;
  let audio = info?.audio_backend ?? applied.audio;
  if (!known(lm) && !known(audio)) return null;
  audio = known(audio) ? backendName(audio) + (known(info?.audio_device) ? ` (${info.audio_device})` : "") : "—";
  return row("settings.runtime.backend", t("settings.runtime.backend.value", { lm: known(lm) ? backendName(lm) : "—", audio }));
}

function generationRow(info, config, applied, model) {
  if (["yue2", "orvane-1.5", "orvane-1.0"].includes(model)) {
    const whole = t("profile.whole");
    return row("settings.generation", supportsStreaming(info) ? `${whole} / ${t("compose.streaming")}` : whole);
  }
  const staged = typeof config?.staged === "string" ? config.staged === "true" : applied.staged;
  if (typeof staged !== "boolean") return null;
  return row("settings.generation", t(staged ? "settings.staged.short" : "settings.streamed.short"));
}

function switchesRow(applied) {
  if (!LAUNCH_SWITCHES.some((name) => name in applied)) return null;
  const on = LAUNCH_SWITCHES.filter((name) => applied[name] === true).map((name) => t(`settings.${name}.short`));
  if (known(applied.audio_vram_gib)) on.push(t("settings.runtime.audio_cap", { n: applied.audio_vram_gib }));
  return row("settings.runtime.switches", on.length ? on.join(t("list.separator")) : t("settings.runtime.none"));
}

function vllmRow(applied) {
  const parts = [];
  if (known(applied.gpu_memory_utilization)) parts.push(t("settings.runtime.share", { percent: Math.round(Number(applied.gpu_memory_utilization) * 100) }));
  if (known(applied.kv_cache_memory_bytes)) parts.push(t("settings.runtime.kv", { n: Math.round(Number(applied.kv_cache_memory_bytes) / MIB) }));
  return parts.length ? row("settings.runtime.vllm", parts.join(" · ")) : null;
}

function configRow(launch, applied) {
  if (!known(launch?.mode)) return null;
  const somethingApplied = Object.keys(applied).length > 0;
  let value;
  if (launch.mode === "off") value = t("settings.runtime.mode.off");
  else if (somethingApplied) value = t(`settings.runtime.mode.${launch.mode}`);
  else value = t("settings.runtime.mode.unapplied");
  if (somethingApplied && known(launch.recommended?.tier)) value += ` · ${launch.recommended.tier}`;
  return row("settings.runtime.config", value);
}

function loadRow(startup) {
  const models = list(startup?.models).filter((model) => isObject(model) && known(model.name));
  if (models.length === 0) return null;
  let failed = false;
  const parts = models.map((model) => {
    if (model.status === "failed") {
      failed = true;
      return t("settings.runtime.load_failed", { name: model.name, error: serverText(model.error ?? "") });
    }
    return model.status === "loaded" && known(model.seconds) ? `${model.name} ${secondsText(model.seconds)}` : `${model.name} …`;
  });
  return row("settings.runtime.load", parts.join(" · "), failed ? "failed" : null);
}

const COMPONENTS = { lm: () => t("settings.runtime.lm"), dit: () => "DiT", decoder: () => t("settings.runtime.decoder") };

function warmupRow(startup) {
  const warmup = isObject(startup?.warmup) ? Object.entries(startup.warmup) : [];
  if (warmup.length === 0) return null;
  let failed = false;
  const parts = warmup.map(([component, step]) => {
    if (step?.status === "failed") failed = true;
    const label = COMPONENTS[component]?.() ?? component;
    return `${label} ${step?.status === "warmed" && known(step.seconds) ? secondsText(step.seconds) : "…"}`;
  });
  return row("settings.runtime.warmup", parts.join(" · "), failed ? "failed" : null);
}

// The readout's rows in order, each {key, value, state?}; rows without a
// value are left out. A memory row with a sampled free size says so.
export function runtimeFacts({ launch, startup, config, info }) {
  const applied = appliedChoices(launch, config);
  const planning = planningGpu(launch?.hardware?.gpus);
  const sampled = sampledGpu(startup, planning);
  const model = runningModel(info);
  const readiness = readinessOf(info);
  const precision = info?.lm_precision ?? info?.brevix_precision ?? (known(applied.precision) ? String(applied.precision).toUpperCase() : null);
  const startupSeconds = startup?.seconds ?? info?.warmup_seconds;
  return [
    row("settings.runtime.status", t(`model.${readiness}`), readiness),
    gpuRow(launch, planning, sampled),
    memoryRow(launch, planning, sampled),
    backendRow(info, applied),
    row("settings.runtime.precision", precision),
    row("settings.generation_model", generationModel(info)?.label),
    model === "orvane-1.5" ? row("settings.precision", info?.orv_lm) : null,
    isWholeSong(model) ? null : row("settings.loop_depth", launch?.loop_depth ?? info?.loop_depth),
    generationRow(info, config, applied, model),
    switchesRow(applied),
    vllmRow(applied),
    configRow(launch, applied),
    known(startupSeconds) ? row("settings.runtime.startup", secondsText(startupSeconds)) : null,
    loadRow(startup),
    warmupRow(startup),
  ].filter(Boolean);
}

// The readout's summary: the GPU, the language model's back end and the precision.
export function runtimeSummary({ launch, startup, config, info }) {
  const applied = appliedChoices(launch, config);
  const planning = planningGpu(launch?.hardware?.gpus);
  const gpu = planning?.name ?? sampledGpu(startup, planning)?.name;
  const lm = info?.lm_backend ?? applied.language_model;
  const precision = info?.lm_precision ?? info?.brevix_precision ?? (known(applied.precision) ? String(applied.precision).toUpperCase() : null);
  return [gpu, known(lm) ? backendName(lm) : null, precision].filter(known).join(" · ");
}
