// Page-wide state of the studio page, and the announcements of its changes.
// Everything runs on the page's one event loop; `epoch` retires the work of a
// song that is no longer shown. A module that changes the state announces
// what changed; the views listen and draw from the state, so none of them
// needs to know which others there are.
const query = new URLSearchParams(globalThis.location ? location.search : "");

export const DESKTOP_CLIENT = query.get("client") === "desktop";
// An inputs export is handed to the desktop window instead of downloaded.
export const SAVE_INPUTS = DESKTOP_CLIENT && query.get("save_inputs") === "1";

export const SETTLED = new Set(["complete", "paused", "stopped", "failed"]);
export const BUSY = new Set(["queued", "running", "pausing"]);

export const state = {
  versions: new Map(), // song id -> song version object
  active: null, // the version shown
  epoch: 0,
  mode: null, // "live" for a working service
  lastInfo: null,
  modelReady: false,
  currentState: "idle",
  pageVersion: null,
  submitted: 0, // monotonic ms when the shown request was sent, 0 when opened
  marks: new Set(), // timing kinds already reported for the shown version
  waits: {}, // buffering waits per track: start time in ms
  timeline: [],
  firstAudio: null,
  windowDecoded: false,
  render: null, // what the events told of the shown song's making (events.js renderTrack)
  songError: null, // the shown song's last error message
  rawABC: "",
  scoreShown: false, // the score panel was brought into view for the shown song
  scoreTranscribed: false, // the shown score came from the transcription add-on
  autoplay: false,
  collections: null, // the library's {workspaces, playlists}
  workspace: "default", // the workspace the library shows
  playlist: "", // the playlist filter, empty for all songs
  sort: "newest",
  reference: null, // the song to cover: {id, title, seconds, abc, direct}
  player: null, // the one AudioPlayer, made when the play bar is set up
};

// What is announced, and what the state holds by then:
//   "status"  the shown song's state or the model's readiness (currentState, modelReady)
//   "info"    the service's info was read again (lastInfo)
//   "shown"   another version is shown (active), its page-side state cleared
//   "song"    the shown version's record was read again (active.song)
//   "plan"    a version's plan arrived (detail: { version, replay })
//   "audio"   the shown song gained its first playable audio or lost it all
//   "fork"    a retake's audio continues from a cut (detail: seconds)
//   "score"   a score text of the shown song arrived (detail: {source, closed})
//   "playing" playback was asked for or stopped (player.requested)
//   "collections" the workspaces and playlists, or the one shown, changed
//   "history" the library list is to be read again
//   "reference"   the reference song changed (reference)
//   "deleted" a song left the library (detail: its id)
const listeners = new Map();

export function listen(topic, listener) {
  if (!listeners.has(topic)) listeners.set(topic, []);
  listeners.get(topic).push(listener);
}

// Listeners run at once, in the order they were added, so that a change is
// drawn everywhere before the code that announced it goes on.
export function announce(topic, detail) {
  for (const listener of listeners.get(topic) ?? []) listener(detail);
}

export function setStatus(next) {
  state.currentState = next;
  if (state.active) state.active.status = next;
  announce("status");
}
