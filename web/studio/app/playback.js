// The play bar: the playhead and the retake cut, the volume control, the
// system-player fallback and the secure-context notice. The player itself
// is player.js; the audio reaches it through stream.js; the song's title,
// cover and rating are song-head.js's.
import { t } from "../i18n.js";
import { AudioPlayer, clock } from "../player.js";
import { $, error, setFlag, setText, store, stored } from "./dom.js";
import { fetchReply } from "./service.js";
import { announce, listen, state, SETTLED } from "./state.js";
import { buffering, mark, trace } from "./trace.js";
import { isPlanPreview } from "./inputs.js";
import { setIcon } from "./icons.js";
import { hearing } from "./nudges.js";

let dragging = false;
let hadAudio = false;
let wasRequested = false;

const STATE_TEXT = { paused: "player.paused", playing: "player.playing", buffering: "player.buffering", ended: "player.ended" };
// At the style sheet's one-column width the form lies above the song, not
// beside it, and the empty bar points up to it.
const ONE_COLUMN = globalThis.matchMedia?.("(max-width: 860px)");
const emptyText = () => t(ONE_COLUMN?.matches ? "now.empty_above" : "now.empty");
const scale = () => Math.max(state.player.frontier, state.player.finished ? 1 : 10);

// What the play bar says of the output. A play that was asked for, or a song
// still being made that is to start by itself, waits for samples until the
// output plays: that is buffering, not a pause.
function shownState(output, { wanted, starting }) {
  return output === "paused" && (wanted || starting) ? "buffering" : output;
}

// Browsers without an audio worklet (plain HTTP on another host) play from a
// buffer; the listener is told why, at start and before each play.
export function insecureNotice() {
  if ("audioWorklet" in (globalThis.BaseAudioContext?.prototype ?? {})) return false;
  error(t("player.insecure"));
  return true;
}

function label(button, key) {
  const text = t(key);
  if (button.title !== text) {
    button.title = text;
    button.setAttribute("aria-label", text);
  }
}

function showAudio(now, position, frontier) {
  const has = frontier > 0;
  for (const id of ["play", "replay", "back-audio", "seek"]) setFlag($(id), "disabled", !has);
  const requested = state.player.requested;
  if (requested !== wasRequested) {
    wasRequested = requested;
    announce("playing");
  }
  if (now === "playing" && state.active) hearing(state.active.id);
  setIcon($("play"), requested ? "pause" : "play");
  label($("play"), requested ? "compose.pause" : "now.play");
  document.querySelector(".playbar").classList.toggle("playing", requested);
  const version = state.active;
  const shown = shownState(now, { wanted: state.player.wanted, starting: state.autoplay && !SETTLED.has(state.currentState) });
  const text = has
    ? t(STATE_TEXT[shown] || "player.paused")
    : version && isPlanPreview(version.options)
      ? t("sampling.plan")
      : version
        ? t("now.waiting")
        : emptyText();
  setText($("audio-state"), text);
  setText($("clock"), clock(position));
  setText($("clock-total"), clock(frontier));
  const seek = $("seek");
  const range = scale();
  if (!dragging) {
    if (seek.max !== String(range)) seek.max = String(range);
    seek.value = String(position);
  }
  seek.style.setProperty("--played", `${((Math.min(position, range) / range) * 100).toFixed(1)}%`);
  setText($("frontier"), has ? t("now.playable", { seconds: frontier.toFixed(1) }) : "");
  $("cut").max = frontier.toFixed(2);
  buffering("audio", now);
  if (now === "playing") mark("audio_first_render");
  if (has !== hadAudio) {
    hadAudio = has;
    announce("audio");
    updateNativeOffer();
  }
}

function setCut(seconds) {
  const player = state.player;
  player.cut = Math.max(0, Number(seconds) || 0);
  $("cut").value = player.cut.toFixed(2);
  player.draw();
}

function resetPlayback() {
  closeNative();
  $("native-player").open = false;
  state.player.reset();
  setCut(0);
}

// The system player: the song's MP3, fetched whole, for browsers whose Web
// Audio output stays silent. Never both outputs at once.
let nativeFetch = null;
let nativeAddress = null;

function closeNative() {
  nativeFetch?.abort();
  nativeFetch = null;
  const audio = $("native-audio");
  audio.pause();
  audio.removeAttribute("src");
  audio.load();
  audio.hidden = true;
  if (nativeAddress) URL.revokeObjectURL(nativeAddress);
  nativeAddress = null;
  setText($("native-status"), "");
}

async function openNative() {
  const version = state.active;
  if (!version) return;
  closeNative();
  const controller = new AbortController();
  nativeFetch = controller;
  setText($("native-status"), t("player.preparing"));
  try {
    const reply = await fetchReply(`/api/sessions/${version.id}/mp3`, { signal: controller.signal });
    if (!reply.ok) {
      setText($("native-status"), t("error.request", { status: reply.status }));
      return;
    }
    const blob = await reply.blob();
    if (controller.signal.aborted) return;
    nativeAddress = URL.createObjectURL(blob);
    const audio = $("native-audio");
    audio.src = nativeAddress;
    audio.volume = state.player.volume;
    audio.hidden = false;
    setText($("native-status"), "");
  } catch (failure) {
    if (!controller.signal.aborted) setText($("native-status"), failure.message);
  }
}

