// The source tag of a song: which model made it (with its adapter), or that
// it was uploaded. Read from the song's own saved options, never from the
// model running now; older songs of the product's model have no `model`.
import { t } from "../i18n.js";
import { generationModel } from "./models.js";

// {text, title, model, lora} of the tag; `compact` for library rows.
export function songSource(options, compact) {
  const source = options && typeof options === "object" ? options : {};
  if ("upload" in source) return { text: t("library.uploaded"), title: t("library.uploaded"), model: "upload", lora: false };
  const model = typeof source.model === "string" ? source.model : "brevix";
  const named = generationModel({ ...source, model, readiness: "ready" });
  const label = named?.label ?? model;
  const parts = [label];
  if (model === "orvane-1.5") {
    parts.push(source.orv_lm ? `${source.orv_lm} LM` : "LM");
    parts.push(source.orv_vae === "velkvae" ? "VelkVAE" : `${t("settings.official")} VAE`);
  }
  const lora = typeof source.lora?.name === "string" ? source.lora : null;
  const adapter = lora ? `${lora.name} × ${lora.scale ?? 1}` : "";
  if (lora) parts.push(`LoRA · ${adapter}`);
  const shown = compact ? (named?.brief ?? label) : label;
  return { text: lora && !compact ? `${shown} · ${adapter}` : shown, title: parts.join(" · "), model, lora: Boolean(lora) };
}

// The tag as an element, laid out left to right whatever the page's direction.
export function sourceTag(options, compact) {
  const source = songSource(options, compact);
  const tag = document.createElement("span");
  tag.className = source.lora ? "tag source lora" : "tag source";
  tag.dir = "ltr";
  tag.dataset.model = source.model;
  tag.textContent = source.text;
  tag.title = source.title;
  return tag;
}
