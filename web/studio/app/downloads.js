// The shown song's downloads: its audio as FLAC, MP3 or WAV through the
// service's export routes, and its score as the ABC text the song wrote.
// Offered once the song is finished (complete or stopped) and has something
// to take away; a plan makes neither.
import { $, setFlag, store, stored } from "./dom.js";
import { isPlanPreview } from "./inputs.js";
import { listen, state, DESKTOP_CLIENT } from "./state.js";
import { fileName, songTitle } from "./titles.js";
import { nudge } from "./nudges.js";

const FORMATS = ["flac", "mp3", "wav"];
const FINISHED = new Set(["complete", "stopped"]);

let scoreAddress = null;

const format = () => (FORMATS.includes($("download-format").value) ? $("download-format").value : "flac");

function showDownloads() {
  const version = state.active;
  const finished = Boolean(version) && FINISHED.has(state.currentState) && !isPlanPreview(version.options);
  const audio = finished && state.player.frontier > 0;
  const scored = finished && state.rawABC !== "";
  setFlag($("download-box"), "hidden", !audio && !scored);
  const link = $("download");
  setFlag(link, "hidden", !audio);
  setFlag($("download-format"), "hidden", !audio);
  if (audio) link.href = `/api/sessions/${version.id}/${format()}`;
  else link.removeAttribute("href");
  setFlag($("download-score"), "hidden", !scored);
}

// The score is saved from the text the page holds, made into a file only
// when it is asked for.
function saveScore(event) {
  const version = state.active;
  if (!version || !state.rawABC) return;
  if (scoreAddress) URL.revokeObjectURL(scoreAddress);
  scoreAddress = URL.createObjectURL(new Blob([state.rawABC], { type: "text/plain;charset=utf-8" }));
  const link = event.currentTarget;
  link.href = scoreAddress;
  link.download = fileName(songTitle(version.song, version.id), "abc");
}

export function setupDownloads() {
  const select = $("download-format");
  const saved = stored("download-format");
  select.value = FORMATS.includes(saved) ? saved : "flac";
  select.addEventListener("change", () => {
    store("download-format", format());
    showDownloads();
  });
  $("download").addEventListener("click", (event) => {
    nudge("star", "song");
    // The desktop's save dialog proposes the song's title before it fetches.
    if (!DESKTOP_CLIENT || !state.active) return;
    const title = songTitle(state.active.song, state.active.id);
    event.currentTarget.href = `/api/sessions/${state.active.id}/${format()}#${new URLSearchParams({ title })}`;
  });
  $("download-score").addEventListener("click", saveScore);
  for (const topic of ["shown", "status", "audio", "song"]) listen(topic, showDownloads);
}
