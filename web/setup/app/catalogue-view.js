// The audio.cpp catalogue of the model step: one tile per model family in
// the grid of its task, the task tabs, and the catalogue's filters.

import { families, factsLine, languagesOf, matches, TASKS, variantLabel, visibleTiles } from "./catalogue.js";
import { byId, element } from "./dom.js";
import { setDisplayName } from "./picks.js";
import { language, t } from "./texts.js";

const HUB = "https://huggingface.co/";
const view = { task: "music", expanded: false, tiles: [] };

const gridOf = (task) => byId(task === "music" ? "music-grid" : `panel-${task}`);
const filters = () => ({
  language: byId("catalog-language").value,
  size: byId("catalog-size").value,
  search: byId("catalog-search").value,
});

export const currentTask = () => view.task;

// One family's tile: a tick box carrying the chosen variant's id, the
// family's title, the facts, the menu of variants and a link to the hub.
function familyTile(family, active) {
  const [firstId, first] = family.variants[0];
  const tile = element("div", "package-card");
  const head = element("label", "package-head");
  const box = element("input", "cpp-pick");
  box.type = "checkbox";
  box.value = firstId;
  box.checked = firstId === active;
  const title = element("span", "package-title", first.title || first.label || firstId);
  head.append(box, title);
  const facts = element("span", "package-facts");
  const menu = element("select", "package-variant");
  menu.setAttribute("aria-label", first.title || firstId);
  for (const [id, card] of family.variants) {
    const option = element("option", "", variantLabel(card, first.title));
    option.value = id;
    menu.append(option);
  }
  const link = element("a", "package-link", "↗");
  link.target = "_blank";
  link.rel = "noopener noreferrer";
  tile.append(head, facts, menu, link);
  const entry = { tile, box, menu, facts, link, family };
  const show = () => {
    const card = family.variants.find(([id]) => id === menu.value)[1];
    box.value = menu.value;
    facts.textContent = factsLine(card, t);
    link.href = HUB + String(card.repo || "");
    link.title = String(card.repo || "");
    link.setAttribute("aria-label", `${card.title || menu.value} · Hugging Face`);
  };
  menu.addEventListener("change", () => {
    show();
    // A ticked tile's new variant is a new choice: the download and the
    // start-up menu follow it as if its box had changed.
    if (box.checked) box.dispatchEvent(new Event("change", { bubbles: true }));
  });
  entry.show = show;
  show();
  return entry;
}

// Builds every family tile of the snapshot's cards; returns the task the
// page opens on.
export function buildCatalogue(cards, active, wantedTask) {
  for (const task of TASKS) gridOf(task).replaceChildren();
  view.tiles = [];
  for (const [id, card] of Object.entries(cards || {})) setDisplayName(id, `${card.label} · audio.cpp`);
  for (const family of families(cards, active)) {
    const entry = familyTile(family, active);
    view.tiles.push(entry);
    gridOf(family.task).append(entry.tile);
  }
  let anyOther = false;
  for (const task of TASKS.slice(1)) {
    const has = view.tiles.some((entry) => entry.family.task === task);
    byId(`tab-${task}`).hidden = !has;
    anyOther ||= has;
  }
  byId("model-tabs").hidden = !anyOther;
  const activeTask = active && cards[active] ? cards[active].kind : null;
  if (TASKS.includes(wantedTask) && !byId(`tab-${wantedTask}`).hidden) return wantedTask;
  return TASKS.includes(activeTask) ? activeTask : "music";
}

function clearFilters() {
  byId("catalog-search").value = "";
  byId("catalog-size").value = "";
  byId("catalog-language").value = "";
}

// The language menu: every language of the task's cards, named in the
// page's language; a chosen one that still occurs stays chosen.
export function fillLanguageMenu() {
  const menu = byId("catalog-language");
  const chosen = menu.value;
  const codes = new Set();
  for (const entry of view.tiles) {
    if (entry.family.task !== view.task) continue;
    for (const [, card] of entry.family.variants) for (const code of languagesOf(card)) codes.add(code);
  }
  const sorted = [...codes].sort();
  let names = null;
  try {
    names = new Intl.DisplayNames([language()], { type: "language" });
  } catch {
    // No names in this language: the codes stand.
  }
  const all = element("option", "", t("models.any_language"));
  all.value = "";
  menu.replaceChildren(all, ...sorted.map((code) => {
    let name = code;
    try {
      name = (names && names.of(code)) || code;
    } catch {
      // A code the service does not know keeps its own text.
    }
    const option = element("option", "", name);
    option.value = code;
    return option;
  }));
  menu.value = sorted.includes(chosen) ? chosen : "";
  menu.hidden = sorted.length === 0;
}

