// The Settings dialog's service section: the service log's path and
// stopping the service from a browser. The desktop window has its own stop
// in its tray menu, so the section stays hidden there. Once stopped, the
// page can do nothing more until it is reloaded.
import { ltrPart, serverText, t } from "../i18n.js";
import { $, setFlag, setText } from "./dom.js";
import { api } from "./service.js";
import { DESKTOP_CLIENT, listen, state } from "./state.js";

async function stop() {
  if (!globalThis.confirm(t("settings.stop.confirm"))) return;
  const button = $("stop-service");
  button.disabled = true;
  try {
    await api("/api/shutdown", {});
  } catch (failure) {
    button.disabled = false;
    setText($("directories-note"), serverText(failure.message));
    return;
  }
  $("settings-dialog").close();
  $("stopped-dialog").showModal();
}

function showLog() {
  const log = state.serviceLog;
  const line = $("service-log");
  setFlag(line, "hidden", !log);
  if (log) setText(line, t("model.failed.log", { path: ltrPart(log) }));
}

export function setupStopService() {
  // The stopped dialog stays until the page is reloaded.
  $("stopped-dialog").addEventListener("cancel", (event) => event.preventDefault());
  if (DESKTOP_CLIENT) return;
  $("stop-service").addEventListener("click", stop);
  listen("started", () => setFlag($("service-settings"), "hidden", false));
  listen("launch", showLog);
  listen("texts", showLog);
}
