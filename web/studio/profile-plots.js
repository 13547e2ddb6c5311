// The benchmark dialog's plot of the row shown: the songs with their first
// sound and a sample's timeline, the language model's rates per stage, the
// memory, or the configurations side by side. A plot is drawn again only
// when what it shows changed (its key), so that a poll does not rebuild the
// buttons under the pointer; the focused button keeps its focus.
import { language, ownPart, t } from "./i18n.js";
import { exampleFamily } from "./prompts.js";
import { renderTimeline } from "./stage-timeline.js";
import { element, figure } from "./app/dom.js";
import * as view from "./profile-data.js";
import { announce, chooseRow, profile } from "./profile-state.js";

const GENRES = { Country: "country", Pop: "pop", Dance: "dance", Electronic: "electronic", Metal: "metal", "Hip Hop": "hip_hop", "Regional Music": "regional" };
const STATUS_KEYS = new Set(["pending", "running", "ok", "oom", "error", "unsupported", "skipped", "unavailable", "stopped", "interrupted", "failed", "complete"]);

let plotKey = "";

export const statusText = (status) => (STATUS_KEYS.has(status) ? t(`profile.${status}`) : String(status ?? ""));

// The next plot is drawn whatever its key.
export const forgetPlot = () => (plotKey = "");

function languageName(code) {
  if (!code) return t("profile.instrumental");
  try {
    return new Intl.DisplayNames([language], { type: "language" }).of(code) || code;
  } catch {
    return code;
  }
}

// The running row's live figures belong to the row the benchmark is on.
const liveApplies = () => profile.report?.status === "running" && profile.report.progress?.index === profile.row;

function shownSamples(row) {
  const own = Array.isArray(row?.samples) ? row.samples : [];
  if (!liveApplies()) return { samples: own, live: [] };
  const live = Array.isArray(profile.report.progress?.live_samples) ? profile.report.progress.live_samples : [];
  const ids = new Set(own.map((sample) => sample.id));
  return { samples: [...own, ...live.filter((sample) => !ids.has(sample.id))], live };
}

function sampleTitle(id) {
  const listed = (profile.report?.suite?.samples ?? []).find((sample) => sample.id === id);
  if (!listed) return String(id ?? "");
  const family = exampleFamily(listed.example_id);
  const genre = GENRES[family] ? t(`profile.genre.${GENRES[family]}`) : family;
  const spoken = languageName(listed.language);
  const label = spoken && genre ? t("profile.sampleLabel", { language: spoken, genre }) : spoken || genre;
  return `${id}\u3000${label}`;
}

// A bar's value: its figure and unit in that order in either direction.
function figureCell(text) {
  const cell = element("span", "value");
  cell.append(figure(text));
  return cell;
}

export function shownMemory(row) {
  if (liveApplies() && profile.report.progress?.memory) return profile.report.progress.memory;
  return row?.memory ?? row?.configuration?.load_memory ?? null;
}

function key(report, row, samples, live) {
  return JSON.stringify([
    report.id, profile.row, profile.view, profile.pin, profile.axis, profile.metric, language,
    samples.map((s) => [s.id, s.status, s.elapsed, s.windows?.length, s.generation_seconds]),
    row.status, report.status,
    live.map((s) => [s.id, s.live_stage?.stage, s.live_stage?.tok_s]),
    report.progress?.memory?.latest?.time ?? null,
    (report.rows ?? []).map((r) => r.status),
  ]);
}

export function drawPlot(plot, report, row) {
  const { samples, live } = shownSamples(row);
  const next = key(report, row, samples, live);
  if (next === plotKey) return;
  plotKey = next;
  const focused = [...plot.querySelectorAll("button")].indexOf(document.activeElement);
  const draw = { songs: songsView, ar: rateView, memory: memoryView, configs: configsView }[profile.view] ?? songsView;
  plot.replaceChildren(...draw(report, row, samples, live));
  if (focused >= 0) plot.querySelectorAll("button")[focused]?.focus({ preventScroll: true });
}

function memoryView(report, row) {
  const memory = shownMemory(row) ?? {};
  const pairs = [
    ["profile.netPeak", memory.device_peak_increase_mib],
    ["profile.baselineMemory", memory.baseline_device_used_mib],
    ["profile.absolutePeak", memory.peak_device_used_mib ?? memory.device_used_mib],
    ["profile.memDevice", memory.latest?.device_used_mib],
    ["profile.memPhysical", memory.worker_footprint_mib],
    ["profile.memProcess", memory.worker_rss_mib],
  ].filter(([, value]) => view.isNumber(value));
  if (!pairs.length) return [element("p", "hint", t("profile.noMemory"))];
  const list = element("dl", "profile-memory");
  for (const [label, value] of pairs) {
    const cell = element("dd");
    cell.append(figure(`${view.gib(value)} GiB`));
    list.append(element("dt", null, t(label)), cell);
  }
  const nodes = [list];
  const device = view.isNumber(memory.device_used_mib) || view.isNumber(memory.latest?.device_used_mib) || view.isNumber(memory.peak_device_used_mib);
  if (device && !view.isNumber(memory.baseline_device_used_mib)) nodes.push(element("p", "hint", t("profile.baselineMissing")));
  return nodes;
}

