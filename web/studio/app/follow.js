// Following a song: its event log is polled in pages of 256 and every event
// becomes state, facts, a log line, a timeline bar, a score update or a
// stretch of audio. The same reading replays the history of a song opened
// later. `epoch` rises whenever the shown song or its stream changes, and
// every asynchronous step of an older song quietly stops when it sees that.
// What the play bar and the controls make of it, they draw from the state
// when it is announced.
import { t, serverText } from "../i18n.js";
import { $, element, error, setFlag, setText, sleep } from "./dom.js";
import { api, Unreachable } from "./service.js";
import { announce, listen, setStatus, state, SETTLED } from "./state.js";
import { PLAN_FACTS, barFor, cutUnfinishedTag, factText, noteRender, progressView, renderTrack, traceLine, traceSeconds } from "./events.js";
import { clearTrace, drawTimeline, mark, timing, trace } from "./trace.js";
import { readAhead, readAudio, startAutoplay } from "./stream.js";

const PAGE = 256;
const POLL_MS = 220;
const RETRY_MS = 1100;
const KNOWN_STATES = new Set(["idle", "queued", "running", "pausing", "paused", "stopped", "complete", "failed"]);
const ID = /^[0-9a-f]{32}$/;
// The reasons a score stage ends with a score that is complete as it stands.
const SCORE_CLOSED = new Set(["stop", "retained", "given", "transcribed"]);

let reconnectNotice = null;

// The song panel's facts, and its state line that follows every change.
export function setupFollow() {
  const list = $("metadata");
  list.replaceChildren();
  for (const name of PLAN_FACTS) {
    const item = element("div", "fact");
    const label = element("dt", null, t(`meta.${name}`));
    label.dataset.i18n = `meta.${name}`;
    const value = element("dd", null, "—");
    value.dataset.fact = name;
    item.append(label, value);
    list.append(item);
  }
  listen("status", showStatus);
}

export function setMetadata(metadata) {
  if (!metadata || typeof metadata !== "object") return;
  for (const cell of $("metadata").querySelectorAll("dd[data-fact]")) {
    setText(cell, factText(cell.dataset.fact, metadata[cell.dataset.fact]));
  }
  if (typeof metadata.caption === "string" && metadata.caption) setText($("song-caption"), metadata.caption);
}

function clearFacts() {
  for (const cell of $("metadata").querySelectorAll("dd[data-fact]")) setText(cell, "—");
}

function showGenerationProgress() {
  const row = $("generation-progress");
  const view = progressView(state.active?.progress, state.currentState, state.render ?? undefined);
  setFlag(row, "hidden", !view);
  if (!view) return;
  setText(row.querySelector(".progress-label"), view.label);
  setText(row.querySelector(".progress-count"), view.count);
  setText(row.querySelector(".progress-percent"), view.percent ?? "");
  const bar = row.querySelector("progress");
  if (view.max == null) {
    bar.removeAttribute("value");
    bar.removeAttribute("max");
  } else {
    bar.max = view.max;
    bar.value = view.value;
  }
}

const stateText = (status) => (KNOWN_STATES.has(status) ? t(`status.${status}`) : String(status));

function showStatus() {
  const next = state.currentState;
  const status = $("status");
  status.dataset.state = next;
  setText(status, stateText(next));
  showGenerationProgress();
  showSongError();
}

// Why the shown song failed, in the song panel: the notice line may show
// other things meanwhile, and it lies out of view in the Create panel.
function showSongError() {
  const box = $("song-error");
  const shown = state.currentState === "failed" && state.songError != null;
  setFlag(box, "hidden", !shown);
  if (shown) setText(box, t("song.error", { message: serverText(state.songError) }));
}

// Keeps one object per song id, so page-side fields survive a reopen.
function keep(version) {
  const kept = state.versions.get(version.id);
  const merged = kept ? Object.assign(kept, version) : version;
  state.versions.set(merged.id, merged);
  return merged;
}

export function openVersion(version, fresh = false) {
  const shown = keep(version);
  shown.cursor = 0;
  shown.mix = shown.status === "complete" || shown.status === "stopped" ? "track" : "preview";
  displayVersion(shown, fresh);
  watch(shown, state.epoch, 0, SETTLED.has(shown.status));
}

function displayVersion(version, fresh = false) {
  state.epoch += 1;
  state.active = version;

  const url = new URL(location.href);
  if (version) url.searchParams.set("session", version.id);
  else url.searchParams.delete("session");
  history.replaceState(history.state, "", url.pathname + url.search + url.hash);

  clearTrace();
  clearFacts();
  state.timeline = [];
  state.firstAudio = null;
  state.windowDecoded = false;
  state.render = renderTrack(version?.options);
  state.songError = null;
  state.rawABC = "";
  state.scoreShown = false;
  state.scoreTranscribed = false;
  announce("shown");
  drawTimeline();
  state.marks = new Set();
  state.waits = {};
  state.submitted = fresh ? performance.now() : 0;
  setStatus(version?.status || "idle");
}

