// The model service's readiness as far as making songs needs it: waiting for
// the service at start, the model chip, following a warming service until it
// is ready, and the service's settings that fix parts of the form.
import { serverText, t } from "../i18n.js";
import { $, setFlag, setText, sleep } from "./dom.js";
import { api } from "./service.js";
import { announce, state } from "./state.js";

const KNOWN = new Set(["cold", "warming", "ready", "failed", "profiling"]);
const NOTES = { warming: "model.warming.note", failed: "model.failed.note" };

// Why the models are held, as the service tells it: its own cause (a worker
// that stopped, a full disk), else for a failed warm-up the models that did
// not load; then where the service log is. `failure` is what the start-up
// and launch documents said ({loads: [{name, error}], log}).
function readinessLine(readiness, info, failure = {}) {
  if (readiness === "offline") return t("model.offline.note");
  if (readiness === "ready") return "";
  const cause = typeof info?.cause === "string" && info.cause ? serverText(info.cause) : null;
  const parts = [cause ?? (NOTES[readiness] ? t(NOTES[readiness]) : "")];
  if (readiness === "failed") {
    if (!cause) {
      for (const load of failure.loads ?? []) parts.push(t("settings.runtime.load_failed", { name: load.name, error: serverText(load.error) }));
    }
    if (failure.log) parts.push(t("model.failed.log", { path: failure.log }));
  }
  return parts.filter(Boolean).join(" ");
}

// What the start-up and launch documents say of a failure, read once per
// failed spell: the models that did not load, and the service log's path.
let failure = {};
let spell = 0; // the failed spell being read, 0 outside one
let spells = 0;

async function readFailure() {
  const mine = (spell = ++spells);
  const read = (path) => api(path).then((reply) => reply.json(), () => null);
  const [startup, launch] = await Promise.all([read("/api/startup"), read("/api/launch")]);
  if (mine !== spell) return;
  const loads = (Array.isArray(startup?.models) ? startup.models : [])
    .filter((load) => load?.status === "failed" && typeof load.name === "string")
    .map((load) => ({ name: load.name, error: typeof load.error === "string" ? load.error : "" }));
  failure = { loads, log: typeof launch?.log === "string" && launch.log ? launch.log : null };
  if (readinessOf(state.lastInfo) === "failed") showReadinessLine(state.lastInfo);
}

function showReadinessLine(info) {
  const readiness = state.mode === "live" ? readinessOf(info) : "offline";
  const line = $("model-readiness");
  const text = readinessLine(readiness, info, failure);
  setText(line, text);
  if (line.title !== text) line.title = text;
  // A held service's reason is read whole, not cut to the top bar's row.
  line.classList.toggle("held", readiness === "failed" || Boolean(info?.cause));
}

// Asks until the service answers; it never gives up.
export async function waitForService() {
  setText($("model-readiness"), t("model.wait.note"));
  for (;;) {
    try {
      return await (await api("/api/info")).json();
    } catch {
      await sleep(1000);
    }
  }
}

export function readinessOf(info) {
  return info?.readiness ?? "ready";
}

export function applyInfo(info) {
  state.lastInfo = info;
  const readiness = state.mode === "live" ? readinessOf(info) : "offline";
  state.modelReady = readiness === "ready";
  const chip = $("model-chip");
  chip.dataset.state = readiness;
  setText($("model-state"), t(KNOWN.has(readiness) || readiness === "offline" ? `model.${readiness}` : "model.connecting"));
  const backends = [info?.lm_backend, info?.audio_backend].filter(Boolean).join(" · ");
  setText($("backend"), [backends, info?.brevix_precision].filter(Boolean).join(" · "));
  if (readiness !== "failed") {
    spell = 0;
    failure = {};
  } else if (!spell) {
    readFailure();
  }
  showReadinessLine(info);
  // The PyTorch audio back end has no guidance scale.
  const guidance = info?.audio_backend === "pytorch";
  setFlag($("cfg-field"), "hidden", guidance);
  setFlag($("form").elements.namedItem("cfg_scale"), "disabled", guidance);
  if (info?.brevix_precision) {
    const bits = { BF16: "16", "8-bit": "8", "4-bit": "4" }[info.brevix_precision];
    if (bits) $("weight-bits").value = bits;
  }
  announce("info");
  announce("status");
}

// A warming or benchmarking service is asked again each second until it is
// ready, cold or failed.
export async function followReadiness() {
  while (state.mode === "live" && ["warming", "profiling"].includes(readinessOf(state.lastInfo))) {
    await sleep(1000);
    try {
      applyInfo(await (await api("/api/info")).json());
    } catch {
      setText($("model-readiness"), t("model.retry.note"));
    }
  }
}

export async function updateModels() {
  applyInfo(await (await api("/api/info")).json());
  await followReadiness();
}
