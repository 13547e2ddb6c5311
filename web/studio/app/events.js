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

// Music tokens, and DiT frames, per second of audio.
const FRAME_RATE = 25;

const targetFrames = (seconds) => (isNumber(Number(seconds)) && Number(seconds) > 0 ? Math.floor(Number(seconds) * FRAME_RATE) : null);

// What the events have told of a song's making, for the progress row. The
// live snapshot counts the first window's tokens and stops once the first
// audio is there; the windows after it are followed through the events: the
// language model's token counts, each DiT window and each decoded window.
export function renderTrack(options) {
  return { tokens: 0, round: 0, lmDone: false, musicCount: null, target: targetFrames(options?.duration), dit: 0, decoded: 0, decodedEnd: 0 };
}

export function noteRender(track, event) {
  switch (event.event) {
    case "metadata": {
      const target = targetFrames(event.metadata?.duration);
      if (target) track.target = target;
      break;
    }
    case "lm_progress":
      if (event.stage !== "music" || !isNumber(event.tokens)) break;
      // Each sampling round (a resumed song starts one) counts from 0.
      if (event.tokens === 0) track.round = track.tokens;
      else track.tokens = track.round + event.tokens;
      break;
    case "stage_end":
      if (event.stage !== "music") break;
      track.lmDone = true;
      track.musicCount = isNumber(event.music_count) ? event.music_count : track.round + (Number(event.tokens) || 0);
      track.tokens = Math.max(track.tokens, track.musicCount);
      break;
    case "dit":
      track.dit += 1;
      break;
    case "decoder":
      track.decoded = track.dit;
      if (isNumber(event.end)) track.decodedEnd = Math.max(track.decodedEnd, event.end);
      break;
    default:
      break;
  }
  return track;
}

function counted(label, current, total) {
  const known = isNumber(total) && total > 0;
  if (!known) return { label, count: String(current), max: null, value: null, percent: null };
  return {
    label,
    count: `${current} / ${total}`,
    max: total,
    value: current,
    percent: `${Math.min(100, Math.floor((100 * current) / total))}%`,
  };
}

// A window being rendered: its stage and number, no count of its own.
const rendering = (key, window) => ({ label: t(key, { n: window }), count: "", max: null, value: null, percent: null });

function snapshotView(progress) {
  const current = Number(progress.current) || 0;
  const known = isNumber(progress.total) && progress.total > 0;
  const label =
    progress.stage === "dit"
      ? t("trace.lane.dit")
      : progress.stage === "first_window"
        ? t("progress.first")
        : t(known ? "progress.music" : "progress.tokens");
  return counted(label, current, known ? progress.total : null);
}

// The progress row of a running, pausing or paused song: the stage and
// window being worked on now. Each percentage belongs to the stage shown,
// never to the whole song.
export function progressView(progress, runState, track = renderTrack()) {
  if (!["running", "pausing", "paused"].includes(runState)) return null;
  // A token count at its total has nothing more to count: the DiT has them.
  const full = isNumber(progress?.total) && progress.total > 0 && Number(progress.current) >= progress.total;
  if (progress && (progress.stage === "dit" || !full)) return snapshotView(progress);
  if (track.dit > track.decoded) return rendering("progress.decoder", track.dit);
  if (!track.lmDone) {
    if (track.dit === 0) return progress ? rendering("progress.dit", 1) : null;
    return counted(t(track.target ? "progress.music" : "progress.tokens"), track.tokens, track.target);
  }
  if (track.dit === 0 || track.decodedEnd < (track.musicCount ?? 0)) return rendering("progress.dit", track.dit + 1);
  return null;
}
