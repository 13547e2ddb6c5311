// The score panel: the shown song's score as a piano roll, a staff and its
// ABC text, read by the score worker as it grows, played by the roll's
// synthesiser, edited on the roll or as text, and turned into audio: a
// retake from a bar or of the whole score, or a new song that follows an
// edited or imported score. Score texts arrive announced by follow.js.
import { t } from "../i18n.js";
import { Score } from "../score.js";
import { clock } from "../player.js";
import { $, error, setFlag, setText, store, stored } from "./dom.js";
import { listen, state } from "./state.js";
import { wholeSongModel } from "./controls.js";
import { isWholeSong, runningModel } from "./models.js";
import { isPlanPreview } from "./inputs.js";
import { control, seedForRetake, startSong } from "./request.js";
import { buffering, mark } from "./trace.js";
import { setIcon } from "./icons.js";
import { songScore } from "./song-score.js";
import { setReference } from "./reference.js";
import { clearSheet, drawSheet, moveSheetCursor } from "./sheet.js";

const MAX_IMPORT_BYTES = 2000000;
const SOUND_TASKS = new Set(["tts", "sfx"]);

export let score = null;
let worker = null;
let dragging = false;
// The one parse that may be waiting: only the newest text waits.
const parse = { pending: null, busy: false, timer: 0 };

// The notation library is the page's largest file and the Create view does
// not need it: the page loads it with the first score, for the staff.
let notation = null;
function loadNotation() {
  notation ??= new Promise((resolve, reject) => {
    if (globalThis.ABCJS) return resolve(globalThis.ABCJS);
    const script = document.createElement("script");
    script.src = "/abcjs.js";
    script.onload = () => resolve(globalThis.ABCJS);
    script.onerror = () => {
      notation = null;
      script.remove();
      reject(new Error("The staff notation component is not installed"));
    };
    document.head.append(script);
  });
  return notation;
}

// ---- what the panel offers

export const planOnly = (version) => isPlanPreview(version?.options);

// The shown score is the model's own: the song asked for one, is no upload,
// and the score was not transcribed from its audio.
export function modelScore() {
  const options = state.active?.options;
  return Boolean(options && options.abc === true && !("upload" in options) && !state.scoreTranscribed);
}

export function showScoreActions() {
  const version = state.active;
  const options = version?.options ?? {};
  const plan = planOnly(version);
  const sound = SOUND_TASKS.has(options.audio_kind);
  const whole = wholeSongModel();
  const running = runningModel(state.lastInfo) ?? "brevix";
  setFlag($("retake-panel"), "hidden", whole || plan || (Boolean(version) && isWholeSong(options.model)));

  const cover = $("song-score");
  setFlag(cover, "hidden", !version || sound || plan || running === "audiocpp" || running === "orvane-1.0");
  const tip = t(whole ? "reference.label" : "song.make_cover.title");
  if (cover.title !== tip) cover.title = tip;
  if (!cover.classList.contains("busy")) setFlag(cover, "disabled", state.currentState !== "complete");

  setFlag($("score-panel"), "hidden", sound || plan || (whole && !modelScore()));
  const model = score?.model;
  const retake = !whole && state.modelReady && !score?.edited && model?.bars > 0 && modelScore();
  setFlag($("score-retake"), "disabled", !retake);
  const received = state.currentState === "complete" && !score?.edited && Boolean(model) && state.rawABC !== "";
  const edited = Boolean(score?.edited && score.source);
  setFlag($("score-audio"), "disabled", !(running === "brevix" && state.modelReady && (received || edited)));
}

// ---- reading scores in the worker

// Texts to read, newest first: an empty one, any while the score is edited
// and the finished one already shown are left alone.
export function requestScore(source, closed, epoch) {
  if (!source || score.edited || (score.finished && source === score.source)) return;
  loadNotation().catch(() => {});
  parse.pending = { source, closed, epoch };
  scheduleScore();
}

// One parse at a time; a growing score waits 130 ms so that the tokens
// arriving meanwhile join it, a closed one goes at once.
export function scheduleScore() {
  if (parse.busy || parse.timer || !parse.pending) return;
  parse.timer = setTimeout(() => {
    parse.timer = 0;
    const next = parse.pending;
    parse.pending = null;
    if (!next || next.epoch !== state.epoch) return scheduleScore();
    parse.busy = true;
    if (worker) worker.postMessage(next);
    else readHere(next);
  }, parse.pending.closed ? 0 : 130);
}

// Without workers the page reads the score itself.
async function readHere(request) {
  try {
    await loadNotation();
    const { inspectABC } = await import("../score.js");
    parsed({ model: inspectABC(request.source, request.closed), closed: request.closed, epoch: request.epoch });
  } catch (failure) {
    parsed({ error: failure.message, closed: request.closed, epoch: request.epoch });
  }
}

