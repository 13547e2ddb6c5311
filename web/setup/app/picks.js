// The model step's choices as plain values: the ticked native tiles, the
// Orvane 1.5 choices, the ticked audio.cpp cards and the start-up model;
// and the display names of every model the page can name.

import { byId } from "./dom.js";

const NAMES = new Map([
  ["brevix", "V1 Brevix"],
  ["yue2", "YuE2"],
  ["orvane-1.5", "Orvane 1.5"],
  ["orvane-1.0", "Orvane 1.0"],
  // The add-ons' folders of a download offer.
  ["sheetsage2", "SheetSage2"],
  ["orv10", "Orvane 1.0"],
  ["orv15", "Orvane 1.5"],
  ["brevix-q4", "Brevix GGUF · Q4"],
  ["brevix-q8", "Brevix GGUF · Q8"],
  ["brevix-f16", "Brevix GGUF · F16"],
  ["supertonic", "Supertonic 3"],
  ["moss-sfx", "MOSS SoundEffect v2"],
]);

export function displayName(id) {
  return NAMES.get(id) || id;
}

export function setDisplayName(id, name) {
  NAMES.set(id, name);
}

const radio = (name) => {
  const checked = document.querySelector(`input[name="${name}"]:checked`);
  return checked ? checked.value : null;
};

// The Orvane 1.5 choices as [lm, dit, vae].
function orvChoice() {
  const size = radio("orv-size");
  const variant = radio("orv-variant");
  return [radio("orv-lm"), size === "4B" ? `xl-${variant}` : variant, radio("orv-vae")];
}

// The audio.cpp tick boxes of the catalogue, in page order.
export function cardBoxes() {
  return [...byId("cpp-library").querySelectorAll("input.cpp-pick")];
}

export function readPicks() {
  const ticked = (id) => byId(id).checked;
  const orv15 = ticked("orv15");
  return {
    brevix: ticked("brevix"),
    yue2: ticked("yue2"),
    orv15,
    orv10: ticked("orv10"),
    sheetsage2: ticked("sheetsage2"),
    orv: orv15 ? orvChoice() : null,
    cards: cardBoxes().filter((box) => box.checked).map((box) => box.value),
  };
}

// The start-up menu's model, or null.
export function startupChoice() {
  return byId("startup-model").value || null;
}
