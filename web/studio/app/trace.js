// The shown song's trace: the log lines and their copy, the timing reports
// sent to the service, and the stage timeline drawn from state.timeline.
import { t } from "../i18n.js";
import { renderTimeline } from "../stage-timeline.js";
import { $, blink, element } from "./dom.js";
import { api } from "./service.js";
import { state } from "./state.js";

const lines = [];

export function setupTrace() {
  $("copy-log").addEventListener("click", copyLog);
}

export function trace(label, seconds) {
  const line = typeof seconds === "number" && Number.isFinite(seconds) ? `${label}: ${seconds.toFixed(2)} s` : label;
  lines.push(line);
  $("trace").append(element("li", null, line));
}

export function clearTrace() {
  lines.length = 0;
  $("trace").replaceChildren();
}

async function copyLog() {
  const text = lines.map((line, i) => `${i + 1}. ${line}`).join("\n");
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    // Without clipboard access there is nothing more to do.
  }
  blink($("copy-log"), "trace.copied");
}

export function timing(bar) {
  if (!bar) return;
  state.timeline.push(bar);
  drawTimeline();
}

export function drawTimeline() {
  renderTimeline($("timeline"), $("timing-summary"), state.timeline, state.firstAudio, state.currentState === "complete");
}

// Timing reports: only for a fresh request, once per kind and shown version.
export function mark(kind) {
  if (!state.submitted || state.marks.has(kind)) return;
  state.marks.add(kind);
  const seconds = (performance.now() - state.submitted) / 1000;
  trace(t(`trace.${kind}`), seconds);
  metric(kind, seconds);
}

function metric(kind, seconds) {
  const version = state.active;
  if (!version) return;
  api(`/api/sessions/${version.id}/metrics`, { kind, seconds }).catch(() => {});
}

// A wait at the edge of the received audio, reported when playing resumes.
export function buffering(track, now) {
  const started = state.waits[track];
  if (now === "buffering") {
    if (started == null) state.waits[track] = performance.now();
    return;
  }
  if (started == null) return;
  delete state.waits[track];
  if (now === "playing") metric(`${track}_buffer`, (performance.now() - started) / 1000);
}
