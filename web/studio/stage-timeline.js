// The stage timeline of a song: one row per model lane with a bar per stage
// or window, a tick at the first audio, the lanes' totals and a time axis.
import { t } from "./i18n.js";

const LANES = [
  ["lm", "trace.lane.lm"],
  ["dit", "trace.lane.dit"],
  ["decoder", "trace.lane.decoder"],
];
const STAGES = [
  ["plan", "sampling.plan"],
  ["abc", "sampling.score"],
  ["music", "sampling.music"],
];
const STAGE_COLOURS = { plan: "#bd9dff", abc: "#f1b65e", music: "#57cedb" };
const LANE_COLOURS = { lm: "#a996ff", dit: "#2f5bff", decoder: "#4ade80" };

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text != null) node.textContent = text;
  return node;
}

const seconds = (value, digits) => `${Number(value).toFixed(digits)} s`;

// The focused bar's place among the bars, so that a redraw can give focus back.
function focusedBar(board) {
  return [...board.querySelectorAll("button.bar")].indexOf(document.activeElement);
}

function refocus(board, focused) {
  if (focused >= 0) board.querySelectorAll("button.bar")[focused]?.focus({ preventScroll: true });
}

function totals(summary, firstAudio, total, complete) {
  const fact = (label, value) => {
    const item = element("span", "fact");
    item.append(element("span", "fact-label", label), element("strong", null, seconds(value, 1)));
    summary.append(item);
  };
  if (firstAudio != null) fact(t("trace.first_audio"), firstAudio);
  if (complete) fact(t("trace.total"), total);
}

// The colour key of the stages that have bars; null when none has.
function stageKey(timeline) {
  const present = STAGES.filter(([stage]) => timeline.some((bar) => bar.stage === stage));
  if (!present.length) return null;
  const key = element("div", "timeline-key");
  for (const [stage, label] of present) {
    const entry = element("span", "key-entry", t(label));
    entry.style.setProperty("--swatch", STAGE_COLOURS[stage]);
    key.append(entry);
  }
  return key;
}

// One tip for the whole board, placed above whichever bar or tick it tells
// of, and shown on hover, focus and tap alike.
function tipOf(board) {
  const tip = element("div", "timeline-tip");
  tip.hidden = true;
  const show = (target, text) => {
    tip.textContent = text;
    tip.hidden = false;
    const area = board.getBoundingClientRect();
    const spot = target.getBoundingClientRect();
    const width = tip.offsetWidth;
    let left = spot.left - area.left + spot.width / 2 - width / 2;
    left = Math.max(0, Math.min(left, area.width - width));
    tip.style.left = `${left}px`;
    tip.style.top = `${spot.top - area.top - tip.offsetHeight - 4}px`;
  };
  const hide = (target) => {
    if (document.activeElement !== target) tip.hidden = true;
  };
  const on = (target, text) => {
    for (const kind of ["pointerenter", "focus", "click"]) target.addEventListener(kind, () => show(target, text));
    target.addEventListener("pointerleave", () => hide(target));
    target.addEventListener("blur", () => (tip.hidden = true));
  };
  return { element: tip, on };
}

const percent = (at, total) => `${(at / total) * 100}%`;

function barButton(bar, lane, label, total, tip) {
  const caption = `${bar.label} · ${seconds(bar.seconds, 3)}`;
  const button = element("button", "bar");
  button.type = "button";
  button.style.left = percent(bar.start, total);
  button.style.width = `max(3px, ${percent(bar.end - bar.start, total)})`;
  button.style.background = STAGE_COLOURS[bar.stage] || LANE_COLOURS[lane];
  button.setAttribute("aria-label", `${t(label)} · ${caption}`);
  tip.on(button, caption);
  return button;
}

function firstAudioTick(firstAudio, total, tip) {
  const tick = element("span", "tick");
  tick.style.left = percent(firstAudio, total);
  tip.on(tick, `${t("trace.first_audio")}: ${seconds(firstAudio, 2)}`);
  return tick;
}

// A lane's bars on its track, the first-audio tick, and the lane's total.
function laneRow([lane, label], timeline, firstAudio, total, tip) {
  const items = timeline.filter((bar) => bar.lane === lane);
  const track = element("div", "timeline-track");
  for (const bar of items) track.append(barButton(bar, lane, label, total, tip));
  if (firstAudio != null) track.append(firstAudioTick(firstAudio, total, tip));
  const sum = items.reduce((acc, bar) => acc + (Number(bar.seconds) || 0), 0);
  const row = element("div", "timeline-row");
  row.append(element("span", "lane-name", t(label)), track, element("span", "lane-total", seconds(sum, 1)));
  return row;
}

function axis(total) {
  const line = element("div", "timeline-axis");
  for (const at of [0, total / 2, total]) line.append(element("span", null, `${Math.round(at)} s`));
  return line;
}

export function renderTimeline(board, summary, timeline, firstAudio, complete, elapsed = 0) {
  board.dataset.empty = t("trace.empty");
  const focused = focusedBar(board);
  board.replaceChildren();
  summary.replaceChildren();
  const audio = typeof firstAudio === "number" && Number.isFinite(firstAudio) ? firstAudio : null;
  if (!timeline.length && audio == null) return;

  const total = Math.max(0.001, elapsed || 0, audio ?? 0, ...timeline.map((bar) => bar.end));
  totals(summary, audio, total, complete);
  const key = stageKey(timeline);
  if (key) board.append(key);
  const tip = tipOf(board);
  for (const lane of LANES) board.append(laneRow(lane, timeline, audio, total, tip));
  board.append(axis(total), tip.element);
  refocus(board, focused);
}
