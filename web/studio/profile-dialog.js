// The benchmark dialog's controller: opening it (from its button or from an
// address such as #profile/ID), starting and stopping a benchmark on this
// machine, and following a running one. Everything the dialog shows comes
// from the service's benchmark routes; opening it never starts work. The
// state is in profile-state.js, the views in profile-form.js,
// profile-report.js and profile-plots.js. The build joins them, with the
// page's dom helpers, into the page file profile.js; the page hands it its
// service client and its models readout at set-up, so that the page-version
// watch and the readout stay the page's own.
//
// Polling: one timer at a time; each refresh takes a new generation number
// and drops its answers when a newer refresh began or the dialog closed, so
// an older answer is never drawn over a newer one.
import { serverText } from "./i18n.js";
import { $, element } from "./app/dom.js";
import * as view from "./profile-data.js";
import { recount, selection, setupForm } from "./profile-form.js";
import { requested, setupReport, showPane } from "./profile-report.js";
import { announce, chooseRow, listen, profile, resetChoices } from "./profile-state.js";

const POLL_MS = 750;
const RETRY_MS = 1800;

let timer = null;
let generation = 0;
let api = null; // the page's service client
let updateModels = () => {}; // reads the models' readiness again after a run

const dialog = () => $("profile-dialog");
const get = async (path) => (await api(path)).json();
const showError = (failure) => ($("profile-error").textContent = failure ? serverText(failure.message ?? String(failure)) : "");

// The options document is read once; the form is filled from it.
async function loadOptions() {
  if (profile.options) return recount();
  $("profile-start").disabled = true;
  try {
    profile.options = await get("/api/profile/options");
    announce("options");
  } catch (failure) {
    profile.options = null;
    showError(failure);
  }
}

async function start() {
  $("profile-start").disabled = true;
  try {
    await api("/api/profile", { selection: selection() });
    showPane("report");
    $("profile-history").value = "";
    resetChoices();
    profile.stopping = false;
    refresh();
    updateModels();
  } catch (failure) {
    showError(failure);
    $("profile-start").disabled = false;
  }
}

async function loadSaved() {
  const saved = await get("/api/profile/history");
  profile.saved = Array.isArray(saved) ? saved.filter((entry) => view.SERVICE_ID.test(entry?.id ?? "")) : [];
  announce("saved");
}

// A running report is read compact on every poll; its shown row is read in
// full only when that row, its status or its sample count changed.
async function refresh() {
  clearTimeout(timer);
  const mine = ++generation;
  const { id, compare } = requested();
  try {
    let report = await get(view.reportQuery({ id, compact: true, compare }));
    if (report && report.status !== "running") report = await get(view.reportQuery({ id, compare }));
    const running = report?.status === "running";
    if (running) {
      if (!profile.manualConfig) profile.row = Number.isInteger(report.progress?.index) ? report.progress.index : 0;
      const row = report.rows?.[profile.row];
      const detail = profile.detail;
      if (row?.sample_count && (detail?.id !== report.id || detail.row !== profile.row || detail.status !== row.status || detail.count !== row.sample_count)) {
        const full = await get(view.reportQuery({ id, compare }));
        if (mine === generation) profile.detail = { id: report.id, row: profile.row, status: row.status, count: row.sample_count, full: full?.rows?.[profile.row] ?? null };
      }
    }
    if (mine !== generation || !dialog().open) return;
    const ended = profile.report?.status === "running" && !running;
    profile.report = report ?? null;
    showError(null);
    announce("report");
    if (ended) {
      loadSaved().catch(showError);
      updateModels();
    }
    if (running) timer = setTimeout(refresh, POLL_MS);
  } catch (failure) {
    if (mine !== generation) return;
    showError(failure);
    if (dialog().open && profile.report?.status === "running") timer = setTimeout(refresh, RETRY_MS);
  }
}

async function open(id) {
  try {
    if (!dialog().open) dialog().showModal();
    $("profile-title").focus({ preventScroll: true });
    showError(null);
    showPane(id ? "report" : "setup");
    await loadSaved();
    const select = $("profile-history");
    // A report named by the address but not (yet) in the list still shows.
    if (id && ![...select.options].some((option) => option.value === id)) select.append(Object.assign(element("option", null, id), { value: id }));
    select.value = id ?? "";
    resetChoices();
    const latest = await get("/api/profile?compact=1");
    profile.stopping = false;
    $("profile-tab-run").disabled = latest?.status === "running";
    if (id || latest?.status === "running") {
      showPane("report");
      refresh();
    } else {
      await loadOptions();
    }
  } catch (failure) {
    showError(failure);
  }
}

async function stop() {
  profile.stopping = true;
  announce("stopping");
  try {
    await api("/api/profile/stop", { id: profile.report?.id });
  } catch (failure) {
    profile.stopping = false;
    showError(failure);
    announce("stopping");
  }
}

function close() {
  generation++;
  clearTimeout(timer);
  if (location.hash.startsWith("#profile")) history.replaceState(history.state, "", location.pathname + location.search);
}

export function setupProfile(pageApi, pageUpdateModels) {
  api = pageApi;
  updateModels = pageUpdateModels;
  setupForm();
  setupReport();
  // After the report's own listener: the chosen row is drawn before it is read again.
  listen("row", () => {
    if (profile.report?.status === "running") refresh();
  });
  $("profile-open").addEventListener("click", () => open(null));
  $("profile-close").addEventListener("click", () => dialog().close());
  dialog().addEventListener("close", close);
  $("profile-start").addEventListener("click", start);
  $("profile-stop").addEventListener("click", stop);
  $("profile-tab-report").addEventListener("click", () => (showPane("report"), refresh()));
  $("profile-tab-run").addEventListener("click", () => (showPane("setup"), loadOptions()));
  $("profile-config").addEventListener("change", () => chooseRow(Number($("profile-config").value)));
  $("profile-history").addEventListener("change", () => (resetChoices(), refresh()));
  $("profile-baseline").addEventListener("change", refresh);
  $("profile-history-compare").addEventListener("click", () => {
    $("profile-history").value = $("profile-history-compare").dataset.id;
    profile.view = "configs";
    profile.row = 0;
    profile.manualConfig = false;
    profile.pin = null;
    refresh();
  });
  const fromAddress = () => {
    const id = view.addressReport(location.hash);
    if (id !== null) open(id);
  };
  addEventListener("hashchange", fromAddress);
  fromAddress();
}