function updateNativeOffer() {
  const player = state.player;
  const version = state.active;
  const offered =
    Boolean(version) &&
    !isPlanPreview(version.options) &&
    (state.currentState === "complete" || state.currentState === "stopped") &&
    player.frontier > 0;
  setFlag($("native-player"), "hidden", !offered);
  if (!offered && $("native-player").open) $("native-player").open = false;
}

// The glow behind the play bar takes the cover's most vivid colour.
function glow() {
  const image = $("bar-cover");
  const canvas = document.createElement("canvas");
  canvas.width = 16;
  canvas.height = 16;
  const g = canvas.getContext("2d", { willReadFrequently: true });
  try {
    g.drawImage(image, 0, 0, 16, 16);
    const pixels = g.getImageData(0, 0, 16, 16).data;
    let best = -1;
    let colour = null;
    for (let i = 0; i < pixels.length; i += 4) {
      const [r, gr, b] = [pixels[i], pixels[i + 1], pixels[i + 2]];
      const high = Math.max(r, gr, b);
      const score = (high - Math.min(r, gr, b)) * high;
      if (score > best) {
        best = score;
        colour = `rgb(${r} ${gr} ${b})`;
      }
    }
    document.querySelector(".playbar").style.setProperty("--glow", colour);
  } catch {
    // An image that cannot be read leaves the glow as it was.
  }
}

function setupVolume() {
  const slider = $("volume");
  const button = $("volume-button");
  const panel = $("volume-panel");
  let audible = Number.parseInt(stored("playback-volume") ?? "", 10);
  if (!(audible >= 1 && audible <= 100)) audible = 100;
  let level = 0;
  const apply = (next) => {
    level = next;
    slider.value = String(next);
    slider.setAttribute("aria-valuetext", `${next}%`);
    setText($("volume-value"), `${next}%`);
    button.dataset.level = next === 0 ? "off" : next <= 50 ? "low" : "high";
    setIcon(button, next === 0 ? "volume-off" : next <= 50 ? "volume-low" : "volume-high");
    $("mute").setAttribute("aria-pressed", String(next === 0));
    state.player.setVolume(next / 100);
    const audio = $("native-audio");
    audio.volume = next / 100;
    audio.muted = next === 0;
  };
  apply(stored("playback-muted") === "true" ? 0 : audible);
  slider.addEventListener("input", () => {
    const next = Number(slider.value);
    if (next > 0) {
      audible = next;
      store("playback-volume", next);
    }
    store("playback-muted", next === 0);
    apply(next);
  });
  $("mute").addEventListener("click", () => {
    const muting = level > 0;
    store("playback-muted", muting);
    apply(muting ? 0 : audible);
  });
  const close = () => {
    panel.hidden = true;
    button.setAttribute("aria-expanded", "false");
  };
  button.addEventListener("click", () => {
    panel.hidden = !panel.hidden;
    button.setAttribute("aria-expanded", String(!panel.hidden));
  });
  panel.addEventListener("keydown", (event) => {
    if (event.key !== "Escape") return;
    close();
    button.focus();
  });
  const outside = (event) => {
    if (!$("volume-control").contains(event.target)) close();
  };
  document.addEventListener("pointerdown", outside);
  document.addEventListener("focusin", outside);
}

export function setupPlayback() {
  const player = new AudioPlayer($("waveform"), (now, position, frontier) => showAudio(now, position, frontier));
  state.player = player;
  player.onLog = (line) => trace(line);
  const audio = $("native-audio");
  player.beforePlay = () => {
    if (!audio.paused) audio.pause();
  };
  audio.addEventListener("play", () => {
    state.autoplay = false;
    player.pause();
  });
  $("native-player").addEventListener("toggle", () => ($("native-player").open ? openNative() : closeNative()));

  $("play").addEventListener("click", (event) => {
    insecureNotice();
    if (event.isTrusted && !player.requested) mark("audio_play_requested");
    player.toggle().catch((failure) => error(failure.message));
  });
  $("replay").addEventListener("click", () => player.replay().catch((failure) => error(failure.message)));
  $("back-audio").addEventListener("click", () => player.seek(player.position - 10));
  const seek = $("seek");
  seek.addEventListener("pointerdown", () => (dragging = true));
  const release = () => (dragging = false);
  seek.addEventListener("pointerup", release);
  seek.addEventListener("change", release);
  seek.addEventListener("input", () => {
    player.seek(Number(seek.value));
    // The cut follows in steps of two 25-per-second frames.
    setCut(Math.floor(player.position / 0.08 + 1e-6) * 0.08);
  });
  $("bar-cover").addEventListener("load", glow);
  $("cut").addEventListener("input", () => setCut(Number($("cut").value) || 0));
  setupVolume();
  ONE_COLUMN?.addEventListener("change", () => player.notify());
  listen("shown", resetPlayback);
  listen("status", updateNativeOffer);
  listen("fork", (seconds) => {
    player.seek(seconds);
    setCut(seconds);
  });
  player.notify();
}
