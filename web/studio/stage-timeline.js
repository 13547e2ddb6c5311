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

export function renderTimeline(board, summary, timeline, firstAudio, complete, elapsed = 0) {
  board.dataset.empty = t("trace.empty");
  const bars = [...board.querySelectorAll("button.bar")];
  const focused = bars.indexOf(document.activeElement);
  board.replaceChildren();
  summary.replaceChildren();
  const hasAudio = typeof firstAudio === "number" && Number.isFinite(firstAudio);
  if (!timeline.length && !hasAudio) return;

  const total = Math.max(0.001, elapsed || 0, hasAudio ? firstAudio : 0, ...timeline.map((bar) => bar.end));
  const fact = (label, value) => {
    const item = element("span", "fact");
    item.append(element("span", "fact-label", label), element("strong", null, seconds(value, 1)));
    summary.append(item);
  };
  if (hasAudio) fact(t("trace.first_audio"), firstAudio);
  if (complete) fact(t("trace.total"), total);

  const present = STAGES.filter(([stage]) => timeline.some((bar) => bar.stage === stage));
  if (present.length) {
    const key = element("div", "timeline-key");
    for (const [stage, label] of present) {
      const entry = element("span", "key-entry", t(label));
      entry.style.setProperty("--swatch", STAGE_COLOURS[stage]);
      key.append(entry);
    }
    board.append(key);
  }

  const tip = element("div", "timeline-tip");
  tip.hidden = true;
  const showTip = (target, text) => {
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
  const hideTip = (target) => {
    if (document.activeElement !== target) tip.hidden = true;
  };
  const tipOn = (target, text) => {
    for (const kind of ["pointerenter", "focus", "click"]) target.addEventListener(kind, () => showTip(target, text));
    target.addEventListener("pointerleave", () => hideTip(target));
    target.addEventListener("blur", () => (tip.hidden = true));
  };

  for (const [lane, label] of LANES) {
    const items = timeline.filter((bar) => bar.lane === lane);
    const row = element("div", "timeline-row");
    const track = element("div", "timeline-track");
    for (const bar of items) {
      const caption = `${bar.label} · ${seconds(bar.seconds, 3)}`;
      const button = element("button", "bar");
      button.type = "button";
      button.style.left = `${(bar.start / total) * 100}%`;
      button.style.width = `max(3px, ${((bar.end - bar.start) / total) * 100}%)`;
      button.style.background = STAGE_COLOURS[bar.stage] || LANE_COLOURS[lane];
      button.setAttribute("aria-label", `${t(label)} · ${caption}`);
      tipOn(button, caption);
      track.append(button);
    }
    if (hasAudio) {
      const tick = element("span", "tick");
      tick.style.left = `${(firstAudio / total) * 100}%`;
      tipOn(tick, `${t("trace.first_audio")}: ${seconds(firstAudio, 2)}`);
      track.append(tick);
    }
    const sum = items.reduce((acc, bar) => acc + (Number(bar.seconds) || 0), 0);
    row.append(element("span", "lane-name", t(label)), track, element("span", "lane-total", seconds(sum, 1)));
    board.append(row);
  }

  const axis = element("div", "timeline-axis");
  for (const at of [0, total / 2, total]) axis.append(element("span", null, `${Math.round(at)} s`));
  board.append(axis, tip);

  if (focused >= 0) board.querySelectorAll("button.bar")[focused]?.focus({ preventScroll: true });
}
