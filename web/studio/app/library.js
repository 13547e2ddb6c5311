// The library column: the songs of the library page by page, grouped by
// day, filtered by workspace, playlist and a search, sorted three ways,
// shown as rows or tiles; its menus for workspaces and playlists; uploads;
// and the play bar's previous and next, which follow the list's order.
import { language, serverText, t } from "../i18n.js";
import { clock } from "../player.js";
import { $, element, setFlag, setText, store, stored } from "./dom.js";
import { api, fetchReply } from "./service.js";
import { listen, state, SETTLED } from "./state.js";
import { isPlanPreview } from "./inputs.js";
import { songTitle } from "./titles.js";
import { openSong, openVersion } from "./follow.js";
import { setIcon } from "./icons.js";
import { changeLibrary, currentWorkspace, loadLibrary, rate, setPlaylist, setWorkspace } from "./songs.js";
import { askDeleteSong } from "./delete-song.js";
import { askName } from "./ask.js";
import { SONG_TYPE } from "./reference.js";
import { sourceTag } from "./song-source.js";

const ID = /^[0-9a-f]{32}$/;
const SORTS = ["newest", "oldest", "liked"];
const MODES = ["list", "grid"];
const NEAR_PX = 300;
const SEARCH_MS = 180;

const history = { request: 0, offset: 0, day: null, more: false, loading: false };
const folded = new Set(); // day headings folded in this visit, by their text

const list = () => $("history-list");
const songRows = () => [...list().querySelectorAll("li.song")];

// ---- collections

function fillSelect(select, items, value) {
  select.replaceChildren(...items.map(([id, name]) => Object.assign(element("option", null, name), { value: id })));
  select.value = value;
}

export function showCollections() {
  const { workspaces = [], playlists = [] } = state.collections ?? {};
  const workspaceItems = workspaces.map((item) => [item.id, item.id === "default" && !item.name ? t("library.default_workspace") : String(item.name ?? item.id)]);
  if (!workspaceItems.length) workspaceItems.push(["default", t("library.default_workspace")]);
  fillSelect($("workspace"), workspaceItems, currentWorkspace());
  fillSelect($("playlist-filter"), [["", t("library.all_songs")], ...playlists.map((item) => [item.id, String(item.name ?? item.id)])], state.playlist ?? "");
  showMenuItems();
}

// The menu offers only what can act: the default workspace cannot be
// deleted (the service keeps it and its songs), and a playlist is renamed
// or deleted only while one is chosen.
function showMenuItems() {
  const item = (action) => $("library-menu").querySelector(`[data-library="${action}"]`);
  setFlag(item("delete_workspace"), "hidden", currentWorkspace() === "default");
  for (const action of ["rename_playlist", "delete_playlist"]) setFlag(item(action), "hidden", !state.playlist);
}

// The library menu's actions. A new item becomes the one shown; renaming and
// deleting act on the workspace shown, or on the playlist filter (nothing
// while it shows all songs).
async function libraryAction(action) {
  $("library-menu").open = false;
  const playlist = action.endsWith("_playlist");
  const items = playlist ? state.collections?.playlists ?? [] : state.collections?.workspaces ?? [];
  const id = playlist ? state.playlist : currentWorkspace();
  if (action.startsWith("create_")) {
    const name = await askName(t("library.name"));
    if (!name) return;
    const changed = await changeLibrary(action, { name });
    const made = (playlist ? changed?.playlists : changed?.workspaces)?.at(-1);
    if (made) (playlist ? setPlaylist : setWorkspace)(made.id);
    return;
  }
  if (!id) return;
  if (action.startsWith("rename_")) {
    const current = items.find((item) => item.id === id);
    const name = await askName(t("library.name"), String(current?.name ?? ""));
    if (name) changeLibrary(action, { id, name });
    return;
  }
  changeLibrary(action, { id });
}

// ---- history pages

function dayOf(updated) {
  if (!Number.isFinite(updated)) return null;
  return new Intl.DateTimeFormat(language, { weekday: "long", month: "short", day: "numeric" }).format(new Date(updated * 1000));
}

function dayHeading(day) {
  const item = element("li", "day");
  item.dataset.day = day;
  const button = element("button", "day-heading");
  button.type = "button";
  button.append(element("span", "day-name", day), element("span", "day-count"));
  button.setAttribute("aria-expanded", String(!folded.has(day)));
  button.addEventListener("click", () => {
    if (folded.has(day)) folded.delete(day);
    else folded.add(day);
    showFolds();
    loadWhenNear();
  });
  item.append(button);
  return item;
}

function showFolds() {
  for (const item of list().children) {
    const day = item.dataset.day;
    if (!day) continue;
    if (item.classList.contains("day")) item.firstElementChild.setAttribute("aria-expanded", String(!folded.has(day)));
    else setFlag(item, "hidden", folded.has(day));
  }
}

function countDays() {
  const counts = new Map();
  for (const row of songRows()) if (row.dataset.day) counts.set(row.dataset.day, (counts.get(row.dataset.day) ?? 0) + 1);
  for (const heading of list().querySelectorAll("li.day")) setText(heading.querySelector(".day-count"), String(counts.get(heading.dataset.day) ?? 0));
}

