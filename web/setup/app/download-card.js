// The download card of the model step: the offer of what the current
// choice would fetch, the download with its progress and rate, Stop, and
// the failure of an offer or a download with the access-token field.

import { call } from "./bridge.js";
import { readChoices } from "./choices-form.js";
import { byId } from "./dom.js";
import { downloadRequest } from "./download-request.js";
import { afterOffer, asFailure, isolate, OFFER_TIMEOUT_MS, offerView, phase, progressText, RateMarks, timeoutFailure } from "./offer.js";
import { displayName, readPicks } from "./picks.js";
import { playable } from "./readiness.js";
import { emit, mlxBits, state } from "./state.js";
import { localize, t } from "./texts.js";

const FOLLOW_MS = 500;
const TIMEOUT = Symbol("timeout");
const marks = new RateMarks();
let questions = 0;
let tokenShown = false;
let refocus = false;
// The failure that last put the focus in the token field: a redraw (in
// another language, say) does not move the focus again.
let focusedFor = null;
// The failure the card showed last, so that a change of it is announced once.
let shownFailure = null;

const chosenSource = () => {
  const radio = document.querySelector('input[name="source"]:checked');
  return radio ? radio.value : "";
};

function request() {
  const snapshot = state.onboarding;
  return downloadRequest(readPicks(), {
    folder: byId("models").value.trim(),
    inspection: state.inspection,
    mlx: state.mlx,
    bits: mlxBits(),
    recommended: snapshot.recommended,
    precision: readChoices().precision ?? null,
    source: chosenSource(),
    token: byId("token").value,
  });
}

// The product model's folders by what they hold: the language model comes in
// folders per precision ("lm-int8", "lm-mlx-4bit"), the drafter likewise.
const PRODUCT_FOLDERS = [[/^lm(-|$)/, "folder.lm"], [/^drafter(-|$)/, "folder.drafter"], [/^dit$/, "folder.dit"], [/^decoder$/, "folder.decoder"]];

// A folder of the offer by the name the page knows it by.
function folderName(id) {
  const card = state.onboarding.audio_models && state.onboarding.audio_models[id];
  if (card && card.label) return card.label;
  const product = PRODUCT_FOLDERS.find(([pattern]) => pattern.test(id));
  return product ? t(product[1]) : displayName(id);
}

// A desktop message in the page's language; one the page has no label for
// stays as the desktop wrote it, marked as English text of its own direction.
function showMessage(node, message) {
  const shown = localize(message);
  node.textContent = shown;
  node.dir = "auto";
  if (shown === String(message) && shown) node.lang = "en";
  else node.removeAttribute("lang");
}

const nothingChosen = () => {
  const picks = readPicks();
  return !playable(picks, state.onboarding.audio_models).length && !picks.cards.length;
};

function hideCard() {
  byId("download-card").hidden = true;
}

export function showOffer() {
  if (nothingChosen()) {
    hideCard();
    return;
  }
  // Each name and the folder's path keeps its own direction in the sentence.
  const offer = state.offer && { ...state.offer, path: isolate(state.offer.path) };
  const view = offerView(offer, state.failure, {
    downloading: state.downloading, chosenSource: chosenSource(), names: (id) => isolate(folderName(id)), addonsOnly: request().addons_only,
  }, t);
  if (state.failure !== shownFailure) {
    shownFailure = state.failure;
    emit("failure");
  }
  const card = byId("download-card");
  card.hidden = view.hidden;
  byId("download-title").textContent = view.title;
  byId("download-size").textContent = view.size;
  byId("download-size").hidden = !view.size;
  byId("download-text").textContent = view.text;
  if (view.source) {
    const radio = document.querySelector(`input[name="source"][value="${CSS.escape(view.source)}"]`);
    if (radio) radio.checked = true;
  }
  byId("download-source").hidden = !view.showSource;
  const errorBox = byId("download-error");
  const newError = !!view.error && errorBox.hidden;
  errorBox.hidden = !view.error;
  byId("download-error-text").textContent = view.error ? view.error.text : "";
  showMessage(byId("download-error-detail"), view.error ? view.error.detail : "");
  byId("download-error-detail").hidden = !(view.error && view.error.detail);
  byId("download-another").hidden = !view.another;
  // A failure answers the user's last step: it comes into view, clear of the
  // action bar (its scroll margin), unless the token field takes the focus.
  if (newError && view.token !== "focus") errorBox.scrollIntoView({ block: "nearest" });
  if (view.token) tokenShown = true;
  byId("token-row").hidden = !tokenShown;
  if (view.token === "focus" && focusedFor !== state.failure) {
    focusedFor = state.failure;
    byId("token").focus();
  }
  const button = byId("download");
  button.textContent = view.button.label;
  button.disabled = !view.button.enabled;
  button.hidden = view.button.hidden;
  // The focus that Stop had goes to what follows the download, once the
  // new offer (or its failure) is known.
  if (refocus && !state.downloading && (state.offer || state.failure)) {
    refocus = false;
    if (!card.hidden && !button.hidden && !button.disabled) button.focus();
    else if (!byId("begin").disabled) byId("begin").focus();
  }
}