// A growing score's errors are the ends of unfinished bars: only a closed
// score's error is told.
function parsed(reply) {
  parse.busy = false;
  if (reply.epoch === state.epoch && !score.edited) {
    if (reply.error) {
      if (reply.closed) error(reply.error);
    } else {
      score.updateModel(reply.model, reply.closed, false);
    }
  }
  scheduleScore();
}

// ---- drawing the panel

function seekScore(seconds) {
  score.seek(seconds);
}

function redrawSheet() {
  if ($("sheet-view").hidden || !score.model) return;
  loadNotation().then(() => drawSheet(score.model, seekScore), (failure) => error(failure.message));
}

// The roll's report of each model taken.
function onScore(model, edited) {
  const text = $("abc-source");
  if (edited || document.activeElement !== text) text.value = model.source;
  setFlag($("roll-hint"), "hidden", model.notes.length > 0);
  setFlag($("play-score"), "disabled", !(model.limit > 0));
  if (!edited && model.limit > 0) mark("abc_playable");
  showScoreActions();
  redrawSheet();
}

function label(button, key) {
  const text = t(key);
  if (button.title === text) return;
  button.title = text;
  button.setAttribute("aria-label", text);
}

export function showScore(now, position, limit) {
  const playing = now === "playing" || now === "buffering";
  const play = $("play-score");
  setIcon(play, playing ? "pause" : "play");
  label(play, playing ? "score.pause" : "score.play");
  setText($("score-position"), `${clock(position)} / ${clock(limit)}`);
  const seek = $("seek-score");
  if (!dragging) {
    if (seek.max !== String(limit)) seek.max = String(limit);
    seek.value = String(position);
  }
  setFlag($("score-buffer"), "hidden", now !== "buffering");
  moveSheetCursor(position, playing);
  if (now === "playing") mark("abc_first_render");
  buffering("abc", now);
}

function showView(name) {
  for (const tab of document.querySelectorAll("#score-tabs [data-view]")) tab.setAttribute("aria-selected", String(tab.dataset.view === name));
  $("roll-view").hidden = name !== "roll";
  $("sheet-view").hidden = name !== "sheet";
  $("source-view").hidden = name !== "source";
  if (name === "roll") score.draw();
  if (name === "sheet") redrawSheet();
}

const shownView = () => document.querySelector('#score-tabs [aria-selected="true"]')?.dataset.view ?? "roll";

function redrawShown() {
  showView(shownView());
}

function openPanel() {
  const panel = $("score-panel");
  if (!panel.open) panel.open = true;
  const reduced = document.documentElement.classList.contains("reduce-motion");
  panel.scrollIntoView({ behavior: reduced ? "instant" : "smooth", block: "nearest" });
}

// ---- another song, and its scores

function clearPanel() {
  const options = state.active?.options ?? {};
  $("abc-source").value = "";
  clearSheet();
  $("roll-hint").hidden = false;
  $("play-score").disabled = true;
  $("score-retake").disabled = true;
  state.scoreShown = false;
  state.scoreTranscribed = false;
  parse.pending = null;
  clearTimeout(parse.timer);
  parse.timer = 0;
  score.reset();
  score.batch = Number(options.score_batch) > 0 ? Number(options.score_batch) : 4;
  score.cap = Number(options.max_duration) > 0 ? Number(options.max_duration) : null;
  showScoreActions();
}

// A score text of the shown song: the first one of a song asked for here
// brings the panel into view.
function scoreArrived({ source, closed }) {
  if (state.submitted && !state.scoreShown && !closed) {
    state.scoreShown = true;
    openPanel();
  }
  requestScore(source, closed, state.epoch);
}

// "song.make_cover" with the product's model: the song's score, its own or
// transcribed, in the panel.
async function showSongScore() {
  const version = state.active;
  if (!version) return;
  const button = $("song-score");
  button.disabled = true;
  button.classList.add("busy");
  error(t("cover.transcribing"));
  const epoch = state.epoch;
  try {
    const reply = await songScore(version.id, showSongScore);
    if (!reply || epoch !== state.epoch) return;
    const abc = String(reply.abc ?? "");
    state.rawABC = abc;
    state.scoreTranscribed = reply.source !== "song";
    requestScore(abc, true, epoch);
    openPanel();
    const took = Number(reply.transcribe_seconds);
    error(reply.source === "song" ? t("cover.own") : t("cover.ready", { took: Number.isFinite(took) ? took.toFixed(1) : "" }));
  } catch (failure) {
    if (epoch === state.epoch) error(failure.message);
  } finally {
    button.classList.remove("busy");
    showScoreActions();
  }
}