function configsView(report, row) {
  const axes = [["profile.quant", "precision"], ["profile.outputMode", "mode"], ["profile.parallel", "concurrency"]];
  const metrics = [["profile.scoreTotal", "generation_seconds"], ["profile.scoreFirst", "first_pcm_seconds"], ["profile.scoreSpeed", "inverse_rtf"]];
  const bar = element("div", "profile-axes");
  for (const [label, axis] of axes) {
    const button = element("button", null, t(label));
    button.type = "button";
    button.setAttribute("aria-pressed", String(profile.axis === axis));
    button.addEventListener("click", () => ((profile.axis = axis), announce("choice", { replot: true })));
    bar.append(button);
  }
  const select = element("select");
  select.setAttribute("aria-label", t("profile.plotMetric"));
  for (const [label, metric] of metrics) {
    const option = element("option", null, t(label));
    option.value = metric;
    select.append(option);
  }
  select.value = profile.metric;
  select.addEventListener("change", () => ((profile.metric = select.value), announce("choice", { replot: true })));
  bar.append(select);
  // The rows that differ from the shown one only along the axis.
  const fields = ["model", "backend", "precision", "mode", "concurrency"].filter((field) => field !== profile.axis);
  const compared = (report.rows ?? []).map((other, index) => ({ other, index })).filter(({ other }) => fields.every((field) => other[field] === row[field]));
  const means = compared.map(({ other }) => other.statistics?.[profile.metric]?.mean);
  const largest = Math.max(1, ...means.filter(view.isNumber));
  const suite = report.suite?.samples?.length ?? 0;
  const chart = element("div", "profile-bars");
  compared.forEach(({ other, index }, i) => {
    const name = ownPart(profile.axis === "mode" ? view.modeText(other.mode) : profile.axis === "concurrency" ? `AR ×${other.concurrency}` : String(other.precision ?? ""));
    const succeeded = other.statistics?.generation_seconds?.n ?? 0;
    const mean = means[i];
    const value = view.isNumber(mean) ? (profile.metric === "inverse_rtf" ? `${mean.toFixed(2)}×` : `${mean.toFixed(1)} s`) : statusText(other.status);
    const button = element("button", "bar-row");
    button.type = "button";
    const fill = element("span", "fill");
    fill.style.width = `${view.isNumber(mean) ? Math.min(100, (mean / largest) * 100) : 0}%`;
    const label = succeeded < suite ? `${name} · ${succeeded}/${suite}` : name;
    button.append(Object.assign(element("span", "name", label), { title: label }), fill, figureCell(value));
    button.addEventListener("click", () => {
      profile.view = "songs";
      chooseRow(index);
    });
    chart.append(button);
  });
  return [bar, chart];
}

function rateView(report, row, samples, live) {
  const lines = view.STAGES.map(([stage, name]) => {
    const stats = row.statistics?.[stage] ?? row.statistics?.stages?.[stage] ?? {};
    const rates = live.filter((s) => s.live_stage?.stage === stage && view.isNumber(s.live_stage?.tok_s)).map((s) => s.live_stage.tok_s);
    const now = rates.length ? rates.reduce((a, b) => a + b, 0) / rates.length : null;
    return { name, mean: stats.mean, sd: stats.sd, now };
  });
  const scale = view.rateScale(lines.flatMap(({ mean, sd, now }) => [view.isNumber(mean) ? mean + (view.isNumber(sd) ? sd : 0) : null, now]));
  const chart = element("div", "profile-rates");
  chart.append(element("h4", null, "AR · tok/s"), element("p", "hint", t("profile.rateLegend")));
  for (const { name, mean, sd, now } of lines) {
    const line = element("div", "rate-line");
    const track = element("span", "track");
    if (view.isNumber(mean) && view.isNumber(sd) && sd > 0) {
      const band = element("span", "band");
      band.style.left = `${(Math.max(0, mean - sd) / scale) * 100}%`;
      band.style.width = `${((Math.min(scale, mean + sd) - Math.max(0, mean - sd)) / scale) * 100}%`;
      track.append(band);
    }
    if (view.isNumber(mean)) {
      const marker = element("span", "marker");
      marker.style.left = `${(mean / scale) * 100}%`;
      track.append(marker);
    }
    if (now != null) {
      const dot = element("span", "dot");
      dot.style.left = `${(now / scale) * 100}%`;
      track.append(dot);
    }
    const values = view.isNumber(mean) ? `${mean.toFixed(1)} ± ${view.isNumber(sd) ? sd.toFixed(1) : "0.0"}` : "—";
    line.append(element("span", "name", name), track, element("span", "value", values));
    if (now != null) line.append(element("span", "live", `${t("profile.rateNow")} ${now.toFixed(1)}`));
    chart.append(line);
  }
  const axis = element("div", "axis");
  axis.append(element("span", null, "0"), element("span", null, `${scale} tok/s`));
  chart.append(axis);
  return [chart];
}

