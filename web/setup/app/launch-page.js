// The launch step: the desktop starts (or restarts) the service, the page
// follows its start-up log until the service is ready and then asks for
// the studio page; a failed start shows the error card.

import { call, errorText } from "./bridge.js";
import { byId } from "./dom.js";
import { elapsed } from "./format.js";
import { emit } from "./state.js";
import { go } from "./steps.js";
import { handedOver, languageToHandOver, localize, t } from "./texts.js";

const POLL_MS = 300;
const run = { following: false, problem: null, lastLine: "", started: 0, clock: 0, shown: false };

function showElapsed() {
  byId("elapsed").textContent = elapsed(Date.now() - run.started);
}

function stopFollowing() {
  run.following = false;
  clearInterval(run.clock);
}

// The launch page's texts in the current language.
export function drawLaunch() {
  if (!run.shown) return;
  const failed = run.problem !== null;
  byId("launch-title").textContent = t(failed ? "title.attention" : "title.preparing");
  byId("description").textContent = t(failed ? "attention.lead" : "description");
  byId("message").textContent = run.lastLine ? localize(run.lastLine) : t("starting");
  byId("error-text").textContent = failed ? localize(run.problem) : "";
}

export function showError(error) {
  stopFollowing();
  run.shown = true;
  go("launch");
  run.problem = errorText(error);
  byId("status-card").hidden = true;
  byId("error-card").hidden = false;
  if (byId("log").textContent) byId("log-box").open = true;
  drawLaunch();
}

function showLog(lines) {
  const log = byId("log");
  const atEnd = log.scrollHeight - log.scrollTop - log.clientHeight <= 8;
  log.textContent = lines.join("\n");
  if (atEnd) log.scrollTop = log.scrollHeight;
  run.lastLine = lines.length ? lines[lines.length - 1] : "";
  drawLaunch();
}

async function poll() {
  let progress;
  try {
    progress = await call("setup_status");
  } catch (error) {
    showError(error);
    return;
  }
  showLog(Array.isArray(progress.lines) ? progress.lines : []);
  if (progress.error) {
    showError(progress.error);
    return;
  }
  if (progress.ready) {
    // The studio page keeps its own language unless one was picked here
    // that it has not been given yet.
    const language = languageToHandOver();
    try {
      await call("open_studio", { language });
      handedOver(language);
    } catch (error) {
      showError(error);
      return;
    }
    stopFollowing();
    return;
  }
  setTimeout(poll, POLL_MS);
}

// Shows the launch page and runs `command` (apply_setup with the choices,
// or begin_setup); then follows the start unless it is followed already.
export async function begin(command, args) {
  run.shown = true;
  go("launch");
  run.problem = null;
  run.lastLine = "";
  byId("status-card").hidden = false;
  byId("error-card").hidden = true;
  byId("log-box").open = false;
  drawLaunch();
  try {
    await call(command, args);
  } catch (error) {
    showError(error);
    return;
  }
  if (run.following) return;
  run.following = true;
  run.started = Date.now();
  showElapsed();
  run.clock = setInterval(showElapsed, 1000);
  poll();
}

export function wireLaunch() {
  byId("retry").addEventListener("click", () => begin("begin_setup"));
  byId("change").addEventListener("click", () => emit("change-setup"));
}
