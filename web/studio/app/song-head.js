// The head of the song panel and the play bar's song: cover, title, source
// tag and seed, rating, workspace and playlists, artwork, deletion and
// saving the song's prompt; the panel's headings for the song's task, and
// its description and lyrics (edited in place for an uploaded song).
import { t } from "../i18n.js";
import { savePrompt } from "../prompts.js";
import { $, blink, element, error, setFlag, setText } from "./dom.js";
import { fetchReply } from "./service.js";
import { announce, listen, state } from "./state.js";
import { ownTitle, songTitle } from "./titles.js";
import { changeLibrary, rate, updateSong } from "./songs.js";
import { askDeleteSong, deleting } from "./delete-song.js";
import { sourceTag } from "./song-source.js";

const safeImage = (address) => typeof address === "string" && address.startsWith("/api/");
const isUpload = (version) => Boolean(version?.options && "upload" in version.options);
const TEXTS = ["caption", "lyrics"];

function showCovers(version) {
  const cover = version?.song?.cover;
  for (const id of ["song-cover", "bar-cover"]) {
    const image = $(id);
    if (safeImage(cover)) {
      if (image.getAttribute("src") !== cover) image.src = cover;
      image.hidden = false;
    } else {
      image.removeAttribute("src");
      image.hidden = true;
    }
  }
  // Without artwork there is nothing to press: the play bar plays.
  for (const id of ["song-cover-play", "bar-cover-play"]) setFlag($(id), "hidden", !version || !safeImage(cover));
}

function showRating(version) {
  const rating = version?.song?.rating;
  for (const [id, value] of [["song-like", 1], ["song-dislike", -1], ["bar-like", 1], ["bar-dislike", -1]]) {
    const button = $(id);
    setFlag(button, "disabled", !version);
    button.setAttribute("aria-pressed", String(Boolean(version) && rating === value));
  }
}

// The full source tag, and the seed of a song that was made here.
export function showSongSource(options) {
  const place = $("song-source");
  if (!state.active) return place.replaceChildren();
  place.replaceChildren(sourceTag(options, false));
  const seed = isUpload(state.active) || options?.seed == null ? "" : t("now.seed", { seed: options.seed });
  setText($("seed"), seed);
}

function heading(id, key) {
  const node = $(id);
  node.dataset.i18n = key;
  setText(node, t(key));
}

// Headings and sections by the song's task (else the running one's).
export function showTaskDetails(options, info) {
  const kind = (state.active ? options?.audio_kind : info?.audio_kind) || "music";
  const music = kind === "music";
  heading("song-heading", music ? "now.title" : `task.${kind}`);
  heading("caption-heading", kind === "tts" ? "task.text" : kind === "sfx" ? "task.effect" : "meta.caption");
  for (const id of ["lyrics-section", "metadata", "export-inputs", "song-prompt-save"]) setFlag($(id), "hidden", !music);
  setFlag($("reuse-inputs"), "hidden", kind !== (info?.audio_kind || "music"));
}

// Description and lyrics; an uploaded song's are edited in place.
export function showLyrics() {
  const version = state.active;
  const options = version?.options ?? {};
  const upload = isUpload(version);
  for (const button of document.querySelectorAll("[data-copy]")) setFlag(button, "hidden", !version);
  for (const name of TEXTS) {
    const box = $(`song-${name}`);
    box.contentEditable = upload ? "plaintext-only" : "false";
    box.dataset.placeholder = upload ? t(`song.${name}.placeholder`) : "";
    if (document.activeElement === box) continue;
    const text = typeof options[name] === "string" ? options[name] : "";
    setText(box, name === "lyrics" && !upload && version && !text ? t("now.no_lyrics") : text);
  }
}

function showPlaylists(version) {
  const playlists = state.collections?.playlists ?? [];
  const items = $("song-playlist-items");
  if (!playlists.length) return items.replaceChildren(element("p", "hint", t("song.no_playlists")));
  items.replaceChildren(
    ...playlists.map((playlist) => {
      const label = element("label", "switch");
      const box = element("input");
      box.type = "checkbox";
      box.checked = Boolean(version) && Array.isArray(playlist.songs) && playlist.songs.includes(version.id);
      box.disabled = !version;
      box.addEventListener("change", () => {
        if (state.active) changeLibrary(box.checked ? "add_song" : "remove_song", { id: playlist.id, song: state.active.id });
      });
      label.append(box, " ", element("span", null, String(playlist.name ?? playlist.id)));
      return label;
    }),
  );
}

