// Releases of the program: the Settings dialog's update section and, in a
// browser, the update bar. The service checks the release feed; the desktop
// window checks at its own start and installs from its own dialog, so there
// the page only hands "Check now" over and never shows the bar.
import { serverText, t } from "../i18n.js";
import { $, setFlag, setText, store, stored } from "./dom.js";
import { api } from "./service.js";
import { DESKTOP_CLIENT, listen } from "./state.js";

const DAY_MS = 86400000;
let shown = null; // the last state shown in the section
let offered = null; // the release the bar offers

// The service's release status: the choices and, once a check ran in this
// process, its answer under `checked` ({latest, available, notes, url},
// or {error}); `checked` is false before that.
export function releaseState(status) {
  const answer = status?.checked && typeof status.checked === "object" ? status.checked : null;
  return {
    auto: status?.auto === true,
    auto_download: status?.auto_download === true,
    current: status?.current ?? "",
    skipped: status?.skipped ?? null,
    checked: answer !== null,
    error: answer?.error ?? null,
    available: answer?.available === true,
    latest: answer?.latest ?? null,
    url: answer?.url ?? null,
  };
}

export function showUpdateStatus(status) {
  shown = status;
  const update = releaseState(status);
  $("update-auto").checked = update.auto;
  setFlag($("update-download-row"), "hidden", !DESKTOP_CLIENT);
  $("update-download").checked = update.auto_download;
  let text = "";
  if (!update.checked) text = "";
  else if (update.error) text = t("settings.updates.failed", { error: serverText(update.error) });
  else if (update.available) text = t("update.available", { version: update.latest, current: update.current });
  else text = t("settings.updates.latest", { current: update.current });
  setText($("update-status"), text);
}

// Only a web address of the release page becomes the bar's link.
const releasePage = (url) => (typeof url === "string" && /^https?:\/\//i.test(url) ? url : null);

function laterStill() {
  const later = Number(stored("update-later"));
  return Number.isFinite(later) && later > 0 && Date.now() - later < DAY_MS;
}

// The bar offers an available release, unless the listener skipped that
// version or put it off less than a day ago; asking (Check now) shows it anyway.
export function offerUpdate(status, asked) {
  const update = releaseState(status);
  const bar = $("app-update");
  if (DESKTOP_CLIENT || !update.available) return;
  if (!asked && (update.latest === update.skipped || laterStill())) return;
  offered = update;
  setText($("app-update-text"), t("update.available", { version: update.latest, current: update.current }));
  const go = $("app-update-go");
  const page = releasePage(update.url);
  setFlag(go, "hidden", !page);
  if (page) go.href = page;
  $("app-update-skip").onclick = () => {
    bar.hidden = true;
    api("/api/update", { skip: update.latest }).catch(() => {});
  };
  bar.hidden = false;
}

async function send(body) {
  return (await api("/api/update", body)).json();
}

// A switch sends its choice at once; a refusal puts it back.
function wireSwitch(id, key) {
  const box = $(id);
  box.addEventListener("change", async () => {
    try {
      showUpdateStatus(await send({ [key]: box.checked }));
    } catch (failure) {
      box.checked = !box.checked;
      setText($("update-status"), serverText(failure.message));
    }
  });
}

async function checkNow() {
  if (DESKTOP_CLIENT) {
    location.href = "/__desktop/update";
    return;
  }
  const button = $("update-check");
  button.disabled = true;
  setText($("update-status"), t("settings.updates.checking"));
  try {
    const update = await send({ check: true });
    showUpdateStatus(update);
    offerUpdate(update, true);
  } catch (failure) {
    setText($("update-status"), serverText(failure.message));
  } finally {
    button.disabled = false;
  }
}

async function startUpdates() {
  let update;
  try {
    update = await (await api("/api/update")).json();
  } catch {
    // A page behind the loopback proxy has no update route.
    return;
  }
  setFlag($("update-settings"), "hidden", false);
  showUpdateStatus(update);
  if (!DESKTOP_CLIENT && releaseState(update).auto && !releaseState(update).checked) {
    try {
      update = await send({ check: true });
      showUpdateStatus(update);
    } catch {
      // The status line stays as it was; the next start checks again.
    }
  }
  offerUpdate(update, false);
}

function wireBar() {
  const bar = $("app-update");
  $("app-update-go").addEventListener("click", () => (bar.hidden = true));
  $("app-update-later").addEventListener("click", () => {
    store("update-later", Date.now());
    bar.hidden = true;
  });
}

export function setupUpdates() {
  wireBar();
  wireSwitch("update-auto", "auto");
  wireSwitch("update-download", "auto_download");
  $("update-check").addEventListener("click", checkNow);
  listen("started", startUpdates);
  listen("texts", () => {
    if (shown) showUpdateStatus(shown);
    if (offered) setText($("app-update-text"), t("update.available", { version: offered.latest, current: offered.current }));
  });
}
