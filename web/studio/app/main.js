// The studio page's controller. It runs top to bottom, and its top level
// waits for the service, so the order of the steps matters: what is wired
// before the wait responds at once, the rest once the service has answered.
import { applyStatic, language, languageNames, languages, setLanguage, t } from "../i18n.js";
import { setupPrompts } from "../prompts.js";
import { setupProfile } from "../profile-dialog.js";
import { $, element, error, setText, store, stored } from "./dom.js";
import { api, fetchReply, startVersionProbe } from "./service.js";
import { announce, listen, setStatus, state } from "./state.js";
import { setupControls } from "./controls.js";
import { drawTimeline, setupTrace } from "./trace.js";
import { openSong, setMetadata, setupFollow, SONG_ID } from "./follow.js";
import { insecureNotice, setupPlayback } from "./playback.js";
import { setupDownloads } from "./downloads.js";
import { setupRequests } from "./request.js";
import { connectToModel, readinessOf, setupReadiness, showModelReadiness, updateModels, waitForModel } from "./readiness.js";
import { setupGenerationControls } from "./generation-controls.js";
import { setupTasks } from "./tasks.js";
import { setupSwitcher } from "./switcher.js";
import { setupLora } from "./lora.js";
import { startSettings } from "./settings-dialog.js";
import { setupRuntime } from "./runtime.js";
import { setupModelPicker } from "./model-picker.js";
import { setupEngines } from "./engines.js";
import { setupLaunch } from "./launch.js";
import { setupUpdates } from "./updates.js";
import { setupDesktopSettings } from "./desktop-settings.js";
import { setupStopService } from "./stop-service.js";
import { setupScore } from "./score-panel.js";
import { setupLibrary, startLibrary } from "./library.js";
import { setupSongHead } from "./song-head.js";
import { setupReference } from "./reference.js";
import { setupAddon } from "./addon.js";
import { setupDeleteSong } from "./delete-song.js";
import { askConfirm, setupAsk } from "./ask.js";
import { setupNudges } from "./nudges.js";
import { paintIcons } from "./icons.js";
import { SAMPLING_NAMES, SAMPLING_STAGES } from "./inputs.js";

const SAMPLING_BOUNDS = {
  temperature: ["0.05", "2", "0.05"],
  top_k: ["1", "1000", "1"],
  top_p: ["0.01", "1", "0.01"],
  penalty: ["1", "2", "0.001"],
  window: ["0", "100", "1"],
};

function buildSamplingTable() {
  const body = $("sampling-table").tBodies[0];
  for (const name of SAMPLING_NAMES) {
    const row = element("tr");
    const head = element("th", null, t(`sampling.${name}`));
    head.dataset.i18n = `sampling.${name}`;
    row.append(head);
    for (const stage of SAMPLING_STAGES) {
      const [min, max, step] = SAMPLING_BOUNDS[name];
      const input = element("input");
      Object.assign(input, { type: "number", name: `sampling.${stage}.${name}`, min, max, step });
      input.setAttribute("aria-label", `${stage} ${name}`);
      const cell = element("td");
      cell.append(input);
      row.append(cell);
    }
    body.append(row);
  }
}

// Reduced motion: the saved choice over the system's; wheel steps then jump.
function setupReducedMotion() {
  const box = $("reduce-motion");
  const saved = stored("reduce-motion");
  const system = globalThis.matchMedia?.("(prefers-reduced-motion: reduce)").matches ?? false;
  const apply = (on) => document.documentElement.classList.toggle("reduce-motion", on);
  box.checked = saved === "true" ? true : saved === "false" ? false : system;
  apply(box.checked);
  box.addEventListener("change", () => {
    store("reduce-motion", box.checked);
    apply(box.checked);
  });
  document.addEventListener(
    "wheel",
    (event) => {
      if (!box.checked || !event.cancelable || event.defaultPrevented || event.ctrlKey || event.shiftKey) return;
      if (event.deltaX || !event.deltaY || event.target.closest?.("select, input")) return;
      for (let node = event.target; node && node !== document; node = node.parentNode) {
        if (!(node instanceof Element) || node.scrollHeight <= node.clientHeight) continue;
        if (!/auto|scroll/.test(getComputedStyle(node).overflowY)) continue;
        const unit = event.deltaMode === 1 ? 18 : event.deltaMode === 2 ? node.clientHeight : 1;
        const top = Math.min(Math.max(0, node.scrollTop + event.deltaY * unit), node.scrollHeight - node.clientHeight);
        if (top === node.scrollTop) continue;
        event.preventDefault();
        node.scrollTop = top;
        return;
      }
    },
    { passive: false },
  );
}

