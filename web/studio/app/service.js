// The one way the page talks to the service, the watch on the page version
// that the service sends with every reply, and the word that nothing
// answered at all.
import { t } from "../i18n.js";
import { $ } from "./dom.js";
import { announce, state } from "./state.js";

const PROBE_MS = 30000;

// GET without data; POST JSON with data (also `{}`). A status outside
// 200-299 throws the service's `error` text, carrying the status.
export async function api(path, data) {
  const init =
    data === undefined
      ? {}
      : { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(data) };
  const response = await fetchReply(path, init, { watchVersion: true });
  if (!response.ok) {
    let message = null;
    try {
      const body = await response.json();
      if (body && typeof body.error === "string") message = body.error;
    } catch {
      // Not JSON: the generic text below.
    }
    const failure = new Error(message ?? t("error.request", { status: response.status }));
    failure.status = response.status;
    throw failure;
  }
  return response;
}

// A call that found nothing answering: the service stopped, or is between
// two passes of a restart. The browser's own failure names no cause a
// listener can act on, so the page says what happened in its own language.
export class Unreachable extends Error {
  constructor(cause) {
    super(t("error.unreachable"), { cause });
    this.name = "Unreachable";
  }
}

// The reply as it came, whatever its status: for a call whose status is an
// answer of its own (a 409 that asks for an install), whose body is not JSON
// (a blob, an upload's reply read leniently), or that sends a body of its
// own (a file). `init` goes to fetch unchanged. A service that does not
// answer rejects with Unreachable and is announced as "unreachable", so the
// page waits for it to answer again; a caller that waits for it by itself
// (a restart it asked for, the version probe) passes `watchService` false.
// An aborted call rejects as fetch's does. The page-version watch sees the
// reply only with `watchVersion`: a caller that waits out a restart must not
// take the next service's version for newer page files.
export async function fetchReply(path, init = {}, { watchVersion = false, watchService = true } = {}) {
  let response;
  try {
    response = await fetch(path, init);
  } catch (failure) {
    if (failure?.name === "AbortError") throw failure;
    if (watchService) announce("unreachable");
    throw new Unreachable(failure);
  }
  if (watchVersion) notePageVersion(response);
  return response;
}

// The first version seen is the page's own; any other one means the service
// now serves newer page files, and the reload offer shows (again, so that it
// lies above a dialog opened meanwhile).
export function notePageVersion(response) {
  const version = response.headers.get("X-Page-Version");
  if (!version) return;
  if (state.pageVersion == null) {
    state.pageVersion = version;
    return;
  }
  if (version === state.pageVersion) return;
  $("page-update").hidden = false;
  placeReloadOffer();
}

// Open modal dialogs, the last one on top. Such a dialog makes everything
// outside it inert, the top layer too, so the offer is kept inside the top
// one and goes back to its own place in the page when none is open.
const modals = [];
let offerHome = null;

function placeReloadOffer() {
  const bar = $("page-update");
  if (bar.hidden) return;
  offerHome ??= { parent: bar.parentNode, next: bar.nextSibling };
  const top = modals.filter((dialog) => dialog.isConnected && dialog.matches(":modal")).at(-1);
  if (top) {
    if (bar.parentNode !== top) top.append(bar);
  } else if (bar.parentNode !== offerHome.parent) {
    offerHome.parent.insertBefore(bar, offerHome.next);
  }
  if (typeof bar.showPopover !== "function") return;
  try {
    bar.hidePopover();
  } catch {
    // Not shown yet.
  }
  try {
    bar.showPopover();
  } catch {
    // Without a top layer it stays the fixed bar.
  }
}

function followDialogs() {
  const changed = (event) => {
    const dialog = event.target;
    if (!(dialog instanceof HTMLDialogElement)) return;
    const at = modals.indexOf(dialog);
    if (at >= 0) modals.splice(at, 1);
    if (dialog.open && dialog.matches(":modal")) modals.push(dialog);
    placeReloadOffer();
  };
  // Neither event bubbles; both reach a listener on the document as it captures.
  document.addEventListener("toggle", changed, true);
  document.addEventListener("close", changed, true);
}

// A page left open with nothing to do still notices an updated service.
export function startVersionProbe() {
  $("page-reload").addEventListener("click", () => location.reload());
  followDialogs();
  setInterval(() => {
    if (document.visibilityState !== "visible") return;
    fetchReply("/api/settings", {}, { watchVersion: true, watchService: false }).catch(() => {});
  }, PROBE_MS);
}
