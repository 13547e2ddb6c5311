// The page's own question dialog, for a name to type or a yes or no. The
// browser's prompt and confirmation boxes are not used: a desktop web view
// may answer them without showing anything, which would rename, create or
// delete on its own.
import { t } from "../i18n.js";
import { $, setText } from "./dom.js";

let answering = null; // the resolve of the question on screen

function ask({ message, value, confirm }) {
  const dialog = $("ask-dialog");
  answering?.(null);
  setText($("ask-message"), message);
  const input = $("ask-input");
  input.hidden = value === undefined;
  input.value = value ?? "";
  setText($("ask-confirm"), confirm);
  return new Promise((resolve) => {
    answering = resolve;
    if (!dialog.open) dialog.showModal();
    if (!input.hidden) input.select();
  });
}

// The name typed, trimmed, or null when the dialog was cancelled or left empty.
export async function askName(label, value = "") {
  const answer = await ask({ message: label, value, confirm: t("library.save") });
  const name = typeof answer === "string" ? answer.trim() : "";
  return name || null;
}

export async function askConfirm(message, confirm = t("song.delete")) {
  return (await ask({ message, confirm })) !== null;
}

export function setupAsk() {
  const dialog = $("ask-dialog");
  const finish = (answer) => {
    const resolve = answering;
    answering = null;
    if (dialog.open) dialog.close();
    resolve?.(answer);
  };
  $("ask-form").addEventListener("submit", (event) => {
    event.preventDefault();
    if (dialog.open) finish($("ask-input").value);
  });
  $("ask-cancel").addEventListener("click", () => finish(null));
  dialog.addEventListener("close", () => finish(null));
}
