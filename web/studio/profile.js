// The benchmark dialog: choose a benchmark on this machine, start and stop
// it, follow it live, and read, compare and download saved reports.
// Everything it shows comes from the service's benchmark routes; opening it
// never starts work. Texts from the service (reasons, errors, device names)
// go in as text, never as markup.
//
// Polling: one timer at a time; each refresh takes a new generation number
// and drops its answers when a newer refresh began or the dialog closed, so
// an older answer is never drawn over a newer one.
import { language, serverText, t } from "./i18n.js";
import { exampleFamily } from "./prompts.js";
import { renderTimeline } from "./stage-timeline.js";
import * as view from "./profile-data.js";

const $ = (id) => document.getElementById(`profile-${id}`);
const SERVICE_ID = /^(?:[0-9a-f]{32}|reference)$/;
const GENRES = { Country: "country", Pop: "pop", Dance: "dance", Electronic: "electronic", Metal: "metal", "Hip Hop": "hip_hop", "Regional Music": "regional" };
const STATUS_KEYS = new Set(["pending", "running", "ok", "oom", "error", "unsupported", "skipped", "unavailable", "stopped", "interrupted", "failed", "complete"]);
const POLL_MS = 750;
const RETRY_MS = 1800;

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text != null) node.textContent = text;
  return node;
}

const statusText = (status) => (STATUS_KEYS.has(status) ? t(`profile.${status}`) : String(status ?? ""));

function languageName(code) {
  if (!code) return t("profile.instrumental");
  try {
    return new Intl.DisplayNames([language], { type: "language" }).of(code) || code;
  } catch {
    return code;
  }
}