const KNOWN_STATES = new Set(["idle", "queued", "running", "pausing", "paused", "stopped", "complete", "failed"]);

// A row's facts, " · " between them: a plan is marked as one, not as a song
// of no length; a song shows its length; then the compact source tag, and
// the state unless the song is complete.
function rowFacts(row) {
  const parts = [];
  if (isPlanPreview(row.source)) parts.push(t("history.plan"));
  else if (typeof row.seconds === "number" && Number.isFinite(row.seconds)) parts.push(clock(row.seconds));
  if (row.source && typeof row.source === "object") parts.push(sourceTag(row.source, true));
  if (row.status && row.status !== "complete") parts.push(KNOWN_STATES.has(row.status) ? t(`status.${row.status}`) : String(row.status));
  const facts = element("span", "song-row-state");
  parts.forEach((part, i) => facts.append(...(i ? [" · ", part] : [part])));
  return facts;
}

function iconButton(className, icon, name) {
  const button = element("button", `icon ${className}`);
  button.type = "button";
  button.title = name;
  button.setAttribute("aria-label", name);
  setIcon(button, icon);
  return button;
}

function songRow(row) {
  const title = songTitle(row, row.id);
  const item = element("li", "song");
  item.dataset.id = row.id;
  item.classList.toggle("current", row.id === state.active?.id);
  item.draggable = true;
  item.addEventListener("dragstart", (event) => {
    event.dataTransfer.setData(SONG_TYPE, JSON.stringify({ id: row.id, title: row.title, seconds: row.seconds }));
    event.dataTransfer.setData("text/plain", title);
    event.dataTransfer.effectAllowed = "copy";
  });

  const cover = element("button", "row-cover");
  cover.type = "button";
  cover.setAttribute("aria-label", `${t("now.play")}: ${title}`);
  const image = element("img");
  image.alt = "";
  image.loading = "lazy";
  if (typeof row.cover === "string" && row.cover.startsWith("/api/")) image.src = row.cover;
  const play = element("span", "mark play");
  const pause = element("span", "mark pause");
  setIcon(play, "play");
  setIcon(pause, "pause");
  cover.append(image, play, pause);
  cover.addEventListener("click", () => playSong(row.id));

  const open = element("button", "song-row");
  open.type = "button";
  // A user's text takes its own direction: a Latin caption in a right-to-left
  // page keeps its start, and its ellipsis falls at its own end.
  open.append(Object.assign(element("span", "song-row-title", title), { dir: "auto" }));
  if (typeof row.caption === "string" && row.caption) open.append(Object.assign(element("span", "song-row-caption", row.caption), { dir: "auto" }));
  open.append(rowFacts(row));
  open.addEventListener("click", () => openSong(row.id));

  const actions = element("span", "row-actions");
  const remove = () => {
    const button = iconButton("row-delete", "delete", `${t("song.delete")}: ${title}`);
    button.addEventListener("click", () => askDeleteSong(row.id, title, true));
    return button;
  };
  if (row.orphaned) {
    actions.append(remove());
  } else {
    for (const [rating, icon, key] of [[1, "like", "song.like"], [-1, "dislike", "song.dislike"]]) {
      const button = iconButton("row-rate", icon, t(key));
      button.setAttribute("aria-pressed", String(row.rating === rating));
      button.addEventListener("click", () => rate(row.id, row.rating, rating));
      actions.append(button);
    }
    if (SETTLED.has(row.status)) actions.append(remove());
  }
  item.append(cover, open, actions);
  return item;
}

function showStatus() {
  const empty = !songRows().length;
  const filtered = $("history-query").value.trim() !== "" || Boolean(state.playlist);
  setText($("history-status"), empty ? t(filtered ? "history.none" : "history.empty") : "");
}

// A fresh read (append false) replaces the list; a later page is appended.
// Only the newest request's reply is taken.
export async function loadHistory(append = false) {
  const mine = ++history.request;
  history.loading = true;
  const offset = append ? history.offset : 0;
  const query = new URLSearchParams({
    q: $("history-query").value,
    offset: String(offset),
    workspace: currentWorkspace(),
    playlist: state.playlist ?? "",
    sort: state.sort,
    source: "1",
  });
  try {
    const reply = await (await api(`/api/sessions?${query}`)).json();
    if (mine !== history.request) return;
    if (!append) {
      list().replaceChildren();
      history.day = null;
    }
    const rows = (Array.isArray(reply.sessions) ? reply.sessions : []).filter((row) => ID.test(String(row?.id)));
    for (const row of rows) {
      const day = state.sort === "liked" ? null : dayOf(row.updated);
      if (day && day !== history.day) list().append(dayHeading(day));
      if (day) history.day = day;
      const item = songRow(row);
      if (day) item.dataset.day = day;
      list().append(item);
    }
    history.offset = offset + rows.length;
    history.more = Boolean(reply.more);
    countDays();
    showFolds();
    showPlaying();
    showNeighbours();
    showStatus();
  } catch (failure) {
    if (mine === history.request) setText($("history-status"), serverText(failure.message));
  } finally {
    if (mine === history.request) history.loading = false;
  }
  if (mine === history.request) loadWhenNear();
}

