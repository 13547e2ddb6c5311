// What the page makes of single events and snapshots of a song's event log:
// log lines, timeline bars, plan facts and the progress row. Pure functions;
// follow.js applies them to the page.
import { t, serverText } from "../i18n.js";
import { clock } from "../player.js";

const isNumber = (value) => typeof value === "number" && Number.isFinite(value);
const upper = (value) => String(value ?? "").toUpperCase();

// The plan facts of the song panel, in their order.
export const PLAN_FACTS = ["bpm", "keyscale", "timesignature", "duration", "language"];

export function factText(name, value) {
  if (value == null || value === "") return "—";
  switch (name) {
    case "duration":
      return isNumber(Number(value)) ? clock(Number(value)) : String(value);
    case "timesignature": {
      const text = String(value).trim();
      if (!/^\d+$/.test(text)) return text;
      return text === "6" ? "6/8" : `${text}/4`;
    }
    case "language":
      return upper(value);
    case "keyscale":
      return String(value).replace(/\s*(major|minor)$/i, (_, mode) => (mode.toLowerCase() === "major" ? " maj" : " min"));
    default:
      return String(value);
  }
}

// A score text may end inside a tag the language model has not finished.
export const cutUnfinishedTag = (text) => String(text).replace(/<\/?a?b?c?$/, "");

const STAGE_LABELS = { plan: "sampling.plan", abc: "sampling.score", music: "sampling.music" };
export const stageLabel = (stage) => (STAGE_LABELS[stage] ? t(STAGE_LABELS[stage]) : upper(stage));

// The trace-log line of an event, or null for kinds that write none.
export function traceLine(event) {
  switch (event.event) {
    case "stage_end":
      return event.stage === "plan" ? t("trace.plan") : t("trace.stage", { stage: upper(event.stage) });
    case "cache":
      if (event.stage === "plan") return null;
      return t("trace.cache", { stage: upper(event.stage), hit: event.hit ?? "?", candidate: event.candidate ?? "?" });
    case "dit": {
      let line = t("trace.dit", { start: event.start, end: event.end, sampler: upper(event.sampler), steps: event.steps });
      if (event.model_frames != null) line += t("trace.dit.frames", { n: event.model_frames });
      if (Number(event.cfg_scale) > 1) line += `, ${upper(event.guidance || "cfg")} ${event.cfg_scale}`;
      line += t(event.condition_cache_hit ? "trace.dit.text.reused" : "trace.dit.text.encoded");
      return line;
    }
    case "decoder":
      return t("trace.decoder", { start: event.start, end: event.end });
    case "warning":
      return serverText(event.message);
    case "fork":
      return isNumber(event.seconds)
        ? t("trace.retake.seconds", { seconds: event.seconds.toFixed(2), seed: event.seed })
        : t("trace.retake.bar", { seed: event.seed });
    default:
      return null;
  }
}

// The seconds a trace line shows after its label, when the event has them.
export function traceSeconds(event) {
  return ["stage_end", "dit", "decoder"].includes(event.event) && isNumber(event.seconds) ? event.seconds : undefined;
}

// A timeline bar in seconds since the request started; none without timing.
export function timelineBar(lane, label, event) {
  if (!isNumber(event.seconds) || !isNumber(event.elapsed)) return null;
  const end = event.event === "stage_end" && isNumber(event.last_music_elapsed) ? event.last_music_elapsed : event.elapsed;
  return {
    lane,
    label,
    stage: event.stage,
    start: Math.max(0, event.elapsed - event.seconds),
    end,
    seconds: event.seconds,
  };
}

export function barFor(event) {
  switch (event.event) {
    case "stage_end":
      return timelineBar("lm", stageLabel(event.stage), event);
    case "dit":
      return timelineBar("dit", `${t("trace.lane.dit")} ${event.start}–${event.end}`, { ...event, stage: undefined });
    case "decoder":
      return timelineBar("decoder", `${t("trace.lane.decoder")} ${event.start}–${event.end}`, { ...event, stage: undefined });
    default:
      return null;
  }
}

// The progress row of a running, pausing or paused song: each percentage
// belongs to the stage shown, never to the whole song.
export function progressView(progress, runState) {
  if (!progress || !["running", "pausing", "paused"].includes(runState)) return null;
  const current = Number(progress.current) || 0;
  const known = isNumber(progress.total) && progress.total > 0;
  const label =
    progress.stage === "dit"
      ? t("trace.lane.dit")
      : progress.stage === "first_window"
        ? t("progress.first")
        : t(known ? "progress.music" : "progress.tokens");
  if (!known) return { label, count: String(current), max: null, value: null, percent: null };
  return {
    label,
    count: `${current} / ${progress.total}`,
    max: progress.total,
    value: current,
    percent: `${Math.min(100, Math.floor((100 * current) / progress.total))}%`,
  };
}
