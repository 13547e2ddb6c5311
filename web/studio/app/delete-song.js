// Deleting a song from the library, asked first in the page's own dialog.
// The song's audio reads in flight are waited for before the service is
// asked (a pending read can keep the song's folder in use), and reads that
// start meanwhile wait for the outcome; a refused deletion leaves the song
// as it was, still playable.
import { ownPart, t } from "../i18n.js";
import { $, error, setText } from "./dom.js";
import { api } from "./service.js";
import { announce, setStatus, state } from "./state.js";
import { showNoSong } from "./follow.js";

const pendingDeletes = new Map(); // song id -> deletion in flight
let asked = null; // {id, fromHistory}

export const deleting = (id) => pendingDeletes.has(id);

export function askDeleteSong(id, name, fromHistory) {
  asked = { id, fromHistory };
  setText($("delete-song-message"), t("song.delete_confirm", { name: ownPart(name) }));
  const dialog = $("delete-song-dialog");
  if (!dialog.open) dialog.showModal();
}

function confirmed() {
  const dialog = $("delete-song-dialog");
  if (!dialog.open || !asked) return;
  dialog.close();
  const { id, fromHistory } = asked;
  asked = null;
  if (!fromHistory && (state.active?.id !== id || $("delete-song").disabled)) return;
  deleteSong(id);
}

export async function deleteSong(id) {
  if (pendingDeletes.has(id)) return pendingDeletes.get(id);
  error("");
  const version = state.versions.get(id);
  let settle;
  const outcome = new Promise((resolve) => (settle = resolve));
  pendingDeletes.set(id, outcome);
  if (version) version.deleting = outcome;
  announce("song");
  let deleted = false;
  try {
    await Promise.allSettled([...(version?.pcmReads ?? [])]);
    const document = await (await api("/api/library", { action: "delete_song", id })).json();
    deleted = true;
    state.versions.delete(id);
    if (document?.workspaces) state.collections = { workspaces: document.workspaces, playlists: document.playlists ?? [] };
    if (state.active?.id === id) {
      state.autoplay = false;
      showNoSong();
    }
    announce("deleted", id);
  } catch (failure) {
    if (state.active?.id === id) setStatus(state.active.status);
    error(failure.message);
  } finally {
    pendingDeletes.delete(id);
    if (version && version.deleting === outcome) delete version.deleting;
    settle(deleted);
    announce("song");
    announce("history");
  }
  return deleted;
}

export function setupDeleteSong() {
  $("delete-song-confirm").addEventListener("click", confirmed);
  $("delete-song-cancel").addEventListener("click", () => {
    asked = null;
    $("delete-song-dialog").close();
  });
}