// The polling loop of one song under one epoch.
export async function watch(version, token, cursor = 0, replay = false) {
  while (token === state.epoch) {
    try {
      const response = await api(`/api/sessions/${version.id}/events?since=${cursor}&progress=1`);
      const reply = await response.json();
      if (token !== state.epoch) return;
      readAhead(reply.events, version, token);
      if (reconnectNotice && $("notice").textContent === reconnectNotice) error("");
      reconnectNotice = null;
      // Another client may have resumed the song while its history downloads.
      if (replay && reply.status !== version.status) {
        version.status = reply.status;
        setStatus(reply.status);
      }
      for (const event of reply.events) {
        await consume(event, version, token, replay);
        if (token !== state.epoch) return;
        cursor = event.seq;
        version.cursor = cursor;
        // Several windows may come in one reply: each shows in turn.
        showGenerationProgress();
      }
      version.progress = reply.progress ?? null;
      showGenerationProgress();
      const full = reply.events.length >= PAGE;
      if (!full) {
        replay = false;
        if (SETTLED.has(reply.status)) {
          version.status = reply.status;
          setStatus(reply.status);
          drawTimeline();
          announce("history");
          return;
        }
      }
      await sleep(full ? 0 : POLL_MS);
    } catch (failure) {
      if (token !== state.epoch) return;
      // Set as it is: the whole line must not be taken for a service message.
      // A service that does not answer is said so in the page's own words,
      // which already tell that the page reconnects.
      reconnectNotice = failure instanceof Unreachable ? failure.message : t("error.reconnect", { message: serverText(failure.message) });
      setText($("notice"), reconnectNotice);
      await sleep(RETRY_MS);
    }
  }
}

async function refreshVersion(version, token) {
  try {
    const fresh = await (await api(`/api/sessions/${version.id}`)).json();
    if (token !== state.epoch) return;
    version.song = fresh.song;
    announce("song");
  } catch {
    // The final record is a nicety; the song is shown either way.
  }
}

async function consume(event, version, token, replay = false) {
  const line = traceLine(event);
  if (line != null) trace(line, traceSeconds(event));
  timing(barFor(event));
  noteRender(state.render, event);
  switch (event.event) {
    case "status":
      if (!replay) {
        version.status = event.status;
        setStatus(event.status);
      }
      if (state.autoplay && event.status !== "running" && state.player.frontier > 0) startAutoplay(token);
      if (event.status === "complete" || event.status === "stopped") {
        state.player.finish();
        refreshVersion(version, token);
      }
      drawTimeline();
      break;
    case "metadata_preview":
      setMetadata(event.metadata);
      break;
    case "metadata":
      setMetadata(event.metadata);
      version.plan = event.metadata;
      announce("plan", { version, replay });
      break;
    case "abc":
      state.rawABC = cutUnfinishedTag(event.text ?? "");
      announce("score", { source: state.rawABC, closed: false });
      break;
    case "abc_final":
      state.rawABC = String(event.text ?? "");
      announce("score", { source: state.rawABC, closed: true });
      break;
    case "stage_end":
      if (event.stage !== "abc") break;
      if (event.reason === "transcribed") state.scoreTranscribed = true;
      if (SCORE_CLOSED.has(event.reason) && state.rawABC) announce("score", { source: state.rawABC, closed: true });
      break;
    case "decoder":
      state.windowDecoded = true;
      break;
    case "first_pcm":
      state.firstAudio = event.elapsed;
      drawTimeline();
      break;
    case "error":
      state.songError = event.message == null ? null : String(event.message);
      error(event.message);
      showSongError();
      break;
    case "fork":
      if (typeof event.seconds === "number") announce("fork", event.seconds);
      break;
    case "audio":
      await readAudio(event, version, token);
      if (token === state.epoch && !event.retained) mark("audio_playable");
      break;
    default:
      // Planning tokens, retries, conditions and hand-overs: the live
      // progress comes from the snapshot instead.
      break;
  }
}

// Opening a song from its title: it does not start playing by itself.
export async function openSong(id, autoplay = false) {
  state.autoplay = autoplay;
  const epoch = state.epoch;
  try {
    const version = await (await api(`/api/sessions/${id}`)).json();
    if (epoch !== state.epoch) return;
    openVersion(version);
  } catch (failure) {
    error(failure.message);
  }
}

// No song shown, as after the shown one was deleted.
export function showNoSong() {
  displayVersion(null);
}

export { ID as SONG_ID };
