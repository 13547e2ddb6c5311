// The prompt library: the built-in example prompts (three catalogues the
// service serves as page files) and the listener's saved prompts (kept by
// the service, shared with the command line), in one dialog with filters.
// The dice draws from what the filters select; "Use" fills the Create
// form's description and lyrics. This module is a page file of its own: it
// reaches the form through the document, and the page hands it its
// confirmation dialog, notice line and service client (`fetchReply`, whose
// replies it reads itself) at set-up, before it reads anything.
import { language, t } from "./i18n.js";

const CATALOGUES = ["/examples.json", "/orv-examples.json", "/wsb.json"];
const DEFAULT_FILTERS = { source: "examples", collection: "", language: "", family: "", query: "" };
const DONE_MS = 1500;

let examples = [];
let mine = [];
let filters = { ...DEFAULT_FILTERS };
let previous = null;
let examplesReady = null;
let mineReady = null;
let hooks = { confirm: async () => false, notice: () => {}, fetchReply: null };

const $ = (id) => document.getElementById(id);

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text != null) node.textContent = text;
  return node;
}

function readFilters() {
  try {
    const stored = JSON.parse(localStorage.getItem("prompt-filters") ?? "null");
    if (!stored || typeof stored !== "object") return { ...DEFAULT_FILTERS };
    const laid = { ...DEFAULT_FILTERS };
    for (const key of Object.keys(DEFAULT_FILTERS)) if (typeof stored[key] === "string") laid[key] = stored[key];
    if (!["examples", "mine"].includes(laid.source)) laid.source = "examples";
    return laid;
  } catch {
    return { ...DEFAULT_FILTERS };
  }
}

function storeFilters() {
  try {
    localStorage.setItem("prompt-filters", JSON.stringify(filters));
  } catch {
    // Without storage the filters last as long as the page.
  }
}

// A catalogue that cannot be fetched or read counts as empty.
async function catalogue(path) {
  try {
    const reply = await hooks.fetchReply(path);
    if (!reply.ok) return [];
    const rows = await reply.json();
    return Array.isArray(rows) ? rows.filter((row) => row && typeof row === "object") : [];
  } catch {
    return [];
  }
}

async function loadExamples() {
  const rows = (await Promise.all(CATALOGUES.map(catalogue))).flat();
  examples = rows.map((row) => ({ ...row, collection: typeof row.collection === "string" && row.collection ? row.collection : "Brevix" }));
  if (filters.collection && !examples.some((row) => row.collection === filters.collection)) filters.collection = "";
}

// The service's answer, or an error carrying its `error` text (else the status).
async function send(data) {
  const reply = await hooks.fetchReply("/api/prompts", data === undefined ? {} : { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(data) });
  const body = await reply.json().catch(() => null);
  if (!reply.ok) throw new Error(typeof body?.error === "string" ? body.error : String(reply.status));
  return body;
}

async function loadMine() {
  try {
    const listing = await send();
    mine = Array.isArray(listing?.prompts) ? listing.prompts.filter((row) => row && typeof row === "object") : [];
  } catch {
    mine = [];
  }
}

// Sends one change, reads the saved prompts again and redraws the dialog.
async function change(data) {
  const reply = await send(data);
  await loadMine();
  if ($("prompt-library").open) render();
  return reply;
}

// ---- the selection

export function exampleFamily(id) {
  const row = examples.find((example) => example.id === id);
  return typeof row?.family === "string" ? row.family : "";
}

function sourceRows() {
  if (filters.source === "mine") return mine;
  return filters.collection ? examples.filter((row) => row.collection === filters.collection) : examples;
}

const lower = (value) => (typeof value === "string" ? value.toLowerCase() : "");

function pool() {
  const query = filters.query.trim().toLowerCase();
  return sourceRows().filter(
    (row) =>
      (!filters.language || row.language === filters.language) &&
      (!filters.family || row.family === filters.family || row.style === filters.family) &&
      (!query || ["name", "caption", "lyrics", "style", "family", "collection"].some((key) => lower(row[key]).includes(query))),
  );
}

let displayNames = null;
function languageName(code) {
  if (!code) return "";
  if (code === "instrumental") return t("prompts.instrumental");
  try {
    if (displayNames?.lang !== language) displayNames = { lang: language, names: new Intl.DisplayNames([language], { type: "language" }) };
    return displayNames.names.of(code) || code;
  } catch {
    return code;
  }
}