// The end of the list is near when less than 300 px of it lie below what
// is shown: of the window for a list that grows with the page, of the panel
// for one that scrolls in its own box.
function nearEnd() {
  // A list not laid out (the song shown alone) is never near its end.
  if (!list().offsetParent) return false;
  const bottom = list().getBoundingClientRect().bottom;
  const panel = list().closest(".panel");
  const box = panel && panel.scrollHeight > panel.clientHeight ? panel.getBoundingClientRect().bottom : innerHeight;
  return bottom - Math.min(box, innerHeight) < NEAR_PX;
}

function loadWhenNear() {
  if (history.more && !history.loading && nearEnd()) loadHistory(true);
}

// ---- playing from the list

export function playSong(id) {
  const player = state.player;
  if (state.active?.id === id) {
    player.toggle().catch(() => {});
    return;
  }
  // Browsers start audio only inside a gesture: the output starts now.
  player.initialize().catch(() => {});
  openSong(id, true);
}

export function neighbour(step) {
  const ids = songRows().map((row) => row.dataset.id);
  const at = ids.indexOf(state.active?.id);
  if (at < 0) return null;
  return ids[at + step] ?? null;
}

function showNeighbours() {
  setFlag($("previous"), "disabled", !neighbour(-1));
  setFlag($("next"), "disabled", !neighbour(1));
}

function showPlaying() {
  const playing = Boolean(state.player?.requested);
  for (const row of songRows()) {
    const current = row.dataset.id === state.active?.id;
    row.classList.toggle("current", current);
    row.classList.toggle("playing", current && playing);
  }
}

function setViewMode(mode) {
  const shown = MODES.includes(mode) ? mode : "list";
  list().dataset.mode = shown;
  for (const button of document.querySelectorAll(".view-modes [data-mode]")) button.setAttribute("aria-pressed", String(button.dataset.mode === shown));
}

async function upload(file) {
  const button = $("upload-song");
  button.disabled = true;
  setText($("history-status"), t("library.uploading", { name: file.name }));
  try {
    const reply = await fetchReply("/api/library/upload", {
      method: "POST",
      body: file,
      headers: {
        "Content-Type": file.type || "application/octet-stream",
        "X-Filename": encodeURIComponent(file.name),
        "X-Workspace": encodeURIComponent(currentWorkspace()),
      },
    });
    const body = await reply.json().catch(() => null);
    if (!reply.ok) {
      setText($("history-status"), serverText(typeof body?.error === "string" ? body.error : t("error.request", { status: reply.status })));
      return;
    }
    setText($("history-status"), "");
    loadHistory();
    if (body && ID.test(String(body.id))) {
      state.autoplay = false;
      openVersion(body);
    }
  } catch (failure) {
    setText($("history-status"), serverText(failure.message));
  } finally {
    button.disabled = false;
  }
}

function wireControls() {
  $("workspace").addEventListener("change", () => setWorkspace($("workspace").value));
  $("playlist-filter").addEventListener("change", () => setPlaylist($("playlist-filter").value));
  const sort = $("sort");
  sort.value = state.sort;
  sort.addEventListener("change", () => {
    state.sort = SORTS.includes(sort.value) ? sort.value : "newest";
    store("sort", state.sort);
    loadHistory();
  });
  for (const button of document.querySelectorAll(".view-modes [data-mode]")) {
    button.addEventListener("click", () => {
      store("view-mode", button.dataset.mode);
      setViewMode(button.dataset.mode);
    });
  }
  for (const button of document.querySelectorAll("#library-menu [data-library]")) button.addEventListener("click", () => libraryAction(button.dataset.library));
  let searching = 0;
  $("history-query").addEventListener("input", () => {
    clearTimeout(searching);
    searching = setTimeout(() => loadHistory(), SEARCH_MS);
  });
  const chooser = $("upload-file");
  $("upload-song").addEventListener("click", () => chooser.click());
  chooser.addEventListener("change", () => {
    const file = chooser.files?.[0];
    chooser.value = "";
    if (file) upload(file);
  });
  list().closest(".panel")?.addEventListener("scroll", loadWhenNear, { passive: true });
  addEventListener("scroll", loadWhenNear, { passive: true });
  addEventListener("resize", loadWhenNear);
  for (const [id, step] of [["previous", -1], ["next", 1]]) {
    $(id).addEventListener("click", () => {
      const other = neighbour(step);
      if (other) playSong(other);
    });
  }
}

export function setupLibrary() {
  state.sort = SORTS.includes(stored("sort")) ? stored("sort") : "newest";
  setViewMode(stored("view-mode"));
  wireControls();
  listen("collections", showCollections);
  listen("history", () => loadHistory());
  listen("shown", () => {
    showPlaying();
    showNeighbours();
  });
  listen("playing", showPlaying);
  showCollections();
}

// At start, in live mode: the collections, then the first page.
export async function startLibrary() {
  await loadLibrary();
  await loadHistory();
}
