// The model step: the models folder and its inspection, the native model
// tiles with the Orvane 1.5 choices, the start-up menu, the summary of the
// chosen models and the licence links.

import { call } from "./bridge.js";
import { buildCatalogue, currentTask, refreshCatalogue, selectTask } from "./catalogue-view.js";
import { readChoices } from "./choices-form.js";
import { byId, element } from "./dom.js";
import { cardBoxes, displayName, readPicks } from "./picks.js";
import { playable } from "./readiness.js";
import { emit, state } from "./state.js";
import { t } from "./texts.js";

const INSPECT_DELAY_MS = 250;
let scans = 0;
let pending = 0;
let implicitBrevix = false;
let preferred = null;

const cards = () => (state.onboarding && state.onboarding.audio_models) || null;

function setRadio(name, value, fallback) {
  const radios = [...document.querySelectorAll(`input[name="${name}"]`)];
  const match = radios.find((radio) => radio.value === value) || radios.find((radio) => radio.value === fallback);
  if (match) match.checked = true;
}

// The tiles, cards and Orvane choices from the page address and the saved
// launch, at the wizard's opening.
export function setupSelection() {
  const snapshot = state.onboarding;
  const query = state.query;
  const saved = snapshot.settings.launch && typeof snapshot.settings.launch === "object" ? snapshot.settings.launch : {};
  const add = query.get("add");
  const dit = query.get("orv_dit") || saved.orv_dit || "xl-sft";
  const explicit = query.has("orv_lm") || ["brevix", "yue2", "orv10"].includes(add);
  byId("orv10").checked = add === "orv10" || (!explicit && saved.model === "orvane-1.0");
  byId("orv15").checked = query.has("orv_lm") || (!explicit && saved.model === "orvane-1.5");
  byId("yue2").checked = add === "yue2" || (!explicit && saved.model === "yue2");
  byId("brevix").checked = !byId("orv10").checked && !byId("orv15").checked && !byId("yue2").checked;

  const catalogue = cards();
  const active = !explicit && saved.model === "audiocpp" && catalogue && catalogue[saved.audiocpp] ? saved.audiocpp : null;
  if (active) byId("brevix").checked = false;
  implicitBrevix = !explicit && byId("brevix").checked && (!snapshot.settings.onboarded || query.has("task"));
  byId("startup-model").replaceChildren();
  const task = buildCatalogue(catalogue || {}, active, query.get("task"));

  setRadio("orv-lm", query.get("orv_lm") || saved.orv_lm, "4B");
  setRadio("orv-vae", query.get("orv_vae") || saved.orv_vae, "official");
  setRadio("orv-size", dit.startsWith("xl-") ? "4B" : "2B", "4B");
  setRadio("orv-variant", dit.endsWith("turbo") ? "turbo" : "sft", "sft");
  byId("sheetsage2").checked =
    add === "sheet" || (!!snapshot.models && !!snapshot.models.sheetsage2 && !!snapshot.settings.managed_sheet);
  preferred = null;
  selectTask(task);
  refreshOptions();
  refreshStartup();
}

// The Orvane options and the hints that follow the ticks.
function refreshOptions() {
  const picks = readPicks();
  byId("orv-options").hidden = !picks.orv15;
  byId("sheet-info").hidden = !picks.sheetsage2;
  byId("third-party").hidden = !(picks.cards.length || picks.sheetsage2 || picks.orv15 || picks.orv10 || picks.yue2);
  refreshLicences(picks);
}

// The weight licences of what is ticked, each once.
function refreshLicences(picks) {
  const ids = picks.cards;
  const brevixCard = ids.some((id) => id.startsWith("brevix-"));
  const shown = {
    "brevix-license": picks.brevix || brevixCard,
    "supertonic-license": ids.includes("supertonic"),
    "moss-license": ids.includes("moss-sfx"),
    "orv15-license": picks.orv15,
    "orv10-license": picks.orv10,
    "velk-license": picks.orv15 && picks.orv && picks.orv[2] === "velkvae",
    "sheet-license": picks.sheetsage2,
    "mert-license": picks.sheetsage2,
    "yue2-license": picks.yue2,
    "vae-license": picks.yue2,
  };
  for (const [id, show] of Object.entries(shown)) byId(id).hidden = !show;
  byId("weight-licenses").hidden = !(picks.brevix || picks.sheetsage2 || picks.orv15 || picks.orv10 || picks.yue2 ||
    ids.some((id) => id.startsWith("brevix-") || id === "supertonic" || id === "moss-sfx"));
}