function makeCover() {
  const version = state.active;
  if (!version) return;
  if (!wholeSongModel()) return showSongScore();
  setReference({ id: version.id, title: version.song?.title, seconds: version.seconds ?? version.samples / 48000 });
  $("reference").scrollIntoView({ block: "nearest" });
}

// ---- edits, imports and the score made into audio

async function takeText(text) {
  try {
    await loadNotation();
    if (!score.update(text, true, true)) {
      error(t("score.unparsed"));
      return false;
    }
    return true;
  } catch (failure) {
    error(failure.message === "The staff notation component is not installed" ? failure.message : t("score.unparsed"));
    return false;
  }
}

async function importScore(file) {
  if (file.size > MAX_IMPORT_BYTES) return error(t("score.too_large"));
  error("");
  if (await takeText(await file.text())) showView("roll");
}

function retakeFromBar() {
  let prefix;
  try {
    prefix = score.retakePrefix();
  } catch (failure) {
    return error(failure.message);
  }
  control("retake", { abc_prefix: prefix, seed: seedForRetake() });
}

// The song's own unchanged score gets its audio as a retake that keeps the
// score; any other score becomes a new song that follows it.
function scoreToAudio() {
  const version = state.active;
  if (version && !score.edited && modelScore() && state.currentState === "complete") {
    state.autoplay = true;
    state.player.initialize().catch(() => {});
    control("retake", { abc_prefix: state.rawABC, seed: version.options.seed, music: true });
    return;
  }
  if (score.source) startSong({ score: score.source, abc: true, music: true });
}

export function setScoreExpanded(on) {
  const panel = $("score-panel");
  panel.classList.toggle("expanded", on);
  if (on) panel.open = true;
  document.body.classList.toggle("score-expanded", on);
  const button = $("score-fullscreen");
  button.setAttribute("aria-pressed", String(on));
  label(button, on ? "score.exit_fullscreen" : "score.fullscreen");
  button.dataset.i18nAttr = `title:${on ? "score.exit_fullscreen" : "score.fullscreen"};aria-label:${on ? "score.exit_fullscreen" : "score.fullscreen"}`;
  // An embedded view may refuse full screen; the panel still fills the window.
  if (on) panel.requestFullscreen?.().catch(() => {});
  else if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
  dispatchEvent(new Event("resize"));
  redrawShown();
}

function wirePanel() {
  const panel = $("score-panel");
  panel.open = stored("score-open") !== "false";
  panel.addEventListener("toggle", () => {
    store("score-open", panel.open);
    if (panel.open) redrawShown();
  });
  for (const tab of document.querySelectorAll("#score-tabs [data-view]")) tab.addEventListener("click", () => showView(tab.dataset.view));
  $("score-fullscreen").addEventListener("click", () => setScoreExpanded(!panel.classList.contains("expanded")));
  document.addEventListener("fullscreenchange", () => {
    if (!document.fullscreenElement && panel.classList.contains("expanded")) setScoreExpanded(false);
  });
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && panel.classList.contains("expanded")) setScoreExpanded(false);
  });
  $("play-score").addEventListener("click", (event) => {
    if (event.isTrusted && !score.wanted) mark("abc_play_requested");
    score.toggle().catch((failure) => error(failure.message));
  });
  const seek = $("seek-score");
  seek.addEventListener("pointerdown", () => (dragging = true));
  seek.addEventListener("pointerup", () => (dragging = false));
  seek.addEventListener("change", () => (dragging = false));
  seek.addEventListener("input", () => score.seek(Number(seek.value)));
  $("apply-abc").addEventListener("click", () => takeText($("abc-source").value));
  const file = $("file");
  $("import").addEventListener("click", () => file.click());
  file.addEventListener("change", () => {
    const chosen = file.files?.[0];
    file.value = ""; // the same file can be taken again
    if (chosen) importScore(chosen);
  });
  $("score-retake").addEventListener("click", retakeFromBar);
  $("score-audio").addEventListener("click", scoreToAudio);
  $("song-score").addEventListener("click", makeCover);
  const volume = () => score.setVolume(Number($("volume").value) / 100);
  $("volume").addEventListener("input", volume);
  $("mute").addEventListener("click", volume);
  volume();
}

// The score of the page on the roll canvas, and its worker.
export function setupScore() {
  score = new Score($("roll"), showScore, onScore, (message) => error(message));
  try {
    worker = new Worker("/score-worker.js");
    worker.onmessage = (event) => parsed(event.data);
  } catch {
    worker = null;
  }
  wirePanel();
  listen("shown", clearPanel);
  listen("score", scoreArrived);
  for (const topic of ["status", "info", "song"]) listen(topic, showScoreActions);
  showScore("paused", 0, 0);
}