// Which tiles, menu entries and controls of the current task show.
export function refreshCatalogue() {
  const wanted = filters();
  const tiles = view.tiles.filter((entry) => entry.family.task === view.task);
  const marks = tiles.map((entry) => ({
    ticked: entry.box.checked,
    matching: entry.family.variants.some(([id, card]) => matches(id, card, wanted)),
  }));
  const shown = visibleTiles(view.task, marks, view.expanded);
  byId("cpp-library").hidden = tiles.length === 0;
  byId("catalog-count").textContent = t("models.count", { count: tiles.length });
  byId("catalog-more").hidden = !shown.more;
  byId("catalog-more").textContent = t(view.expanded ? "models.less" : "models.more");
  byId("catalog-search-row").hidden = !shown.search;
  tiles.forEach((entry, index) => {
    entry.tile.hidden = !shown.shown[index];
    let firstMatch = null;
    for (const option of entry.menu.options) {
      const card = entry.family.variants.find(([id]) => id === option.value)[1];
      const fits = matches(option.value, card, wanted);
      const keep = entry.box.checked && option.value === entry.menu.value;
      option.hidden = !fits && !keep;
      if (fits && firstMatch === null) firstMatch = option.value;
    }
    const chosen = entry.family.variants.find(([id]) => id === entry.menu.value);
    if (!entry.box.checked && firstMatch && !matches(chosen[0], chosen[1], wanted)) {
      entry.menu.value = firstMatch;
      entry.show();
    }
  });
  byId("catalog-empty").hidden = shown.shown.some(Boolean) || tiles.length === 0;
}

// Shows a task's tiles; the native panel shows only for songs.
export function selectTask(task) {
  view.task = task;
  view.expanded = false;
  clearFilters();
  fillLanguageMenu();
  byId("panel-music").hidden = task !== "music";
  byId("music-options").hidden = task !== "music";
  for (const name of TASKS) {
    const tab = byId(`tab-${name}`);
    tab.setAttribute("aria-selected", String(name === task));
    tab.tabIndex = name === task ? 0 : -1;
    gridOf(name).hidden = name !== task;
  }
  refreshCatalogue();
}

// Arrow keys, Home and End move between the visible tabs.
function tabKeys(event) {
  const tabs = TASKS.map((task) => byId(`tab-${task}`)).filter((tab) => !tab.hidden);
  const at = tabs.findIndex((tab) => tab.dataset.task === view.task);
  const rtl = document.documentElement.dir === "rtl";
  let next = null;
  if (event.key === "ArrowRight") next = at + (rtl ? -1 : 1);
  else if (event.key === "ArrowLeft") next = at + (rtl ? 1 : -1);
  else if (event.key === "Home") next = 0;
  else if (event.key === "End") next = tabs.length - 1;
  if (next === null) return;
  event.preventDefault();
  const tab = tabs[(next + tabs.length) % tabs.length];
  selectTask(tab.dataset.task);
  tab.focus();
}

// Relabels the tiles' facts in the current language.
export function relabelCatalogue() {
  for (const entry of view.tiles) entry.show();
  fillLanguageMenu();
  refreshCatalogue();
}

export function wireCatalogue() {
  for (const task of TASKS) byId(`tab-${task}`).addEventListener("click", () => selectTask(task));
  byId("model-tabs").addEventListener("keydown", tabKeys);
  byId("catalog-more").addEventListener("click", () => {
    view.expanded = !view.expanded;
    clearFilters();
    refreshCatalogue();
    if (view.expanded) byId("catalog-search").focus();
  });
  for (const id of ["catalog-search", "catalog-language", "catalog-size"]) {
    byId(id).addEventListener("input", refreshCatalogue);
    byId(id).addEventListener("change", refreshCatalogue);
  }
}
