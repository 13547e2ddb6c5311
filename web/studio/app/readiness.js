// The model service's readiness: the first contact at start, every state
// document applied to the page (the model chip, the readiness line, the
// precision and wake controls), following a warming service until it is
// ready, and the wake and precision-reload actions. What the other views
// make of a document they draw when "info" is announced.
import { language, ltrPart, ownPart, serverText, t } from "../i18n.js";
import { $, element, error, setFlag, setText, sleep } from "./dom.js";
import { icon } from "./icons.js";
import { api } from "./service.js";
import { announce, listen, state } from "./state.js";
import { readinessOf, runningModel } from "./models.js";

export { readinessOf };

const KNOWN = new Set(["cold", "warming", "ready", "failed", "profiling"]);
const NOTES = { warming: "model.warming.note", failed: "model.failed.note", cold: "model.cold", profiling: "model.profiling" };
const FRAMES_PER_SECOND = 25;
const BITS = { BF16: "16", "8-bit": "8", "4-bit": "4" };

const precisionText = (bits) => (String(bits) === "16" ? "BF16" : `${bits}-bit`);

// The loaded facts of a ready service, each as the chip's icon, text and
// tooltip and as a phrase of the readiness line.
function loadedFacts(info) {
  const facts = [];
  if (info?.brevix_precision) {
    const value = String(info.brevix_precision);
    facts.push({ icon: "precision", text: value, tip: t("model.tip.precision", { value }), phrase: value });
  }
  if (info?.loop_depth != null) {
    const n = info.loop_depth;
    facts.push({ icon: "loop", text: `×${n}`, tip: t("model.tip.loop_depth", { n }), phrase: t("model.loop_depth", { n }) });
  }
  if (info?.dit_window_frames != null) {
    const n = info.dit_window_frames;
    const seconds = new Intl.NumberFormat(language, { maximumFractionDigits: 2 }).format(Number(n) / FRAMES_PER_SECOND);
    facts.push({ icon: "window", text: String(n), tip: t("model.tip.window", { n, seconds }), phrase: t("model.window", { n }) });
  }
  return facts;
}

