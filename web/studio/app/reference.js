// The reference slot of the Create form: a library song dropped on it to be
// covered. The Orvane 1.5 model covers the recording itself; the others
// follow the song's score, which the service gives or transcribes first.
// The reference is page state (state.reference) that the request reads; it
// never outlives the page, a model change or its song.
import { serverText, t } from "../i18n.js";
import { $, element, setFlag, setText } from "./dom.js";
import { api } from "./service.js";
import { announce, listen, state } from "./state.js";
import { songScore } from "./song-score.js";
import { songTitle } from "./titles.js";
import { runningModel } from "./models.js";

export const SONG_TYPE = "application/x-tunewick-song";
const NO_COVERS = new Set(["audiocpp", "orvane-1.0"]);

const running = () => runningModel(state.lastInfo);
let previousPlan = null; // the YuE2 score-plan choice a reference replaced
let note = ""; // a failure shown in the slot until the next reference

const lyricsField = () => $("form").elements.namedItem("lyrics");

export function dropReference() {
  if (!state.reference) return;
  state.reference = null;
  showReference();
}

// Takes `song` ({id, title, seconds}) as the reference.
export async function setReference(song) {
  const model = running();
  if (!song?.id || NO_COVERS.has(model)) return;
  note = "";
  const reference = { id: song.id, title: song.title, seconds: Number(song.seconds) || 0, abc: null, direct: model === "orvane-1.5" };
  state.reference = reference;
  showReference();
  if (reference.direct) return;
  const lyrics = lyricsField();
  const typed = lyrics.value;
  try {
    const score = await songScore(song.id, () => setReference(song));
    if (state.reference !== reference) return;
    if (!score) return dropReference();
    reference.abc = String(score.abc ?? "");
    if (Number(score.seconds) > 0) reference.seconds = Number(score.seconds);
    showReference();
    if (typed.trim() !== "") return;
    const version = await (await api(`/api/sessions/${song.id}`)).json();
    const own = version?.options?.lyrics;
    if (state.reference === reference && lyrics.value === typed && typeof own === "string") lyrics.value = own;
  } catch (failure) {
    if (state.reference !== reference) return;
    state.reference = null;
    note = serverText(failure.message);
    showReference();
  }
}

// The slot, and what a reference changes in the form around it.
export function showReference() {
  const reference = state.reference;
  const form = $("form");
  const plans = form.elements.namedItem("yue2_cot");
  const off = form.querySelector('input[name="yue2_cot"][value="off"]');
  if (reference && running() === "yue2") {
    if (previousPlan == null) previousPlan = plans.value;
    plans.value = "melody";
    off.disabled = true;
  } else if (previousPlan != null || off.disabled) {
    off.disabled = false;
    if (previousPlan != null) plans.value = previousPlan;
    previousPlan = null;
  }
  setFlag($("reference"), "hidden", NO_COVERS.has(running()));
  setText($("reference-name"), reference ? songTitle({ title: reference.title }, reference.id) : t("reference.empty"));
  setFlag($("reference-clear"), "hidden", !reference);
  const text = !reference
    ? note
    : reference.direct
      ? t("reference.audio")
      : reference.abc == null
        ? t("cover.transcribing")
        : t("reference.ready", { seconds: Math.round(reference.seconds) });
  setText($("reference-note"), text);
  const scored = Boolean(reference && !reference.direct && reference.abc != null);
  setFlag($("reference-voice-row"), "hidden", !scored);
  if (!reference) $("reference-voice").value = "0";
  announce("reference");
}

// What a request covering the reference adds to the form's: the recording
// by id, or its score with the chosen voice shift, and the reference's
// length when no length is set. Null while the score is awaited.
export function referenceRequest(duration) {
  const reference = state.reference;
  if (!reference) return {};
  if (reference.direct) return { reference_id: reference.id, abc: false, music: true };
  if (reference.abc == null) return null;
  const extra = { score: reference.abc, abc: true, music: true };
  const voice = $("reference-voice").value;
  const shift = Number(voice.slice(1));
  if (voice.startsWith("o") && shift) extra.score_octaves = shift;
  if (voice.startsWith("s") && shift) extra.score_semitones = shift;
  if (String(duration ?? "").trim() === "" && reference.seconds > 0) {
    extra.duration = running() === "yue2" ? Math.min(360, Math.max(1, Math.ceil(reference.seconds))) : Math.round(reference.seconds * 100) / 100;
  }
  return extra;
}

function carriesSong(event) {
  return [...(event.dataTransfer?.types ?? [])].includes(SONG_TYPE);
}

export function setupReference() {
  const slot = $("reference");
  slot.addEventListener("dragover", (event) => {
    if (!carriesSong(event)) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = "copy";
    slot.classList.add("dragging");
  });
  slot.addEventListener("dragleave", () => slot.classList.remove("dragging"));
  slot.addEventListener("drop", (event) => {
    slot.classList.remove("dragging");
    if (!carriesSong(event)) return;
    event.preventDefault();
    try {
      setReference(JSON.parse(event.dataTransfer.getData(SONG_TYPE)));
    } catch {
      // Not a song of this page's library.
    }
  });
  $("reference-clear").addEventListener("click", dropReference);
  const voice = $("reference-voice");
  if (!voice.options.length) {
    for (const [value, key] of [["0", "reference.voiceKeep"], ["o1", "reference.voiceUp"], ["s5", "reference.voiceUpFourth"], ["o-1", "reference.voiceDown"], ["s-5", "reference.voiceDownFourth"]]) {
      const option = element("option", null, t(key));
      option.value = value;
      option.dataset.i18n = key;
      voice.append(option);
    }
  }
  // A source chosen for one model is never sent to another.
  listen("model", dropReference);
  listen("info", showReference);
  listen("deleted", (id) => {
    if (state.reference?.id === id) dropReference();
  });
  showReference();
}