// ---- the form

function field(name) {
  return $("form").elements.namedItem(name);
}

// A new prompt never silently reuses a previous song's plan.
function fill(prompt) {
  if (field("plan_caption")?.value || field("language")?.value) $("plan-clear").click();
  field("caption").value = typeof prompt.caption === "string" ? prompt.caption : "";
  field("lyrics").value = typeof prompt.lyrics === "string" ? prompt.lyrics : "";
  for (const name of ["caption", "lyrics"]) field(name).dispatchEvent(new Event("input", { bubbles: true }));
  previous = prompt.id;
  const tip = [prompt.name || prompt.id, prompt.style, languageName(prompt.language)].filter(Boolean).join(" · ");
  $("random").title = tip;
}

export async function randomPrompt() {
  await examplesReady;
  let rows = pool();
  if (!rows.length) rows = sourceRows();
  if (!rows.length) return;
  if (rows.length > 1) rows = rows.filter((row) => row.id !== previous);
  fill(rows[Math.floor(Math.random() * rows.length)]);
}

// ---- the dialog

// The values of `key` in `rows`, most frequent first, then alphabetically.
function counted(rows, key) {
  const counts = new Map();
  for (const row of rows) if (typeof row[key] === "string" && row[key]) counts.set(row[key], (counts.get(row[key]) ?? 0) + 1);
  return [...counts].sort((a, b) => b[1] - a[1] || a[0].localeCompare(b[0]));
}

function menu(select, allKey, entries, name, chosen) {
  const options = [Object.assign(element("option", null, t(allKey)), { value: "" })];
  for (const [value, count] of entries) options.push(Object.assign(element("option", null, `${name(value)}  ${count}`), { value }));
  select.replaceChildren(...options);
  const present = entries.some(([value]) => value === chosen);
  select.value = present ? chosen : "";
  return present ? chosen : "";
}

function showMenus() {
  filters.collection = menu($("prompt-collection"), "prompts.all_sources", counted(examples, "collection"), (value) => value, filters.collection);
  $("prompt-collection").hidden = filters.source === "mine";
  const rows = sourceRows();
  filters.language = menu($("prompt-language"), "prompts.all_languages", counted(rows, "language"), languageName, filters.language);
  // Saved prompts have a style and no family: each row counts by its family, else its style.
  const kinds = counted(rows.map((row) => ({ kind: row.family || row.style })), "kind");
  filters.family = menu($("prompt-family"), "prompts.all_styles", kinds, (value) => value, filters.family);
}

async function act(data, button) {
  button.disabled = true;
  try {
    await change(data);
  } catch (failure) {
    hooks.notice(failure.message);
  } finally {
    button.disabled = false;
  }
}

function editor(prompt) {
  const form = element("form", "prompt-editor");
  const input = (key, name) => {
    const label = element("label", "field");
    const box = element("input");
    box.name = name;
    box.value = typeof prompt[name] === "string" ? prompt[name] : "";
    label.append(element("span", null, t(key)), box);
    form.append(label);
    return box;
  };
  const name = input("prompts.name", "name");
  const code = input("prompts.language_code", "language");
  const style = input("prompts.style", "style");
  const save = element("button", null, t("prompts.save_changes"));
  save.type = "submit";
  form.append(save);
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    act({ action: "update", id: prompt.id, name: name.value, language: code.value, style: style.value }, save);
  });
  return form;
}

function card(prompt, saved) {
  const item = element("li", "prompt-card");
  const head = element("button", "prompt-head");
  head.type = "button";
  head.setAttribute("aria-expanded", "false");
  const tags = element("span", "prompt-tags");
  const kind = prompt.style || prompt.family;
  for (const text of [saved ? null : prompt.collection, kind, languageName(prompt.language)]) if (text) tags.append(element("span", "tag", text));
  head.append(tags);
  const caption = typeof prompt.caption === "string" ? prompt.caption : "";
  if (saved && prompt.name && !caption.startsWith(prompt.name)) head.append(Object.assign(element("strong", "prompt-name", prompt.name), { dir: "auto" }));
  // The caption's own direction keeps its closing full stop at its end.
  head.append(Object.assign(element("span", "prompt-caption", caption), { dir: "auto" }));
  const use = element("button", "prompt-use", t("prompts.use"));
  use.type = "button";
  use.addEventListener("click", () => {
    fill(prompt);
    $("prompt-library").close();
  });
  const more = element("div", "prompt-more");
  more.hidden = true;
  more.append(prompt.lyrics ? element("pre", "prompt-lyrics", prompt.lyrics) : element("p", "hint", t("prompts.no_lyrics")));
  if (saved) {
    more.append(editor(prompt));
    const remove = element("button", "prompt-delete quiet", t("prompts.delete"));
    remove.type = "button";
    remove.addEventListener("click", async () => {
      if (await hooks.confirm(t("prompts.delete_confirm", { name: prompt.name || caption.slice(0, 40) }))) act({ action: "delete", id: prompt.id }, remove);
    });
    more.append(remove);
  }
  head.addEventListener("click", () => {
    more.hidden = !more.hidden;
    head.setAttribute("aria-expanded", String(!more.hidden));
  });
  item.append(head, use, more);
  return item;
}