export function setupProfile(api, updateModels) {
  const dialog = $("dialog");
  const d = {
    report: null,
    row: 0,
    manualConfig: false,
    pin: null,
    view: "songs",
    axis: "precision",
    metric: "first_pcm_seconds",
    saved: [],
    detail: null,
    stopping: false,
    timer: null,
    generation: 0,
    plotKey: "",
    options: null,
  };
  const get = async (path) => (await api(path)).json();
  const showError = (failure) => ($("error").textContent = failure ? serverText(failure.message ?? String(failure)) : "");

  // ---- panes and the options form ----

  function showPane(pane) {
    const report = pane === "report";
    $("setup").hidden = report;
    $("nav").hidden = report;
    $("report-pane").hidden = !report;
    $("badge").hidden = !report;
  }

  const checkedValues = (group) => [...$(group).querySelectorAll("input:checked")].map((box) => JSON.parse(box.value));

  function box(group, value, label, checked) {
    const wrap = element("label", "check");
    const input = element("input");
    input.type = "checkbox";
    input.value = JSON.stringify(value);
    input.checked = checked;
    input.addEventListener("change", recount);
    wrap.append(input, " ", label);
    wrap.title = label;
    $(group).append(wrap);
  }

  function clearBoxes(group) {
    for (const node of [...$(group).querySelectorAll("label")]) node.remove();
  }

  const device = () => d.options?.devices?.[Number($("adapter").value)] ?? null;

  function chooseDevice() {
    const chosen = device();
    clearBoxes("bits");
    clearBoxes("concurrency");
    (chosen?.bits ?? []).forEach((width, i) => box("bits", width, view.widthLabel(width, chosen), i === 0));
    for (const level of chosen?.concurrency ?? []) box("concurrency", level, `AR ×${level}`, level === 1);
    recount();
  }

  function recount() {
    const chosen = device();
    const checked = {
      samples: checkedValues("samples"),
      bits: checkedValues("bits"),
      modes: checkedValues("modes"),
      concurrency: checkedValues("concurrency"),
    };
    const counted = view.recount(chosen, checked);
    $("count").value = String(counted.songs);
    $("start").disabled = !counted.ready;
    $("machine").textContent = chosen ? String(chosen.name ?? "") : t("profile.noRecipe");
    $("capacity").textContent = chosen ? view.capacity(chosen.total_mib, chosen.unified_memory === true) : "";
    $("recipe").textContent = counted.recipe;
  }

  async function loadOptions() {
    if (d.options) return recount();
    $("start").disabled = true;
    try {
      const options = await get("/api/profile/options");
      d.options = options;
      const adapter = $("adapter");
      adapter.replaceChildren(...(options.devices ?? []).map((each, i) => {
        const option = element("option", null, `${each.name ?? ""} · ${view.backendLabel(each.backend)}`);
        option.value = String(i);
        return option;
      }));
      const samples = options.samples ?? [];
      $("count").max = String(samples.length);
      $("samples").replaceChildren();
      const defaults = new Set(options.defaults ?? []);
      for (const sample of samples) {
        const spoken = sample.language ? String(sample.language).toUpperCase() : t("profile.instrumental");
        box("samples", sample.id, `${sample.id} · ${spoken} · ${sample.caption ?? ""}`, defaults.has(sample.id));
      }
      clearBoxes("modes");
      box("modes", "stream", t("profile.stream"), true);
      box("modes", "whole", t("profile.whole"), false);
      chooseDevice();
    } catch (failure) {
      d.options = null;
      showError(failure);
    }
  }

  function countChanged() {
    const boxes = [...$("samples").querySelectorAll("input")];
    const next = view.countedChecks(boxes.map((each) => each.checked), Number($("count").value));
    boxes.forEach((each, i) => (each.checked = next[i]));
    recount();
  }

  async function start() {
    $("start").disabled = true;
    const chosen = device();
    const selection = {
      device: chosen?.id ?? null,
      samples: checkedValues("samples"),
      bits: checkedValues("bits"),
      modes: checkedValues("modes"),
      concurrency: checkedValues("concurrency"),
    };
    try {
      await api("/api/profile", { selection });
      showPane("report");
      $("history").value = "";
      resetChoices();
      d.stopping = false;
      refresh();
      updateModels();
    } catch (failure) {
      showError(failure);
      $("start").disabled = false;
    }
  }

  // ---- saved reports ----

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

  async function loadSaved() {
    const saved = await get("/api/profile/history");
    d.saved = Array.isArray(saved) ? saved.filter((entry) => SERVICE_ID.test(entry?.id ?? "")) : [];
    $("tab-report").hidden = d.saved.length === 0;
    const listed = d.saved.map((entry) => [entry.id, view.reportName(entry, language)]);
    fillSelect($("history"), [["", t("profile.latest")], ["reference", t("profile.referenceName")], ...listed]);
    fillSelect($("baseline"), [["", t("profile.none")], ...listed]);
  }

  function resetChoices() {
    d.row = 0;
    d.manualConfig = false;
    d.pin = null;
    d.view = "songs";
    d.plotKey = "";
  }

  // ---- refresh ----

  function requested() {
    const id = $("history").value;
    const compare = $("baseline").value;
    return { id, compare: id === "reference" ? "" : compare };
  }

  async function refresh() {
    clearTimeout(d.timer);
    const generation = ++d.generation;
    const { id, compare } = requested();
    try {
      let report = await get(view.reportQuery({ id, compact: true, compare }));
      if (report && report.status !== "running") report = await get(view.reportQuery({ id, compare }));
      const running = report?.status === "running";
      if (running) {
        if (!d.manualConfig) d.row = Number.isInteger(report.progress?.index) ? report.progress.index : 0;
        const row = report.rows?.[d.row];
        const detail = d.detail;
        if (row?.sample_count && (detail?.id !== report.id || detail.row !== d.row || detail.status !== row.status || detail.count !== row.sample_count)) {
          const full = await get(view.reportQuery({ id, compare }));
          if (generation === d.generation) d.detail = { id: report.id, row: d.row, status: row.status, count: row.sample_count, full: full?.rows?.[d.row] ?? null };
        }
      }
      if (generation !== d.generation || !dialog.open) return;
      const ended = d.report?.status === "running" && !running;
      d.report = report ?? null;
      showError(null);
      draw();
      if (ended) {
        loadSaved().catch(showError);
        updateModels();
      }
      if (running) d.timer = setTimeout(refresh, POLL_MS);
    } catch (failure) {
      if (generation !== d.generation) return;
      showError(failure);
      if (dialog.open && d.report?.status === "running") d.timer = setTimeout(refresh, RETRY_MS);
    }
  }

  // ---- drawing ----

  function shownRow() {
    const report = d.report;
    const compact = report?.rows?.[d.row];
    if (!compact) return null;
    const detail = d.detail;
    if (report.status === "running" && detail?.id === report.id && detail.row === d.row && detail.full) {
      return { ...detail.full, ...compact, samples: detail.full.samples };
    }
    return compact;
  }

  const liveApplies = () => d.report?.status === "running" && d.report.progress?.index === d.row;

  function shownSamples(row) {
    const own = Array.isArray(row?.samples) ? row.samples : [];
    if (!liveApplies()) return { samples: own, live: [] };
    const live = Array.isArray(d.report.progress?.live_samples) ? d.report.progress.live_samples : [];
    const ids = new Set(own.map((sample) => sample.id));
    return { samples: [...own, ...live.filter((sample) => !ids.has(sample.id))], live };
  }

  function sampleTitle(id) {
    const listed = (d.report?.suite?.samples ?? []).find((sample) => sample.id === id);
    if (!listed) return String(id ?? "");
    const family = exampleFamily(listed.example_id);
    const genre = GENRES[family] ? t(`profile.genre.${GENRES[family]}`) : family;
    const spoken = languageName(listed.language);
    const label = spoken && genre ? t("profile.sampleLabel", { language: spoken, genre }) : spoken || genre;
    return `${id}\u3000${label}`;
  }

  function shownMemory(row) {
    if (liveApplies() && d.report.progress?.memory) return d.report.progress.memory;
    return row?.memory ?? row?.configuration?.load_memory ?? null;
  }

  function draw() {
    const report = d.report;
    const running = report?.status === "running";
    $("status").textContent = view.statusLine(report);
    $("tab-run").disabled = running;
    if (!report) {
      for (const id of ["results", "stop", "bar", "config", "download", "markdown", "history-compare"]) $(id).hidden = true;
      $("comparison").replaceChildren();
      $("badge").textContent = "";
      return;
    }
    const row = shownRow();
    $("badge").textContent = statusText(report.status);
    $("stop").hidden = !running;
    $("stop").disabled = d.stopping;
    $("results").hidden = !row;
    drawDownloads(report);
    drawRows(report);
    drawOffer(report, running);
    const gpu = report.device?.gpu ?? {};
    const total = report.device?.unified_memory ? report.device?.ram_mib : gpu.total_mib;
    $("device").textContent = [gpu.name, view.capacity(total, report.device?.unified_memory === true)].filter(Boolean).join(" · ");
    const issues = [report.error, report.restore_error, row && row.status !== "ok" ? row.reason : null];
    $("issue").textContent = issues.filter((issue) => typeof issue === "string" && issue).map(serverText).join(" · ");
    const bar = $("bar");
    bar.hidden = !running;
    if (running && report.total_samples) {
      bar.max = report.total_samples;
      bar.value = report.resolved_samples ?? 0;
    } else {
      bar.removeAttribute("value");
    }
    $("comparison").replaceChildren(...view.comparisonLines(report, row).map((line) => element("p", null, line)));
    $("baseline").disabled = $("history").value === "reference";
    $("headline").replaceChildren(...view.headline(row, shownMemory(row)).map(([value, label]) => {
      const figure = element("div", "figure");
      figure.append(element("strong", null, value), element("span", null, label));
      return figure;
    }));
    for (const button of $("views").querySelectorAll("button")) {
      button.hidden = button.value === "configs" && (report.rows?.length ?? 0) < 2;
      button.setAttribute("aria-pressed", String(button.value === d.view));
    }
    if (row) drawPlot(report, row);
  }

  function drawDownloads(report) {
    const id = typeof report.id === "string" && SERVICE_ID.test(report.id) ? report.id : null;
    const json = $("download");
    const markdown = $("markdown");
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
    const select = $("config");
    select.hidden = rows.length < 2;
    $("single-config").textContent = rows.length === 1 ? view.rowLabel(rows[0]) : "";
    if (rows.length >= 2) {
      fillSelect(select, rows.map((row, i) => [String(i), view.rowLabel(row)]));
      select.value = String(d.row);
    }
  }

  function drawOffer(report, running) {
    const name = report.device?.gpu?.name;
    const offer = running || d.view === "configs" ? null : d.saved.find((entry) => entry.status === "complete" && (entry.groups ?? 0) > 1 && entry.device === name && entry.id !== report.id);
    $("history-compare").hidden = !offer;
    $("history-compare").dataset.id = offer?.id ?? "";
  }

  // ---- the plot ----

  function plotKey(report, row, samples, live) {
    return JSON.stringify([
      report.id, d.row, d.view, d.pin, d.axis, d.metric, language,
      samples.map((s) => [s.id, s.status, s.elapsed, s.windows?.length, s.generation_seconds]),
      row.status, report.status,
      live.map((s) => [s.id, s.live_stage?.stage, s.live_stage?.tok_s]),
      report.progress?.memory?.latest?.time ?? null,
      (report.rows ?? []).map((r) => r.status),
    ]);
  }

  function drawPlot(report, row) {
    const { samples, live } = shownSamples(row);
    const key = plotKey(report, row, samples, live);
    if (key === d.plotKey) return;
    d.plotKey = key;
    const plot = $("plot");
    const focused = [...plot.querySelectorAll("button")].indexOf(document.activeElement);
    const draw = { songs: songsView, ar: rateView, memory: memoryView, configs: configsView }[d.view] ?? songsView;
    plot.replaceChildren(...draw(report, row, samples, live));
    if (focused >= 0) plot.querySelectorAll("button")[focused]?.focus({ preventScroll: true });
  }

  function memoryView(report, row) {
    const memory = shownMemory(row) ?? {};
    const pairs = [
      ["profile.netPeak", memory.device_peak_increase_mib],
      ["profile.baselineMemory", memory.baseline_device_used_mib],
      ["profile.absolutePeak", memory.peak_device_used_mib ?? memory.device_used_mib],
      ["profile.memDevice", memory.latest?.device_used_mib],
      ["profile.memPhysical", memory.worker_footprint_mib],
      ["profile.memProcess", memory.worker_rss_mib],
    ].filter(([, value]) => view.isNumber(value));
    if (!pairs.length) return [element("p", "hint", t("profile.noMemory"))];
    const list = element("dl", "profile-memory");
    for (const [label, value] of pairs) list.append(element("dt", null, t(label)), element("dd", null, `${view.gib(value)} GiB`));
    const nodes = [list];
    const device = view.isNumber(memory.device_used_mib) || view.isNumber(memory.latest?.device_used_mib) || view.isNumber(memory.peak_device_used_mib);
    if (device && !view.isNumber(memory.baseline_device_used_mib)) nodes.push(element("p", "hint", t("profile.baselineMissing")));
    return nodes;
  }

  function configsView(report, row) {
    const axes = [["profile.quant", "precision"], ["profile.outputMode", "mode"], ["profile.parallel", "concurrency"]];
    const metrics = [["profile.scoreTotal", "generation_seconds"], ["profile.scoreFirst", "first_pcm_seconds"], ["profile.scoreSpeed", "inverse_rtf"]];
    const bar = element("div", "profile-axes");
    for (const [label, axis] of axes) {
      const button = element("button", null, t(label));
      button.type = "button";
      button.setAttribute("aria-pressed", String(d.axis === axis));
      button.addEventListener("click", () => ((d.axis = axis), (d.plotKey = ""), draw()));
      bar.append(button);
    }
    const select = element("select");
    select.setAttribute("aria-label", t("profile.plotMetric"));
    for (const [label, metric] of metrics) {
      const option = element("option", null, t(label));
      option.value = metric;
      select.append(option);
    }
    select.value = d.metric;
    select.addEventListener("change", () => ((d.metric = select.value), (d.plotKey = ""), draw()));
    bar.append(select);
    const fields = ["model", "backend", "precision", "mode", "concurrency"].filter((field) => field !== d.axis);
    const compared = (report.rows ?? []).map((other, index) => ({ other, index })).filter(({ other }) => fields.every((field) => other[field] === row[field]));
    const means = compared.map(({ other }) => other.statistics?.[d.metric]?.mean);
    const largest = Math.max(1, ...means.filter(view.isNumber));
    const suite = report.suite?.samples?.length ?? 0;
    const chart = element("div", "profile-bars");
    compared.forEach(({ other, index }, i) => {
      const name = d.axis === "mode" ? view.modeText(other.mode) : d.axis === "concurrency" ? `AR ×${other.concurrency}` : String(other.precision ?? "");
      const succeeded = other.statistics?.generation_seconds?.n ?? 0;
      const mean = means[i];
      const value = view.isNumber(mean) ? (d.metric === "inverse_rtf" ? `${mean.toFixed(2)}×` : `${mean.toFixed(1)} s`) : statusText(other.status);
      const button = element("button", "bar-row");
      button.type = "button";
      const fill = element("span", "fill");
      fill.style.width = `${view.isNumber(mean) ? Math.min(100, (mean / largest) * 100) : 0}%`;
      const label = succeeded < suite ? `${name} · ${succeeded}/${suite}` : name;
      button.append(Object.assign(element("span", "name", label), { title: label }), fill, element("span", "value", value));
      button.addEventListener("click", () => {
        d.row = index;
        d.manualConfig = true;
        d.pin = null;
        d.view = "songs";
        draw();
        if (d.report?.status === "running") refresh();
      });
      chart.append(button);
    });
    return [bar, chart];
  }

  function rateView(report, row, samples, live) {
    const lines = view.STAGES.map(([stage, name]) => {
      const stats = row.statistics?.[stage] ?? row.statistics?.stages?.[stage] ?? {};
      const rates = live.filter((s) => s.live_stage?.stage === stage && view.isNumber(s.live_stage?.tok_s)).map((s) => s.live_stage.tok_s);
      const now = rates.length ? rates.reduce((a, b) => a + b, 0) / rates.length : null;
      return { name, mean: stats.mean, sd: stats.sd, now };
    });
    const scale = view.rateScale(lines.flatMap(({ mean, sd, now }) => [view.isNumber(mean) ? mean + (view.isNumber(sd) ? sd : 0) : null, now]));
    const chart = element("div", "profile-rates");
    chart.append(element("h4", null, "AR · tok/s"), element("p", "hint", t("profile.rateLegend")));
    for (const { name, mean, sd, now } of lines) {
      const line = element("div", "rate-line");
      const track = element("span", "track");
      if (view.isNumber(mean) && view.isNumber(sd) && sd > 0) {
        const band = element("span", "band");
        band.style.left = `${(Math.max(0, mean - sd) / scale) * 100}%`;
        band.style.width = `${((Math.min(scale, mean + sd) - Math.max(0, mean - sd)) / scale) * 100}%`;
        track.append(band);
      }
      if (view.isNumber(mean)) {
        const marker = element("span", "marker");
        marker.style.left = `${(mean / scale) * 100}%`;
        track.append(marker);
      }
      if (now != null) {
        const dot = element("span", "dot");
        dot.style.left = `${(now / scale) * 100}%`;
        track.append(dot);
      }
      const values = view.isNumber(mean) ? `${mean.toFixed(1)} ± ${view.isNumber(sd) ? sd.toFixed(1) : "0.0"}` : "—";
      line.append(element("span", "name", name), track, element("span", "value", values));
      if (now != null) line.append(element("span", "live", `${t("profile.rateNow")} ${now.toFixed(1)}`));
      chart.append(line);
    }
    const axis = element("div", "axis");
    axis.append(element("span", null, "0"), element("span", null, `${scale} tok/s`));
    chart.append(axis);
    return [chart];
  }

  function songsView(report, row, samples, live) {
    if (!samples.length) return [element("p", "hint", t("profile.noSamples"))];
    const nodes = [];
    const running = report.status === "running";
    if (live.length) {
      const current = live.find((sample) => sample.live_stage);
      if (current) {
        const line = element("p", "live-rate");
        const stage = view.STAGES.find(([key]) => key === current.live_stage.stage)?.[1] ?? "";
        line.append(element("strong", null, view.one(current.live_stage.tok_s)), ` tok/s · ${stage} · ${sampleTitle(current.id)}`);
        nodes.push(line);
      }
      const device = d.report.progress?.memory?.latest?.device_used_mib;
      nodes.push(element("p", "hint", `${t("profile.memDevice")} · ${view.gib(device)} GiB`));
    }
    nodes.push(element("p", "legend", t("profile.scoreFirst")));
    const largest = Math.max(1, ...samples.map((s) => s.first_pcm_seconds).filter(view.isNumber));
    const detail = samples.find((s) => s.id === d.pin) ?? live[0] ?? samples[0];
    const chart = element("div", "profile-bars");
    for (const sample of samples) {
      const button = element("button", "bar-row");
      button.type = "button";
      const fill = element("span", "fill");
      const first = sample.first_pcm_seconds;
      fill.style.width = `${view.isNumber(first) ? Math.min(100, (first / largest) * 100) : 0}%`;
      fill.append(element("span", "marker"));
      button.append(Object.assign(element("span", "name", sampleTitle(sample.id)), { title: sampleTitle(sample.id) }), fill, element("span", "value", view.isNumber(first) ? `${first.toFixed(1)} s` : "—"));
      button.setAttribute("aria-pressed", String(d.pin === sample.id || (running && !d.pin && sample === detail)));
      button.addEventListener("click", () => {
        d.pin = d.pin === sample.id ? null : sample.id;
        draw();
      });
      chart.append(button);
    }
    nodes.push(chart);
    if (detail && (running || d.pin)) nodes.push(...timeline(detail));
    return nodes;
  }

  function timeline(sample) {
    const items = [];
    const queue = view.isNumber(sample.queue_seconds) ? sample.queue_seconds : 0;
    for (const [stage, name] of view.STAGES) {
      const span = sample.stages?.[stage];
      if (view.isNumber(span?.start) && view.isNumber(span?.end)) {
        items.push({ lane: "lm", stage, label: name, start: Math.max(0, span.start - queue), end: Math.max(0, span.start - queue) + (span.end - span.start), seconds: span.end - span.start });
      }
    }
    const live = sample.live_stage;
    if (live && view.isNumber(live.start) && view.isNumber(live.seconds) && live.seconds > 0) {
      const name = view.STAGES.find(([key]) => key === live.stage)?.[1] ?? String(live.stage ?? "");
      items.push({ lane: "lm", stage: live.stage, label: name, start: live.start, end: live.start + live.seconds, seconds: live.seconds });
    }
    for (const window of sample.windows ?? []) {
      if ((window.event === "dit" || window.event === "decoder") && view.isNumber(window.seconds) && view.isNumber(window.elapsed)) {
        items.push({ lane: window.event, stage: window.event, label: `${window.start}–${window.end}`, start: Math.max(0, window.elapsed - window.seconds), end: window.elapsed, seconds: window.seconds });
      }
    }
    const end = view.isNumber(sample.generation_seconds) ? sample.generation_seconds : view.isNumber(sample.elapsed) ? sample.elapsed : 0;
    const complete = sample.status === "ok" || sample.status === "complete";
    const board = element("div", "profile-timeline");
    const summary = element("p", "hint");
    renderTimeline(board, summary, items, view.isNumber(sample.first_pcm_seconds) ? sample.first_pcm_seconds : null, complete, end);
    return [element("h4", null, `${sampleTitle(sample.id)} · ${t("trace.title")}`), board, summary];
  }

  // ---- opening, choices, stop, closing ----

  async function open(id) {
    try {
      if (!dialog.open) dialog.showModal();
      $("title").focus({ preventScroll: true });
      showError(null);
      showPane(id ? "report" : "setup");
      await loadSaved();
      const select = $("history");
      // A report named by the address but not (yet) in the list still shows.
      if (id && ![...select.options].some((option) => option.value === id)) select.append(Object.assign(element("option", null, id), { value: id }));
      select.value = id ?? "";
      resetChoices();
      const latest = await get("/api/profile?compact=1");
      d.stopping = false;
      $("tab-run").disabled = latest?.status === "running";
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
    d.stopping = true;
    draw();
    try {
      await api("/api/profile/stop", { id: d.report?.id });
    } catch (failure) {
      d.stopping = false;
      showError(failure);
      draw();
    }
  }

  function close() {
    d.generation++;
    clearTimeout(d.timer);
    if (location.hash.startsWith("#profile")) history.replaceState(history.state, "", location.pathname + location.search);
  }

  $("open").addEventListener("click", () => open(null));
  $("close").addEventListener("click", () => dialog.close());
  dialog.addEventListener("close", close);
  $("adapter").addEventListener("change", chooseDevice);
  $("count").addEventListener("change", countChanged);
  $("start").addEventListener("click", start);
  $("stop").addEventListener("click", stop);
  $("tab-report").addEventListener("click", () => (showPane("report"), refresh()));
  $("tab-run").addEventListener("click", () => (showPane("setup"), loadOptions()));
  $("config").addEventListener("change", () => {
    d.row = Number($("config").value);
    d.manualConfig = true;
    d.pin = null;
    draw();
    if (d.report?.status === "running") refresh();
  });
  $("views").addEventListener("click", (event) => {
    const button = event.target.closest("button");
    if (!button) return;
    d.view = button.value;
    draw();
  });
  $("history").addEventListener("change", () => (resetChoices(), refresh()));
  $("baseline").addEventListener("change", refresh);
  $("history-compare").addEventListener("click", () => {
    $("history").value = $("history-compare").dataset.id;
    d.view = "configs";
    d.row = 0;
    d.manualConfig = false;
    d.pin = null;
    refresh();
  });
  const fromAddress = () => {
    const id = view.addressReport(location.hash);
    if (id !== null) open(id);
  };
  addEventListener("hashchange", fromAddress);
  fromAddress();
}
