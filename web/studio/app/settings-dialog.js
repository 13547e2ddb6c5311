// The Settings dialog itself: opening and closing it, and the moment its
// sections start. Its handlers are installed only once the page's start has
// run (before that the button does nothing); each section reads what it
// needs when "started" is announced and fills itself when "settings-open" is.
import { $ } from "./dom.js";
import { announce, state } from "./state.js";

function open() {
  const dialog = $("settings-dialog");
  if (dialog.open) return;
  dialog.showModal();
  announce("settings-open");
}

export function startSettings() {
  if (state.settingsReady) return;
  state.settingsReady = true;
  $("settings-open").addEventListener("click", open);
  $("settings-close").addEventListener("click", () => $("settings-dialog").close());
  announce("started");
}

export const settingsOpen = () => $("settings-dialog").open;
