// The LoRA button and dialog: the adapter the running model has loaded, and
// loading or removing one. An adapter change is a settings write; the
// service restarts with it (or, when it fails to load, restarts once more
// with the previous settings) and the page reloads once it answers.
import { serverText, t } from "../i18n.js";
import { $, note, setFlag, setText } from "./dom.js";
import { generationModel, loraSearchAddress, readinessOf, runningModel } from "./models.js";
import { reloadAfterRestart } from "./restart.js";
import { api } from "./service.js";
import { listen, state } from "./state.js";

const BUTTONS = ["lora-load", "lora-remove", "lora-cancel"];
const FIELDS = ["lora-path", "lora-scale"];

function showButton(info) {
  const button = $("lora-open");
  const label = generationModel(info)?.label;
  setFlag(button, "hidden", runningModel(info) === "audiocpp" || (!label && readinessOf(info) !== "failed"));
  const lora = info?.lora && typeof info.lora === "object" ? info.lora : null;
  const text = lora ? `LoRA · ${lora.name}` : "LoRA ＋";
  const tip = lora ? `LoRA · ${lora.name} × ${lora.scale}` : "LoRA";
  setText(button, text);
  if (button.title !== tip) button.title = tip;
  button.classList.toggle("active", Boolean(lora));
}

const enable = (ids, on) => ids.forEach((id) => ($(id).disabled = !on));
const notice = (text, refused = false) => note($("lora-notice"), text, refused);

let launch = null;

async function open() {
  const info = state.lastInfo;
  const label = generationModel(info)?.label ?? "Brevix";
  setText($("lora-title"), `${label} · LoRA`);
  $("lora-community").href = loraSearchAddress(info);
  $("lora-path").value = "";
  $("lora-scale").value = String(info?.lora?.scale ?? 1);
  setFlag($("lora-remove"), "hidden", true);
  enable(FIELDS, false);
  enable(["lora-load"], false);
  enable(["lora-cancel"], true);
  notice("");
  launch = null;
  $("lora-dialog").showModal();
  try {
    const found = await (await api("/api/launch")).json();
    if (found?.model_source === "cli") {
      notice(t("settings.launch.restart"));
      return;
    }
    launch = found;
    const saved = found?.saved ?? {};
    $("lora-path").value = typeof saved.lora === "string" ? saved.lora : "";
    $("lora-scale").value = String(saved.lora_scale ?? 1);
    setFlag($("lora-remove"), "hidden", typeof saved.lora !== "string" || !saved.lora);
    enable([...FIELDS, "lora-load"], true);
    if (info?.lora_error) notice(serverText(info.lora_error), true);
    else notice(t("lora.restart"));
  } catch (failure) {
    if (failure.status === 404) notice(t("settings.upstream"));
    else notice(serverText(failure.message), true);
  }
}

// The live folders and the saved launch choices with the adapter set, or
// removed (`path` null).
async function write(path, scale) {
  enable(BUTTONS, false);
  try {
    const folders = await (await api("/api/settings")).json();
    const next = { mode: "auto", ...(launch?.saved ?? {}) };
    if (path === null) {
      next.lora = null;
      delete next.lora_scale;
    } else {
      next.lora = path;
      next.lora_scale = scale;
    }
    await api("/api/settings", { models: folders.models, audio: folders.audio, launch: next });
    notice(t("settings.restarting"));
    await reloadAfterRestart({ waitForLoRA: true });
  } catch (failure) {
    notice(serverText(failure.message), true);
    enable(BUTTONS, true);
  }
}

export function setupLora() {
  $("lora-open").addEventListener("click", open);
  $("lora-cancel").addEventListener("click", () => $("lora-dialog").close());
  $("lora-dialog").addEventListener("cancel", (event) => {
    if ($("lora-cancel").disabled) event.preventDefault();
  });
  $("lora-form").addEventListener("submit", (event) => {
    event.preventDefault();
    const form = $("lora-form");
    $("lora-path").value = $("lora-path").value.trim();
    if (!form.reportValidity()) return;
    write($("lora-path").value, Number($("lora-scale").value));
  });
  $("lora-remove").addEventListener("click", () => write(null));
  listen("info", () => showButton(state.lastInfo));
}
