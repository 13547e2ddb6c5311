// What the benchmark dialog makes of the options document and of a report:
// labels, the recipe count, the status line, the headline figures and the
// plot's scale and key. Pure functions of their arguments (and of the page
// language through t); the dialog's views (profile-form.js, profile-report.js,
// profile-plots.js) put them on the page.
import { ownPart, t } from "./i18n.js";

// A report id the service made: only such an id goes into an address.
export const SERVICE_ID = /^(?:[0-9a-f]{32}|reference)$/;

export const isNumber = (value) => typeof value === "number" && Number.isFinite(value);
export const one = (value) => (isNumber(value) ? value.toFixed(1) : "—");
export const gib = (mib) => (isNumber(mib) ? (mib / 1024).toFixed(2) : "—");

export const STAGES = [
  ["plan", "Plan"],
  ["abc", "ABC"],
  ["music", "Music"],
];

// "vLLM + PyTorch" for pytorch, else the back end in capitals.
export const backendLabel = (backend) => (backend === "pytorch" ? "vLLM + PyTorch" : String(backend ?? "").toUpperCase());

export const modeText = (mode) => (mode === "stream" ? t("profile.stream") : mode === "whole" ? t("profile.whole") : String(mode ?? ""));

export function rowLabel(row) {
  const parts = [row?.model, row?.backend == null ? "" : backendLabel(row.backend), row?.precision, modeText(row?.mode)];
  if (row?.concurrency != null) parts.push(`AR ×${row.concurrency}`);
  if (row?.swaps === true) parts.push(t("profile.swap"));
  return parts.filter((part) => part != null && part !== "").map(ownPart).join(" · ");
}

export function widthLabel(width, device) {
  if (width == null) return t("profile.config");
  if (width === 16) return device?.backend === "cpp" || device?.lm === "cpp" ? "FP16" : "BF16";
  return `INT${width}`;
}

// "24 GiB VRAM": one decimal without a trailing ".0".
export function capacity(totalMib, unified) {
  if (!isNumber(totalMib)) return t("profile.capacityUnknown");
  const value = String(Math.round((totalMib / 1024) * 10) / 10);
  return t(unified ? "profile.unifiedCapacity" : "profile.vramCapacity", { gib: value });
}

// Songs and generations of the checked boxes, and the recipe line.
export function recount(device, checked) {
  const songs = checked.samples.length;
  const runs = songs * checked.bits.length * checked.modes.length * checked.concurrency.length;
  let recipe = "";
  if (device && runs === 0) recipe = t("profile.selectOne");
  if (device && runs > 0) {
    recipe = [
      backendLabel(device.backend),
      checked.bits.map((width) => widthLabel(width, device)).join("/"),
      checked.modes.map(modeText).join("/"),
      `AR ×${checked.concurrency.join("/")}`,
      runs === songs ? t("profile.songsOnly", { songs }) : t("profile.jobs", { songs, runs }),
    ].map(ownPart).join(" · ");
  }
  return { songs, runs, recipe, ready: Boolean(device) && runs > 0 };
}

// The boxes checked when the count field says `count`: the checked ones
// first in their order, then the unchecked ones, the first n of those.
export function countedChecks(checks, count) {
  const n = Math.min(Math.max(Number.isFinite(Math.floor(count)) ? Math.floor(count) : 1, 1), checks.length);
  const order = [...checks.keys()].filter((i) => checks[i]).concat([...checks.keys()].filter((i) => !checks[i]));
  const chosen = new Set(order.slice(0, n));
  return checks.map((_, i) => chosen.has(i));
}

const PHASES = { detect: "profile.detect", load: "profile.load", warmup: "profile.warmup", generate: "profile.generate", restore: "profile.restore", export: "profile.exporting" };