function showWorkspace(version) {
  const select = $("song-workspace");
  const workspaces = state.collections?.workspaces ?? [];
  select.replaceChildren(
    ...workspaces.map((item) => Object.assign(element("option", null, item.id === "default" && !item.name ? t("library.default_workspace") : String(item.name ?? item.id)), { value: item.id })),
  );
  select.value = version?.song?.workspace ?? "default";
  select.disabled = !version;
}

export function showSong() {
  const version = state.active;
  setFlag($("song-head"), "hidden", !version);
  showCovers(version);
  showRating(version);
  const title = version ? songTitle(version.song, version.id) : "";
  // The field holds the song's own title, to be edited; an untitled song's
  // fallback name is only a hint in it, never text that a change would save.
  const own = ownTitle(version?.song);
  const field = $("song-title");
  if (document.activeElement !== field) field.value = own;
  if (field.placeholder !== (own ? "" : title)) field.placeholder = own ? "" : title;
  setText($("bar-title"), title);
  showWorkspace(version);
  showPlaylists(version);
  setFlag($("delete-song"), "disabled", !version || deleting(version.id));
  showSongSource(version?.options);
  showTaskDetails(version?.options, state.lastInfo);
  showLyrics();
}

async function changeCover(file) {
  const version = state.active;
  if (!version) return;
  try {
    const reply = await fetchReply(`/api/sessions/${version.id}/cover`, { method: "POST", body: file, headers: { "Content-Type": file.type || "application/octet-stream" } });
    if (!reply.ok) return error(t("error.request", { status: reply.status }));
    version.song = { ...version.song, ...(await reply.json()) };
    if (version === state.active) showSong();
    announce("history");
  } catch (failure) {
    error(failure.message);
  }
}

async function saveText(name) {
  const version = state.active;
  const box = $(`song-${name}`);
  if (!isUpload(version)) return;
  const text = box.textContent.trim();
  if (text === String(version.options[name] ?? "").trim()) return;
  if (await updateSong(version.id, { [name]: text })) blink(document.querySelector(`[data-copy="${name}"]`), "song.saved");
}

function wire() {
  const field = $("song-title");
  field.addEventListener("change", () => {
    if (state.active) updateSong(state.active.id, { title: field.value.trim() });
  });
  field.addEventListener("keydown", (event) => {
    if (event.key === "Enter") field.blur();
  });
  for (const [id, rating] of [["song-like", 1], ["song-dislike", -1], ["bar-like", 1], ["bar-dislike", -1]]) {
    $(id).addEventListener("click", () => {
      if (state.active) rate(state.active.id, state.active.song?.rating ?? 0, rating);
    });
  }
  $("song-workspace").addEventListener("change", () => {
    if (state.active) updateSong(state.active.id, { workspace: $("song-workspace").value });
  });
  const chooser = $("cover-file");
  $("change-cover").addEventListener("click", () => chooser.click());
  chooser.addEventListener("change", () => {
    const file = chooser.files?.[0];
    chooser.value = "";
    if (file) changeCover(file);
  });
  $("delete-song").addEventListener("click", () => {
    const version = state.active;
    if (version) askDeleteSong(version.id, songTitle(version.song, version.id), false);
  });
  $("song-prompt-save").addEventListener("click", (event) => {
    const options = state.active?.options;
    if (options) savePrompt({ caption: options.caption ?? "", lyrics: options.lyrics ?? "", name: field.value.trim() }, event.currentTarget);
  });
  for (const id of ["song-cover-play", "bar-cover-play"]) {
    $(id).addEventListener("click", () => {
      if (state.active) state.player.toggle().catch((failure) => error(failure.message));
    });
  }
  for (const name of TEXTS) $(`song-${name}`).addEventListener("focusout", () => saveText(name));
  for (const button of document.querySelectorAll("[data-copy]")) {
    button.addEventListener("click", async () => {
      try {
        await navigator.clipboard.writeText($(`song-${button.dataset.copy}`).textContent);
        blink(button, "song.copied");
      } catch (failure) {
        error(failure.message);
      }
    });
  }
}

export function setupSongHead() {
  wire();
  for (const topic of ["shown", "song", "collections"]) listen(topic, showSong);
  listen("info", () => showTaskDetails(state.active?.options, state.lastInfo));
  showSong();
}