// Why the models are held, as the service tells it: its own cause (a worker
// that stopped, a full disk), else for a failed warm-up the models that did
// not load; then where the service log is. `failure` is what the start-up
// and launch documents said ({loads: [{name, error}], log}).
function readinessLine(readiness, info, failure = {}) {
  if (readiness === "offline") return t("model.offline.note");
  if (readiness === "connecting") return t("model.retry.note");
  // The line keeps the page's direction; each fact keeps its own ("BF16").
  if (readiness === "ready") return loadedFacts(info).map((fact) => ownPart(fact.phrase)).join(t("list.separator"));
  const cause = typeof info?.cause === "string" && info.cause ? serverText(info.cause) : null;
  const parts = [cause ?? t(NOTES[readiness] ?? NOTES.warming)];
  if (readiness === "failed") {
    if (!cause) {
      for (const load of failure.loads ?? []) parts.push(t("settings.runtime.load_failed", { name: load.name, error: serverText(load.error) }));
    }
    const log = failure.log ?? state.serviceLog;
    if (log) parts.push(t("model.failed.log", { path: ltrPart(log) }));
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

// While the service does not answer, the last document it sent no longer
// holds: the page shows it is reaching the service again.
let unreached = false;

const shownReadiness = (info) => (state.mode !== "live" ? "offline" : unreached ? "connecting" : readinessOf(info));

function showReadinessLine(info) {
  const readiness = shownReadiness(info);
  const line = $("model-readiness");
  const text = readinessLine(readiness, info, failure);
  setText(line, text);
  if (line.title !== text) line.title = text;
  // A held service's reason is read whole, not cut to the top bar's row.
  line.classList.toggle("held", readiness === "failed" || Boolean(info?.cause));
}

// The chip's facts are redrawn only when they or the language change, so a
// poll every second leaves their elements (and an open tooltip) alone.
let drawnFacts = "";

function showChip(info, readiness) {
  const chip = $("model-chip");
  chip.dataset.state = readiness;
  const label = t(KNOWN.has(readiness) || readiness === "offline" ? `model.${readiness}` : "model.connecting");
  setText($("model-state"), label);
  if (chip.title !== label) chip.title = label;
  // A service being reached again has no facts the page can vouch for.
  const facts = readiness === "offline" || readiness === "connecting" ? [] : loadedFacts(info);
  const key = JSON.stringify([language, facts]);
  if (key === drawnFacts) return;
  drawnFacts = key;
  $("backend").replaceChildren(
    ...facts.map((fact) => {
      const part = element("span", "fact");
      part.title = fact.tip;
      part.setAttribute("aria-label", fact.tip);
      part.append(icon(fact.icon), element("span", null, fact.text));
      return part;
    }),
  );
}

function showModelControls(info, readiness) {
  setFlag($("model-controls"), "hidden", info?.can_initialize !== true);
  const held = readiness !== "ready" || Boolean(info?.busy);
  setFlag($("weight-bits"), "disabled", held);
  setFlag($("initialize-model"), "disabled", held);
  setFlag($("wake-models"), "hidden", readiness !== "cold");
  // The PyTorch audio back end has no guidance scale.
  const guidance = info?.audio_backend === "pytorch";
  setFlag($("cfg-field"), "hidden", guidance);
  setFlag($("form").elements.namedItem("cfg_scale"), "disabled", guidance);
}

// Applies a state document to the whole page.
export function showModelReadiness(info) {
  const previous = state.lastInfo;
  state.lastInfo = info;
  const readiness = shownReadiness(info);
  state.modelReady = readiness === "ready";
  // A source chosen for one model is never sent to another.
  if (previous && runningModel(previous) !== runningModel(info)) announce("model", previous);
  showChip(info, readiness);
  showModelControls(info, readiness);
  if (readiness !== "failed") {
    spell = 0;
    failure = {};
  } else if (!spell) {
    readFailure();
  }
  showReadinessLine(info);
  announce("info");
  announce("status");
}

// A warming or benchmarking service is asked again each second until it is
// ready, cold or failed. One loop at a time: a second caller shares it.
let waiting = null;

export function waitForModel() {
  waiting ??= (async () => {
    try {
      while (state.mode === "live" && !state.modelReady) {
        await sleep(1000);
        try {
          showModelReadiness(await (await api("/api/info")).json());
        } catch {
          setText($("model-readiness"), t("model.retry.note"));
          continue;
        }
        if (["cold", "failed"].includes(readinessOf(state.lastInfo))) break;
      }
    } finally {
      waiting = null;
    }
  })();
  return waiting;
}

// This page's retired local preview address; its songs live on at the
// root page of the address that replaced it.
const RETIRED = { host: "127.0.0.1", port: "18765", moved: "http://127.0.0.1:18768/" };

function showOffline() {
  const chip = $("model-chip");
  chip.dataset.state = "offline";
  setText($("model-state"), t("model.offline"));
  setText($("model-readiness"), t("model.offline.note"));
  error(t("model.offline.note"));
  const generate = $("generate");
  generate.dataset.i18n = "model.offline.button";
  setText(generate, t("model.offline.button"));
  if (location.hostname === RETIRED.host && location.port === RETIRED.port) location.replace(RETIRED.moved);
}

// The service's state document, asked for once a second until it answers;
// it never gives up.
async function answer() {
  for (;;) {
    try {
      return await (await api("/api/info")).json();
    } catch {
      await sleep(1000);
    }
  }
}

// Asks until the service answers, and resolves with its first document.
export async function connectToModel() {
  setText($("model-readiness"), t("model.wait.note"));
  const info = await answer();
  state.mode = info?.mode;
  if (state.mode !== "live") {
    state.lastInfo = info;
    showOffline();
    return info;
  }
  showModelReadiness(info);
  const bits = BITS[info?.brevix_precision];
  if (bits) $("weight-bits").value = bits;
  return info;
}

// A service that went away after the first contact is waited for as at
// the first contact: nothing can be submitted meanwhile, and once it answers
// the notice that it did not goes, its readiness shows, a warming service is
// followed and the library is read again. One wait at a time: every call
// that fails meanwhile announces the same loss.
let reaching = null;

function reachAgain() {
  if (state.mode !== "live") return;
  reaching ??= (async () => {
    try {
      unreached = true;
      showModelReadiness(state.lastInfo);
      // A call has just found nothing: the next try is a second away.
      await sleep(1000);
      const info = await answer();
      unreached = false;
      if ($("notice").textContent === t("error.unreachable")) error("");
      showModelReadiness(info);
      announce("history");
      if (["warming", "profiling"].includes(readinessOf(info))) waitForModel();
    } finally {
      reaching = null;
    }
  })();
}

async function wake() {
  error("");
  try {
    await api("/api/model/wake", {});
    showModelReadiness(await (await api("/api/info")).json());
    await waitForModel();
  } catch (failure) {
    error(failure.message);
  }
}

async function initialize() {
  const bits = $("weight-bits").value;
  const expected = precisionText(bits);
  error("");
  try {
    showModelReadiness(await (await api("/api/model/initialize", { weight_bits: Number(bits) })).json());
    await waitForModel();
    const info = await (await api("/api/info")).json();
    showModelReadiness(info);
    if (info?.brevix_precision !== expected) error(t("model.initialize.failed", { precision: info?.brevix_precision ?? "—" }));
  } catch (failure) {
    error(failure.message);
  }
}

// The benchmark dialog's hook: it reads the state again when a benchmark
// starts or ends, and a running one is followed without being awaited.
export async function updateModels() {
  showModelReadiness(await (await api("/api/info")).json());
  if (readinessOf(state.lastInfo) === "profiling") waitForModel();
}

export function setupReadiness() {
  listen("unreachable", reachAgain);
  $("wake-models").addEventListener("click", wake);
  $("initialize-model").addEventListener("click", initialize);
  // The launch document names the service log a failed warm-up points to.
  listen("launch", () => {
    if (state.mode === "live" && readinessOf(state.lastInfo) === "failed") showReadinessLine(state.lastInfo);
  });
}