// The start-up menu, the summary of chosen models, the audio licences and
// the tab counts; only with a catalogue in the snapshot.
export function refreshStartup() {
  const catalogue = cards();
  if (!catalogue) return;
  const picks = readPicks();
  const starters = playable(picks, catalogue);
  const menu = byId("startup-model");
  const keep = [preferred, menu.value].find((id) => id && starters.includes(id)) || starters[0] || "";
  menu.replaceChildren(...starters.map((id) => {
    const option = element("option", "", displayName(id));
    option.value = id;
    return option;
  }));
  menu.value = keep;
  byId("startup-row").hidden = starters.length < 2;

  byId("package-licenses").hidden = picks.cards.length === 0;
  byId("package-links").replaceChildren(...globalThis.modelLicenses.audio(picks.cards.map((id) => catalogue[id])));

  const summary = byId("selected-models");
  const chosen = [...starters.filter((id) => !catalogue[id]), ...picks.cards];
  summary.replaceChildren(...chosen.map((id) => {
    const button = element("button", "chip", `${displayName(id)}  ×`);
    button.type = "button";
    button.dataset.untick = id;
    return button;
  }));
  summary.hidden = picks.cards.length === 0 && currentTask() === "music";

  for (const task of ["music", "tts", "sfx", "other"]) {
    const grid = byId(task === "music" ? "music-grid" : `panel-${task}`);
    let count = grid.querySelectorAll("input.cpp-pick:checked").length;
    if (task === "music") count += ["brevix", "yue2", "orv15", "orv10", "sheetsage2"].filter((id) => byId(id).checked).length;
    const bubble = byId(`tab-${task}`).querySelector(".count");
    bubble.textContent = count ? String(count) : "";
    // The bare number says nothing to a screen reader or a pointer's tip.
    const label = count ? t("models.chosen", { count }) : "";
    bubble.title = label;
    if (count) {
      bubble.setAttribute("role", "img");
      bubble.setAttribute("aria-label", label);
    } else {
      bubble.removeAttribute("role");
      bubble.removeAttribute("aria-label");
    }
  }
}

const NATIVE_KEYS = { brevix: "brevix", yue2: "yue2", "orvane-1.5": "orv15", "orvane-1.0": "orv10" };

function untick(id) {
  const box = NATIVE_KEYS[id] ? byId(NATIVE_KEYS[id]) : cardBoxes().find((item) => item.value === id);
  if (!box) return;
  box.checked = false;
  box.dispatchEvent(new Event("change", { bubbles: true }));
}

// A tick, variant or Orvane choice changed.
function selectionChanged(event) {
  const target = event.target;
  // The start-up menu and the filters choose nothing; a variant menu speaks
  // through its tile's box.
  if (target.id === "startup-model" || target.closest("#catalog-search-row") || target.matches("select.package-variant")) {
    return;
  }
  const ticksCard = target.classList.contains("cpp-pick") && target.checked;
  if (implicitBrevix && ticksCard) byId("brevix").checked = false;
  implicitBrevix = false;
  if (target.type === "checkbox" && target.checked) {
    const key = Object.entries(NATIVE_KEYS).find(([, tile]) => tile === target.id);
    preferred = key ? key[0] : target.classList.contains("cpp-pick") ? target.value : preferred;
  }
  refreshOptions();
  refreshStartup();
  refreshCatalogue();
  emit("selection");
}

// Asks what the folder holds; an answer that a newer question or a changed
// field overtook is dropped.
export async function inspect() {
  clearTimeout(pending);
  const scan = ++scans;
  const folder = byId("models").value.trim();
  if (!folder) {
    state.inspection = null;
    emit("inspection");
    return;
  }
  const recommended = state.onboarding && state.onboarding.recommended;
  const precision = recommended && !state.mlx ? readChoices().precision || null : null;
  let answer = null;
  try {
    answer = await call("inspect_models", { path: folder, precision });
  } catch {
    answer = null;
  }
  if (scan !== scans || byId("models").value.trim() !== folder) return;
  state.inspection = answer;
  emit("inspection");
}

function typed() {
  scans++;
  state.inspection = null;
  emit("folder");
  clearTimeout(pending);
  pending = setTimeout(inspect, INSPECT_DELAY_MS);
}

// The folder a download went into since a choice was last saved comes
// first: what arrived there is offered again rather than a fresh download
// into the saved (or the default) folder.
export function fillFolder() {
  const downloaded = state.onboarding.download_folder;
  const saved = state.onboarding.settings.models;
  byId("models").value = typeof downloaded === "string" ? downloaded : typeof saved === "string" ? saved : "";
}

export function wireModels() {
  byId("components").addEventListener("change", selectionChanged);
  byId("selected-models").addEventListener("click", (event) => {
    const button = event.target.closest("[data-untick]");
    if (button) untick(button.dataset.untick);
  });
  byId("models").addEventListener("input", typed);
  byId("browse").addEventListener("click", async () => {
    let chosen = null;
    try {
      chosen = await call("pick_folder");
    } catch {
      chosen = null;
    }
    if (typeof chosen !== "string" || !chosen) return;
    byId("models").value = chosen;
    emit("folder");
    inspect();
  });
}
