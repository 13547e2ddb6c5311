// The runtime readout of the Settings dialog: what this start of the service
// found, applied and loaded. One refresh at a time reads the state and
// start-up documents again (the service's options once), and the readout is
// drawn from the kept documents whenever one of them changes.
import { serverText, t } from "../i18n.js";
import { $, element, figure, setFlag, setText, store, stored } from "./dom.js";
import { showModelReadiness } from "./readiness.js";
import { api } from "./service.js";
import { listen, state } from "./state.js";
import { appliedChoices, overriddenChoices, runtimeFacts, runtimeSummary } from "./runtime-facts.js";

const read = (path) => api(path).then((reply) => reply.json(), () => null);

export async function refreshRuntime() {
  if (state.runtimeRequest) return state.runtimeRequest;
  state.runtimeRequest = (async () => {
    const [info, startup, config] = await Promise.all([
      read("/api/info"),
      read("/api/startup"),
      state.runtimeConfig ? Promise.resolve(state.runtimeConfig) : read("/api/service/config"),
    ]);
    if (startup) state.runtimeStartup = startup;
    if (config) state.runtimeConfig = config;
    if (info && state.mode === "live") showModelReadiness(info);
    renderRuntime();
  })().finally(() => {
    state.runtimeRequest = null;
  });
  return state.runtimeRequest;
}

const documents = () => ({ launch: state.launchPlan, startup: state.runtimeStartup, config: state.runtimeConfig, info: state.lastInfo });

// A figure with its unit ("9.7 s", "512 MiB", "×2") reads as one word in
// either direction.
const FIGURE = /[×]?\d+(?:[.,]\d+)?(?:\s?(?:s|ms|%|[KMGT]i?B|GB|MB|tok\/s|×))?(?![\p{L}\d])/gu;

// A readout value as the cell shows it: the cell keeps the page's direction
// (every row aligned alike), each " · " part is isolated in its own
// direction, and a figure and its unit stay together. On a page not in
// English, a part of plain ASCII with a Latin letter in it is the service's
// own English text, and is marked so.
function valueParts(text) {
  const parts = String(text).split(" · ");
  return parts.flatMap((part, index) => {
    const piece = element("bdi");
    let at = 0;
    for (const found of part.matchAll(FIGURE)) {
      if (found.index > at) piece.append(part.slice(at, found.index));
      piece.append(figure(found[0]));
      at = found.index + found[0].length;
    }
    if (at < part.length) piece.append(part.slice(at));
    if (document.documentElement.lang !== "en" && /[A-Za-z]/.test(part) && !/[^\x00-\x7F×…]/.test(part)) piece.lang = "en";
    return index ? [" · ", piece] : [piece];
  });
}

export function renderRuntime() {
  const rows = runtimeFacts(documents());
  setFlag($("runtime-settings"), "hidden", rows.length === 0);
  if (rows.length === 0) return;
  setText($("runtime-summary"), runtimeSummary(documents()));
  $("runtime-facts").replaceChildren(
    ...rows.map((row) => {
      const item = element("div", "runtime-row");
      const value = element("dd");
      value.append(...valueParts(row.value));
      if (row.state) value.dataset.state = row.state;
      item.append(element("dt", null, t(row.key)), value);
      return item;
    }),
  );
  const notes = Array.isArray(state.launchPlan?.notes) ? state.launchPlan.notes.filter((note) => typeof note === "string") : [];
  $("runtime-notes").replaceChildren(...notes.map((note) => element("li", null, serverText(note))));
  const overridden = state.launchPlan ? overriddenChoices(state.launchPlan, appliedChoices(state.launchPlan, state.runtimeConfig)) : [];
  const warning = $("runtime-overridden");
  setText(warning, overridden.length ? t("settings.runtime.overridden", { names: overridden.join(", ") }) : "");
  setFlag(warning, "hidden", overridden.length === 0);
  setFlag($("runtime-sampled"), "hidden", !rows.some((row) => row.sampled));
}

export function setupRuntime() {
  const panel = $("runtime-panel");
  panel.addEventListener("toggle", () => {
    store("runtime-open", panel.open);
    if (panel.open) refreshRuntime();
  });
  $("runtime-refresh").addEventListener("click", refreshRuntime);
  listen("started", () => {
    panel.open = stored("runtime-open") === "true";
  });
  listen("settings-open", refreshRuntime);
  const redraw = () => {
    if ($("settings-dialog").open) renderRuntime();
  };
  listen("info", redraw);
  listen("launch", redraw);
  listen("texts", redraw);
}
