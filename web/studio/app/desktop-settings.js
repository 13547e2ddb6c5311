// The Settings dialog's desktop section, shown only in the desktop window:
// closing to the tray, and the desktop's own setup page for the models of
// the chosen family. The page reaches the desktop only by navigating to
// /__desktop/ addresses, which the window intercepts.
import { serverText } from "../i18n.js";
import { $, setFlag, setText } from "./dom.js";
import { desktopSetupAddress } from "./launch-choices.js";
import { api } from "./service.js";
import { DESKTOP_CLIENT, listen, state } from "./state.js";

async function readDesktop() {
  try {
    const desktop = await (await api("/api/desktop")).json();
    $("close-to-tray").checked = desktop?.close_to_tray === true;
    setFlag($("desktop-settings"), "hidden", false);
  } catch {
    // A service without the route keeps the section hidden.
  }
}

async function sendTray() {
  const box = $("close-to-tray");
  try {
    const desktop = await (await api("/api/desktop", { close_to_tray: box.checked })).json();
    box.checked = desktop?.close_to_tray === true;
  } catch (failure) {
    box.checked = !box.checked;
    setText($("directories-note"), serverText(failure.message));
  }
}

export function setupDesktopSettings() {
  if (!DESKTOP_CLIENT) return;
  $("model-setup").addEventListener("click", () => {
    location.href = desktopSetupAddress(state.launchPick);
  });
  $("close-to-tray").addEventListener("change", sendTray);
  listen("started", readDesktop);
}
