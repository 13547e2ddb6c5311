// Changes to the song library: its workspaces and playlists, and one song's
// title, rating or workspace. The service answers each with the new
// document; the state takes it and the views draw it when it is announced.
// A refused change leaves the state as it was and tells the notice line.
import { error, store, stored } from "./dom.js";
import { api } from "./service.js";
import { announce, state } from "./state.js";
import { nudge } from "./nudges.js";

// Takes a collections document; a current workspace or playlist that it no
// longer lists falls back to the default workspace and to all songs.
function takeCollections(document) {
  const workspaces = Array.isArray(document?.workspaces) ? document.workspaces : [];
  const playlists = Array.isArray(document?.playlists) ? document.playlists : [];
  state.collections = { workspaces, playlists };
  if (!workspaces.some((item) => item.id === state.workspace)) {
    state.workspace = "default";
    store("workspace", state.workspace);
  }
  if (state.playlist && !playlists.some((item) => item.id === state.playlist)) state.playlist = "";
  announce("collections");
}

export async function loadLibrary() {
  state.workspace = stored("workspace") || "default";
  try {
    takeCollections(await (await api("/api/library")).json());
  } catch (failure) {
    error(failure.message);
  }
}

// Sends a library action; the collections document it returns, or null
// after a refusal (shown in the notice line).
export async function changeLibrary(action, values = {}) {
  try {
    const document = await (await api("/api/library", { action, ...values })).json();
    takeCollections(document);
    announce("history");
    return state.collections;
  } catch (failure) {
    error(failure.message);
    return null;
  }
}

// One change of a song ({title}, {rating}, {workspace}, {caption} or
// {lyrics}); whether the service took it.
export async function updateSong(id, changes) {
  try {
    const song = await (await api(`/api/sessions/${id}/song`, changes)).json();
    const version = state.versions.get(id);
    if (version) {
      version.song = { ...version.song, ...song };
      for (const name of ["caption", "lyrics"]) if (name in changes && version.options) version.options[name] = changes[name];
      if (version === state.active) announce("song");
    }
    announce("history");
    return true;
  } catch (failure) {
    error(failure.message);
    if (state.active?.id === id) announce("song");
    return false;
  }
}

// Like (1) or dislike (-1); the same again clears the rating and asks
// nothing of the listener.
export async function rate(id, current, rating) {
  const next = current === rating ? 0 : rating;
  if (!(await updateSong(id, { rating: next }))) return;
  if (next === 1) nudge("star", "like");
  if (next === -1) nudge("online", "dislike");
}

export const currentWorkspace = () => state.workspace || "default";

export function setWorkspace(id) {
  state.workspace = id || "default";
  store("workspace", state.workspace);
  announce("collections");
  announce("history");
}

export function setPlaylist(id) {
  state.playlist = id || "";
  announce("collections");
  announce("history");
}