function render() {
  for (const button of document.querySelectorAll("#prompt-source [data-source]")) button.setAttribute("aria-pressed", String(button.dataset.source === filters.source));
  showMenus();
  const rows = pool();
  const saved = filters.source === "mine";
  $("prompt-list").replaceChildren(...rows.map((row) => card(row, saved)));
  $("prompt-count").textContent = t("prompts.count", { n: rows.length });
  const empty = $("prompt-empty");
  empty.hidden = rows.length > 0;
  empty.textContent = t(saved ? "prompts.empty_mine" : "prompts.empty");
  storeFilters();
}

async function openLibrary() {
  await Promise.all([examplesReady, mineReady]);
  $("prompt-query").value = filters.query;
  render();
  const dialog = $("prompt-library");
  if (!dialog.open) dialog.showModal();
}

function markDone(button) {
  if (!button.classList.contains("done")) button.ownTitle = button.title;
  button.classList.add("done");
  button.title = t("prompts.saved");
  clearTimeout(button.doneTimer);
  button.doneTimer = setTimeout(() => {
    button.classList.remove("done");
    button.title = button.ownTitle;
  }, DONE_MS);
}

// Saves {caption, lyrics[, name]} as a prompt and marks `button` done for a
// moment; a refusal shows in the notice line and marks nothing.
export async function savePrompt(values, button) {
  const caption = String(values?.caption ?? "").trim();
  if (!caption) return null;
  const request = { action: "save", caption, lyrics: String(values.lyrics ?? "") };
  const name = String(values.name ?? "").trim();
  if (name) request.name = name;
  try {
    const reply = await change(request);
    if (button) markDone(button);
    return reply;
  } catch (failure) {
    hooks.notice(failure.message);
    return null;
  }
}

function wireDialog() {
  const dialog = $("prompt-library");
  $("prompt-close").addEventListener("click", () => dialog.close());
  dialog.addEventListener("click", (event) => {
    if (event.target === dialog) dialog.close();
  });
  $("prompt-random").addEventListener("click", async () => {
    await randomPrompt();
    dialog.close();
  });
  for (const button of document.querySelectorAll("#prompt-source [data-source]")) {
    button.addEventListener("click", () => {
      filters = { ...filters, source: button.dataset.source, language: "", family: "" };
      render();
    });
  }
  for (const [id, key] of [["prompt-collection", "collection"], ["prompt-language", "language"], ["prompt-family", "family"]]) {
    $(id).addEventListener("change", () => {
      filters[key] = $(id).value;
      render();
    });
  }
  $("prompt-query").addEventListener("input", () => {
    filters.query = $("prompt-query").value;
    render();
  });
}

// `confirm(message)` asks before a prompt is deleted; `notice(message)`
// shows a refusal in the page's notice line; `fetchReply(path, init)` is the
// page's service client, the way to the catalogues and the saved prompts.
export function setupPrompts(pageHooks = {}) {
  hooks = { ...hooks, ...pageHooks };
  filters = readFilters();
  examplesReady = loadExamples();
  mineReady = loadMine();
  for (const id of ["prompts-open", "prompt-save", "random"]) $(id).hidden = false;
  $("random").addEventListener("click", () => randomPrompt());
  $("prompts-open").addEventListener("click", openLibrary);
  $("prompt-save").addEventListener("click", (event) => {
    savePrompt({ caption: field("caption").value, lyrics: field("lyrics").value }, event.currentTarget);
  });
  wireDialog();
}
