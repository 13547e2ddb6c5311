// Page-wide state of the studio page, and the announcements of its changes.
// Everything runs on the page's one event loop; `epoch` retires the work of a
// song that is no longer shown. A module that changes the state announces
// what changed; the views listen and draw from the state, so none of them
// needs to know which others there are.
import { topics } from "./topics.js";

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
  previewTask: null, // the task shown in Create while it differs from the running model's
  draftTask: null, // the task whose kept draft was last restored
  samplingDefaults: null, // the first sampling defaults the service sent
  serviceLog: null, // the service log's path, from the launch document
  launchPlan: null, // the launch document, read once at start
  runtimeStartup: null, // the last start-up document
  runtimeConfig: null, // the service's start options, read once
  runtimeRequest: null, // the readout's refresh in flight
  settingsReady: false, // the service answered and the dialog's handlers are wired
  // The Settings dialog's choice of generation model: {model, orv_lm,
  // orv_dit, orv_vae, audiocpp, audiocpp_version}.
  launchPick: { model: "brevix" },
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
//   "model"   the running model differs from the previous info's (detail: the previous info)
//   "task"    a task preview opened or ended (previewTask)
//   "launch"  the launch document was read (launchPlan)
//   "texts"   the interface language changed; views redraw their own texts
//   "started" the page's start has run: the Settings sections read their documents
//   "settings-open" the Settings dialog opened
//   "pick"    the dialog's choice of generation model changed (launchPick)
//   "unreachable" a call found nothing answering: the service went away
export const { listen, announce } = topics();

export function setStatus(next) {
  state.currentState = next;
  if (state.active) state.active.status = next;
  announce("status");
}

// The Settings dialog's choice of generation model changes in part.
export function setPick(change) {
  state.launchPick = { ...state.launchPick, ...change };
  announce("pick");
}
