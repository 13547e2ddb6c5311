// The install dialog of the score-transcription add-on (SheetSage2): how to
// set it up, and a check of the folder the listener set it up in. An action
// that needed the add-on is kept while the dialog is open and runs once the
// check finds it ready.
import { serverText, t } from "../i18n.js";
import { $, setText } from "./dom.js";
import { api } from "./service.js";
import { DESKTOP_CLIENT } from "./state.js";

let afterInstall = null;

// Fills the dialog from the add-on's state {folder, ready, error}.
export function showCover(cover) {
  if (!cover || typeof cover !== "object") return;
  const folder = $("cover-folder");
  if (!folder.value && typeof cover.folder === "string") folder.value = cover.folder;
  setText($("cover-setup-note"), !cover.ready && cover.error ? serverText(cover.error) : "");
}

// Opens the dialog; `then` runs once the add-on is ready.
export async function askInstall(then) {
  afterInstall = then ?? null;
  const dialog = $("cover-install");
  try {
    showCover(await (await api("/api/cover")).json());
  } catch {
    // The dialog still explains the set-up.
  }
  if (!dialog.open) dialog.showModal();
}

async function check() {
  const folder = $("cover-folder").value.trim();
  if (!folder) return;
  const button = $("cover-check");
  button.disabled = true;
  setText($("cover-setup-note"), t("cover.setup.checking"));
  try {
    const cover = await (await api("/api/cover/setup", { folder })).json();
    showCover(cover);
    if (cover?.ready) {
      const then = afterInstall;
      afterInstall = null;
      $("cover-install").close();
      then?.();
    }
  } catch (failure) {
    setText($("cover-setup-note"), serverText(failure.message));
  } finally {
    button.disabled = false;
  }
}

export function setupAddon() {
  // The desktop window sets the add-on up from its own setup page.
  $("cover-command").hidden = DESKTOP_CLIENT;
  $("cover-model-setup").hidden = !DESKTOP_CLIENT;
  $("cover-model-setup").addEventListener("click", () => (location.href = "/__desktop/setup?add=sheet"));
  $("cover-check").addEventListener("click", check);
  $("cover-close").addEventListener("click", () => {
    afterInstall = null;
    $("cover-install").close();
  });
  $("cover-install").addEventListener("cancel", () => (afterInstall = null));
}