function songsView(report, row, samples, live) {
  if (!samples.length) return [element("p", "hint", t("profile.noSamples"))];
  const nodes = [];
  const running = report.status === "running";
  if (live.length) {
    const current = live.find((sample) => sample.live_stage);
    if (current) {
      const line = element("p", "live-rate");
      const stage = view.STAGES.find(([stageKey]) => stageKey === current.live_stage.stage)?.[1] ?? "";
      line.append(element("strong", null, view.one(current.live_stage.tok_s)), ` tok/s · ${stage} · ${sampleTitle(current.id)}`);
      nodes.push(line);
    }
    const device = profile.report.progress?.memory?.latest?.device_used_mib;
    nodes.push(element("p", "hint", `${t("profile.memDevice")} · ${view.gib(device)} GiB`));
  }
  nodes.push(element("p", "legend", t("profile.scoreFirst")));
  const largest = Math.max(1, ...samples.map((s) => s.first_pcm_seconds).filter(view.isNumber));
  // The pinned sample's timeline, else the one being made, else the first.
  const detail = samples.find((s) => s.id === profile.pin) ?? live[0] ?? samples[0];
  const chart = element("div", "profile-bars");
  for (const sample of samples) {
    const button = element("button", "bar-row");
    button.type = "button";
    const fill = element("span", "fill");
    const first = sample.first_pcm_seconds;
    fill.style.width = `${view.isNumber(first) ? Math.min(100, (first / largest) * 100) : 0}%`;
    fill.append(element("span", "marker"));
    button.append(Object.assign(element("span", "name", sampleTitle(sample.id)), { title: sampleTitle(sample.id) }), fill, figureCell(view.isNumber(first) ? `${first.toFixed(1)} s` : "—"));
    button.setAttribute("aria-pressed", String(profile.pin === sample.id || (running && !profile.pin && sample === detail)));
    button.addEventListener("click", () => {
      profile.pin = profile.pin === sample.id ? null : sample.id;
      announce("choice");
    });
    chart.append(button);
  }
  nodes.push(chart);
  if (detail && (running || profile.pin)) nodes.push(...timeline(detail));
  return nodes;
}

// The language model's stages start after the sample's wait in the queue;
// the audio windows are placed by when each ended.
function timeline(sample) {
  const items = [];
  const queue = view.isNumber(sample.queue_seconds) ? sample.queue_seconds : 0;
  for (const [stage, name] of view.STAGES) {
    const span = sample.stages?.[stage];
    if (view.isNumber(span?.start) && view.isNumber(span?.end)) {
      items.push({ lane: "lm", stage, label: name, start: Math.max(0, span.start - queue), end: Math.max(0, span.start - queue) + (span.end - span.start), seconds: span.end - span.start });
    }
  }
  const live = sample.live_stage;
  if (live && view.isNumber(live.start) && view.isNumber(live.seconds) && live.seconds > 0) {
    const name = view.STAGES.find(([stageKey]) => stageKey === live.stage)?.[1] ?? String(live.stage ?? "");
    items.push({ lane: "lm", stage: live.stage, label: name, start: live.start, end: live.start + live.seconds, seconds: live.seconds });
  }
  for (const window of sample.windows ?? []) {
    if ((window.event === "dit" || window.event === "decoder") && view.isNumber(window.seconds) && view.isNumber(window.elapsed)) {
      items.push({ lane: window.event, stage: window.event, label: `${window.start}–${window.end}`, start: Math.max(0, window.elapsed - window.seconds), end: window.elapsed, seconds: window.seconds });
    }
  }
  const end = view.isNumber(sample.generation_seconds) ? sample.generation_seconds : view.isNumber(sample.elapsed) ? sample.elapsed : 0;
  const complete = sample.status === "ok" || sample.status === "complete";
  const board = element("div", "profile-timeline");
  const summary = element("p", "hint");
  renderTimeline(board, summary, items, view.isNumber(sample.first_pcm_seconds) ? sample.first_pcm_seconds : null, complete, end);
  return [element("h4", null, `${sampleTitle(sample.id)} · ${t("trace.title")}`), board, summary];
}
