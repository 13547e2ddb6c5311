// The benchmark dialog's report pane: the status, the progress bar, the
// configuration rows, the headline figures, the comparison, the downloads and
// the lists of saved reports, drawn from the dialog's state whenever it
// announces a change. Texts from the service (reasons, errors, device names)
// go in as text, never as markup.
import { language, serverText, t } from "./i18n.js";
import { $, element, figure } from "./app/dom.js";
import * as view from "./profile-data.js";
import { drawPlot, forgetPlot, shownMemory, statusText } from "./profile-plots.js";
import { announce, listen, profile } from "./profile-state.js";

// The form and the report share the dialog; the tabs and the badge follow.
export function showPane(pane) {
  const report = pane === "report";
  $("profile-setup").hidden = report;
  $("profile-nav").hidden = report;
  $("profile-report-pane").hidden = !report;
  $("profile-badge").hidden = !report;
}

// The report asked for: the saved one chosen (empty for the latest) and the
// one to compare it with; the reference report is compared with nothing.
export function requested() {
  const id = $("profile-history").value;
  const compare = $("profile-baseline").value;
  return { id, compare: id === "reference" ? "" : compare };
}

// Options are rebuilt only when the entries differ, so that an open list
// stays open through a poll; the choice is kept while it is still offered.
function fillSelect(select, entries) {
  const keep = select.value;
  const wanted = entries.map(([value, text]) => `${value}\u0000${text}`).join("\u0001");
  if (select.dataset.options !== wanted) {
    select.dataset.options = wanted;
    select.replaceChildren(...entries.map(([value, text]) => {
      const option = element("option", null, text);
      option.value = value;
      return option;
    }));
  }
  select.value = entries.some(([value]) => value === keep) ? keep : entries[0][0];
}

function showSaved() {
  $("profile-tab-report").hidden = profile.saved.length === 0;
  const listed = profile.saved.map((entry) => [entry.id, view.reportName(entry, language)]);
  fillSelect($("profile-history"), [["", t("profile.latest")], ["reference", t("profile.referenceName")], ...listed]);
  fillSelect($("profile-baseline"), [["", t("profile.none")], ...listed]);
}

// A running row's samples come from its full reading, its figures from the
// compact one that the poll keeps fresh.
function shownRow() {
  const report = profile.report;
  const compact = report?.rows?.[profile.row];
  if (!compact) return null;
  const detail = profile.detail;
  if (report.status === "running" && detail?.id === report.id && detail.row === profile.row && detail.full) {
    return { ...detail.full, ...compact, samples: detail.full.samples };
  }
  return compact;
}

function draw() {
  const report = profile.report;
  const running = report?.status === "running";
  $("profile-status").textContent = view.statusLine(report);
  $("profile-tab-run").disabled = running;
  if (!report) {
    for (const id of ["results", "stop", "bar", "config", "download", "markdown", "history-compare"]) $(`profile-${id}`).hidden = true;
    $("profile-comparison").replaceChildren();
    $("profile-badge").textContent = "";
    return;
  }
  const row = shownRow();
  $("profile-badge").textContent = statusText(report.status);
  $("profile-stop").hidden = !running;
  $("profile-stop").disabled = profile.stopping;
  $("profile-results").hidden = !row;
  drawDownloads(report);
  drawRows(report);
  drawOffer(report, running);
  const gpu = report.device?.gpu ?? {};
  const total = report.device?.unified_memory ? report.device?.ram_mib : gpu.total_mib;
  $("profile-device").textContent = [gpu.name, view.capacity(total, report.device?.unified_memory === true)].filter(Boolean).join(" · ");
  const issues = [report.error, report.restore_error, row && row.status !== "ok" ? row.reason : null];
  $("profile-issue").textContent = issues.filter((issue) => typeof issue === "string" && issue).map(serverText).join(" · ");
  const bar = $("profile-bar");
  bar.hidden = !running;
  if (running && report.total_samples) {
    bar.max = report.total_samples;
    bar.value = report.resolved_samples ?? 0;
  } else {
    bar.removeAttribute("value");
  }
  $("profile-comparison").replaceChildren(...view.comparisonLines(report, row).map((line) => element("p", null, line)));
  $("profile-baseline").disabled = $("profile-history").value === "reference";
  $("profile-headline").replaceChildren(...view.headline(row, shownMemory(row)).map(([value, label]) => {
    const box = element("div", "figure");
    const strong = element("strong");
    strong.append(figure(value));
    box.append(strong, element("span", null, label));
    return box;
  }));
  for (const button of $("profile-views").querySelectorAll("button")) {
    button.hidden = button.value === "configs" && (report.rows?.length ?? 0) < 2;
    button.setAttribute("aria-pressed", String(button.value === profile.view));
  }
  if (row) drawPlot($("profile-plot"), report, row);
}

function drawDownloads(report) {
  const id = typeof report.id === "string" && view.SERVICE_ID.test(report.id) ? report.id : null;
  const json = $("profile-download");
  const markdown = $("profile-markdown");
  json.hidden = markdown.hidden = !id;
  if (!id) return;
  const { compare } = requested();
  json.href = view.reportQuery({ id, compare });
  json.download = `tunewick-profile-${id}.json`;
  markdown.href = `/api/profile/report.md?id=${encodeURIComponent(id)}`;
  markdown.download = `tunewick-profile-${id}.md`;
}

function drawRows(report) {
  const rows = report.rows ?? [];
  const select = $("profile-config");
  select.hidden = rows.length < 2;
  $("profile-single-config").textContent = rows.length === 1 ? view.rowLabel(rows[0]) : "";
  if (rows.length >= 2) {
    fillSelect(select, rows.map((row, i) => [String(i), view.rowLabel(row)]));
    select.value = String(profile.row);
  }
}

// A finished saved report of the same device with several configurations is
// offered for the configurations plot.
function drawOffer(report, running) {
  const name = report.device?.gpu?.name;
  const offer = running || profile.view === "configs" ? null : profile.saved.find((entry) => entry.status === "complete" && (entry.groups ?? 0) > 1 && entry.device === name && entry.id !== report.id);
  $("profile-history-compare").hidden = !offer;
  $("profile-history-compare").dataset.id = offer?.id ?? "";
}

export function setupReport() {
  listen("saved", showSaved);
  listen("report", draw);
  listen("reset", forgetPlot);
  listen("choice", ({ replot } = {}) => {
    if (replot) forgetPlot();
    draw();
  });
  listen("row", draw);
  listen("stopping", draw);
  $("profile-views").addEventListener("click", (event) => {
    const button = event.target.closest("button");
    if (!button) return;
    profile.view = button.value;
    announce("choice");
  });
}
