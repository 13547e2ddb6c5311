// The task tabs of the Create panel (songs, speech, sounds). The running
// model's task shows the form; another tab opens a preview of that task: a
// draft kept per task while the running model stays loaded, and the
// switcher's models for that task (it follows "task"). Nothing can be
// submitted from a preview.
import { t } from "../i18n.js";
import { $, setFlag, setText } from "./dom.js";
import { readDraft, storeDraft } from "./drafts.js";
import { audioKind, runningModel } from "./models.js";
import { announce, listen, state } from "./state.js";

const TASKS = ["music", "tts", "sfx"];
const LABELS = { tts: "task.text", sfx: "task.effect", music: "compose.caption" };

// Drafts typed in a preview, per task: {caption, lyrics}.
const taskDrafts = new Map();

const running = () => audioKind(state.lastInfo);

function pressTab(kind) {
  for (const tab of $("create-tasks").querySelectorAll("button[data-task]")) {
    tab.setAttribute("aria-selected", String(tab.dataset.task === kind));
  }
}

function fillPreview(kind) {
  const label = $("draft-label");
  label.dataset.i18n = LABELS[kind];
  setText(label, t(LABELS[kind]));
  const caption = $("draft-caption");
  caption.dataset.i18nAttr = `placeholder:create.${kind}_hint`;
  caption.placeholder = t(`create.${kind}_hint`);
  setFlag($("draft-words"), "hidden", kind !== "music");
  const draft = taskDrafts.get(kind) ?? readDraft(kind) ?? {};
  caption.value = draft.caption ?? "";
  $("draft-lyrics").value = draft.lyrics ?? "";
}

function showPreview(kind) {
  const previewing = kind !== null;
  setFlag($("form"), "hidden", previewing);
  setFlag(document.querySelector("#compose-tools .tools"), "hidden", previewing);
  setFlag($("task-preview"), "hidden", !previewing);
  showEdition();
}

// The running task's tab ends a preview; another tab opens one.
export function showTask(kind) {
  if (!TASKS.includes(kind)) return;
  const next = kind === running() ? null : kind;
  pressTab(kind);
  if (next !== null && next !== state.previewTask) fillPreview(next);
  const changed = next !== state.previewTask;
  state.previewTask = next;
  showPreview(next);
  // Every choice of a preview tab scans again; the running tab ends the scan.
  if (changed || next !== null) announce("task");
}

function keepTyping() {
  const kind = state.previewTask;
  if (!kind) return;
  const draft = { caption: $("draft-caption").value, lyrics: kind === "music" ? $("draft-lyrics").value : "" };
  taskDrafts.set(kind, draft);
  storeDraft(kind, draft.caption, draft.lyrics, "-1");
}

function showEdition() {
  setFlag($("brevix-edition"), "hidden", runningModel(state.lastInfo) !== "brevix" || state.previewTask !== null);
}

// A new document may run another task: a preview of the running task ends.
function followInfo() {
  const info = state.lastInfo;
  setText($("engine-source"), runningModel(info) === "audiocpp" ? "audio.cpp" : "Tunewick");
  $("form").dataset.task = running();
  if (state.previewTask === null || state.previewTask === running()) {
    if (state.previewTask !== null) {
      state.previewTask = null;
      showPreview(null);
      announce("task");
    }
    pressTab(running());
  }
  showEdition();
}

export function setupTasks() {
  for (const tab of $("create-tasks").querySelectorAll("button[data-task]")) {
    tab.hidden = false;
    tab.addEventListener("click", () => showTask(tab.dataset.task));
  }
  $("draft-caption").addEventListener("input", keepTyping);
  $("draft-lyrics").addEventListener("input", keepTyping);
  listen("info", followInfo);
}