// Asks what there is to download; only the newest question's answer counts.
export async function askOffer() {
  if (state.downloading) return;
  const question = ++questions;
  if (nothingChosen()) {
    state.offer = null;
    hideCard();
    return;
  }
  state.offer = null;
  showOffer();
  let timer = 0;
  const expiry = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(TIMEOUT), OFFER_TIMEOUT_MS);
  });
  try {
    const offer = await Promise.race([call("models_offer", { request: request() }), expiry]);
    if (question !== questions) return;
    state.offer = offer;
  } catch (error) {
    if (question !== questions) return;
    // A stalled hub leaves a working Retry, never a disabled button.
    state.failure = afterOffer(state.failure, error === TIMEOUT ? timeoutFailure(t) : asFailure(error));
  } finally {
    clearTimeout(timer);
  }
  showOffer();
}

// An offer question still out no longer counts.
function abandonOffer() {
  questions++;
}

// The folder field changed: nothing of the old folder is offered.
export function dropOffer() {
  abandonOffer();
  state.offer = null;
  state.failure = null;
  byId("download").disabled = true;
  hideCard();
}

// A change of selection: a new offer, or no card when nothing is chosen.
export function selectionChanged() {
  if (nothingChosen()) {
    abandonOffer();
    state.offer = null;
    hideCard();
    return;
  }
  state.failure = null;
  askOffer();
}

function setDownloading(on) {
  state.downloading = on;
  byId("download-choices").hidden = on;
  byId("download-progress").hidden = !on;
  byId("models").disabled = on;
  byId("browse").disabled = on;
  byId("components").disabled = on;
  emit("downloading");
}

function endDownloading(status, failure) {
  const focused = document.activeElement === byId("download-stop");
  setDownloading(false);
  refocus = focused;
  if (status && !byId("models").value.trim() && typeof status.path === "string") byId("models").value = status.path;
  state.failure = failure;
  if (!status) showOffer();
  emit("downloaded");
}

async function follow() {
  let status;
  try {
    status = await call("download_status");
  } catch (error) {
    endDownloading(null, asFailure(error));
    return;
  }
  if (!status.running) {
    // Marked as the download's own, so that the offer that follows does
    // not replace its reason.
    endDownloading(status, status.error ? { ...asFailure(status.error), download: true } : null);
    return;
  }
  const progress = status.progress || {};
  const total = Number(progress.bytes) || 0;
  byId("download-bar").style.width = `${total ? Math.min(100, (Number(progress.bytes_done) / total) * 100) : 0}%`;
  byId("download-message").textContent = status.installing
    ? localize(status.installing)
    : `${phase(progress.file) || t("step.models")} · ${progressText(progress, marks, Date.now(), t)}`;
  setTimeout(follow, FOLLOW_MS);
}

// Switches the card to a running download. The focus follows the pressed
// Download button to Stop, since the button hides.
function startDownloading() {
  const focused = document.activeElement === byId("download");
  setDownloading(true);
  byId("download-card").hidden = false;
  byId("download-error").hidden = true;
  if (focused) byId("download-stop").focus();
}

async function download() {
  if (!state.offer) {
    state.failure = null;
    askOffer();
    return;
  }
  // Downloading into the default folder makes it the chosen one.
  if (!byId("models").value.trim()) byId("models").value = state.offer.path;
  const wanted = request();
  marks.clear();
  state.failure = null;
  startDownloading();
  byId("download-bar").style.width = "0%";
  byId("download-message").textContent = t("download.connecting");
  try {
    await call("download_models", { request: wanted });
  } catch (error) {
    endDownloading(null, asFailure(error));
    return;
  }
  follow();
}

// At the wizard's opening: a download that still runs is followed again.
export async function resumeDownload() {
  let status = null;
  try {
    status = await call("download_status");
  } catch {
    return;
  }
  if (status && status.running) {
    startDownloading();
    follow();
  }
}

export function wireDownload() {
  byId("download").addEventListener("click", download);
  byId("download-stop").addEventListener("click", () => call("stop_download").catch(() => {}));
  // Another folder is chosen as the folder field's own Browse does it.
  byId("download-another").addEventListener("click", () => byId("browse").click());
  for (const radio of document.querySelectorAll('input[name="source"]')) {
    radio.addEventListener("change", () => {
      state.failure = null;
      askOffer();
    });
  }
  byId("token").addEventListener("change", () => {
    state.failure = null;
    askOffer();
  });
}