export function statusLine(report) {
  if (!report) return t("profile.noReports");
  const parts = [t(report.profile_mode === "reused" ? "profile.samplesSource" : "profile.localRun")];
  if (report.total_samples) parts.push(t("profile.measuredCount", { n: report.completed_samples ?? 0, total: report.total_samples }));
  if (report.status === "running") {
    const phase = report.progress?.phase;
    if (PHASES[phase]) parts.push(t(PHASES[phase]));
    const running = (report.progress?.live_samples ?? []).map((sample) => sample?.id).filter(Boolean);
    if (running.length) parts.push(running.join(", "));
  } else if (report.profile_mode !== "reused" && isNumber(report.finished_at) && isNumber(report.started_at)) {
    const total = Math.round(report.finished_at - report.started_at);
    parts.push(t("profile.wallTime", { m: Math.floor(total / 60), s: total % 60 }));
  }
  return parts.join(" · ");
}

// Up to four key figures of a row: [value text, label].
export function headline(row, memory) {
  const stats = row?.statistics ?? {};
  const figures = [];
  if (isNumber(stats.first_pcm_seconds?.mean)) figures.push([`${stats.first_pcm_seconds.mean.toFixed(1)} s`, t("profile.scoreFirst")]);
  if (isNumber(stats.inverse_rtf?.mean)) figures.push([`${stats.inverse_rtf.mean.toFixed(2)}×`, t("profile.scoreSpeed")]);
  if (isNumber(stats.generation_seconds?.mean)) figures.push([`${stats.generation_seconds.mean.toFixed(1)} s`, t("profile.scoreTotal")]);
  if (isNumber(memory?.device_peak_increase_mib)) figures.push([`${gib(memory.device_peak_increase_mib)} GiB`, t("profile.netPeak")]);
  return figures;
}

// The comparison block's lines, or one text when there is nothing to compare.
export function comparisonLines(report, row) {
  if (!report?.comparison) return [];
  if (report.comparison.compatible === false) return [t("profile.incompatible")];
  const signed = (value, unit) => `${value > 0 ? "+" : ""}${value.toFixed(1)}${unit}`;
  const lines = [];
  if (isNumber(row?.delta_realtime_percent)) lines.push(`${t("profile.batchDelta")} ${signed(row.delta_realtime_percent, "%")}`);
  if (isNumber(row?.delta_device_peak_increase_mib)) lines.push(`${t("profile.netPeak")} ${signed(row.delta_device_peak_increase_mib, " MiB")}`);
  for (const [stage, name] of STAGES) {
    const delta = row?.delta_stage_tok_s?.[stage];
    if (isNumber(delta)) lines.push(`${name} ${signed(delta, " tok/s")}`);
  }
  return lines.length ? lines : [t("profile.noMatch")];
}

// The AR chart's scale: the largest value rounded up to a whole multiple of
// the power of ten at or below it (37 → 40, 380 → 400, 1200 → 2000).
export function rateScale(values) {
  const top = Math.max(1, ...values.filter(isNumber));
  const step = 10 ** Math.floor(Math.log10(top));
  return Math.ceil(top / step) * step;
}

// A saved report in the selects: its start time, " · ", its revision's first
// seven characters, else its version.
export function reportName(entry, locale) {
  const when = isNumber(entry?.started_at) ? new Date(entry.started_at * 1000).toLocaleString(locale) : "";
  const revision = typeof entry?.revision === "string" && entry.revision ? entry.revision.slice(0, 7) : entry?.version ?? "";
  return [when, revision].filter(Boolean).join(" · ") || String(entry?.id ?? "");
}

export const REPORT_ADDRESS = /^#profile(?:\/(reference|[0-9a-f]{32}))?$/;

// The dialog an address fragment asks for: null when none, else the report
// id ("" for the latest).
export function addressReport(hash) {
  const match = REPORT_ADDRESS.exec(hash);
  return match ? match[1] ?? "" : null;
}

// The query of a report request: the id and comparison percent-encoded.
export function reportQuery({ id, compact, compare }) {
  const parts = [];
  if (id) parts.push(`id=${encodeURIComponent(id)}`);
  if (compact) parts.push("compact=1");
  if (compare && id !== "reference") parts.push(`compare=${encodeURIComponent(compare)}`);
  return parts.length ? `/api/profile?${parts.join("&")}` : "/api/profile";
}