// Where the page scrolls as a whole the play bar sticks over its foot: the
// style sheet keeps that much room below a control that takes the focus, and
// a control the browser left partly under the bar (it scrolls only what it
// cannot see at all) is brought clear of it.
function keepPlayBarRoom() {
  const bar = document.querySelector("footer.playbar");
  const root = document.documentElement;
  new ResizeObserver(() => root.style.setProperty("--playbar-room", `${Math.ceil(bar.getBoundingClientRect().height)}px`)).observe(bar);
  document.addEventListener("focusin", (event) => {
    const control = event.target;
    if (!(control instanceof Element) || control.closest("dialog, header.top, footer.playbar")) return;
    const box = control.getBoundingClientRect();
    if (box.bottom > bar.getBoundingClientRect().top && box.top < innerHeight) control.scrollIntoView({ block: "nearest" });
  });
}

function showSongFull(full) {
  document.body.classList.toggle("song-full", full);
  const button = $("expand-song");
  button.setAttribute("aria-pressed", String(full));
  button.dataset.i18n = full ? "now.collapse" : "now.expand";
  setText(button, t(button.dataset.i18n));
  document.querySelector("section.stage").scrollTop = 0;
}

// The menu is as wide as the chosen language's name, so the top bar keeps
// one row: a browser that sizes fields to their content does it itself,
// elsewhere the selected name is measured in the menu's own font.
function fitLanguageMenu() {
  const menu = $("language");
  if (globalThis.CSS?.supports?.("field-sizing", "content")) return;
  const style = getComputedStyle(menu);
  const g = document.createElement("canvas").getContext("2d");
  g.font = style.font;
  const text = g.measureText(menu.selectedOptions[0]?.textContent || "").width;
  const extra = ["paddingLeft", "paddingRight", "borderLeftWidth", "borderRightWidth"].reduce((sum, key) => sum + Number.parseFloat(style[key]), 0);
  menu.style.width = `${Math.ceil(text + extra)}px`;
}

function fillLanguageMenu() {
  const menu = $("language");
  menu.replaceChildren();
  for (const code of languages) {
    const option = element("option", null, languageNames[code]);
    option.value = code;
    option.lang = code;
    menu.append(option);
  }
  menu.value = language;
  fitLanguageMenu();
  menu.addEventListener("change", () => {
    setLanguage(menu.value);
    renderText();
  });
}

// Redraws every text that depends on state after a language change.
function renderText() {
  applyStatic();
  fitLanguageMenu();
  announce("texts");
  announce("status");
  if (state.lastInfo && state.mode === "live") showModelReadiness(state.lastInfo);
  state.player.notify();
  drawTimeline();
  announce("collections");
  announce("song");
  announce("history");
}

async function start() {
  paintIcons();
  // The views listen to the state from their set-up on; the first change
  // is announced once all of them are set up.
  setupControls();
  setupFollow();
  setupTrace();
  buildSamplingTable();
  applyStatic($("sampling-table"));
  setupReducedMotion();
  keepPlayBarRoom();
  setupPlayback();
  setupDownloads();
  setupScore();
  setupAsk();
  setupNudges();
  setupDeleteSong();
  setupLibrary();
  setupSongHead();

  startVersionProbe();
  $("expand-song").addEventListener("click", () => showSongFull(!document.body.classList.contains("song-full")));
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && document.body.classList.contains("song-full")) showSongFull(false);
  });
  // Deleting the shown song leaves the full-width song view.
  listen("deleted", () => {
    if (document.body.classList.contains("song-full") && !state.active) showSongFull(false);
  });
  setupRequests();
  setupReadiness();
  setupGenerationControls();
  setupTasks();
  setupSwitcher();
  setupLora();
  setupRuntime();
  setupModelPicker();
  setupEngines();
  setupLaunch();
  setupUpdates();
  setupDesktopSettings();
  setupStopService();
  setupPrompts({ confirm: askConfirm, notice: error, fetchReply });
  setupProfile(api, updateModels);

  fillLanguageMenu();
  setStatus("idle");
  drawTimeline();
  insecureNotice();

  const info = await connectToModel();
  state.player.setVolume(state.player.volume, Number.isFinite(info?.playback_gain) ? info.playback_gain : 1);
  if (state.mode !== "live") return;
  try {
    setMetadata({});
    await startLibrary();
    if (["warming", "profiling"].includes(readinessOf(info))) waitForModel();
    const asked = new URLSearchParams(location.search).get("session");
    if (asked && SONG_ID.test(asked)) await openSong(asked);
    // Wired once the service has answered: what acts on the library and the models.
    setupAddon();
    setupReference();
  } catch (failure) {
    setText($("model-readiness"), t("model.none.note"));
    error(failure.message);
  }
  startSettings();
}

// Opened from disk, the markup's own script shows the source-page notice.
if (location.protocol !== "file:") await start();
