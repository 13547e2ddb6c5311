// Page-wide state of the studio page, shared by its modules. Everything runs
// on the page's one event loop; `epoch` retires the work of a song that is no
// longer shown.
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
  rawABC: "",
  autoplay: false,
};
