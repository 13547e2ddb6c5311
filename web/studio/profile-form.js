// The benchmark dialog's form: the device, samples, widths, output modes and
// levels of parallel decoding to measure, filled from the options document,
// with the count of songs and the recipe it makes. Choosing never asks the
// service anything; the controller reads `selection()` when the run starts.
import { t } from "./i18n.js";
import { $, element } from "./app/dom.js";
import * as view from "./profile-data.js";
import { listen, profile } from "./profile-state.js";

const checkedValues = (group) => [...$(`profile-${group}`).querySelectorAll("input:checked")].map((box) => JSON.parse(box.value));

function box(group, value, label, checked) {
  const wrap = element("label", "check");
  const input = element("input");
  input.type = "checkbox";
  input.value = JSON.stringify(value);
  input.checked = checked;
  input.addEventListener("change", recount);
  wrap.append(input, " ", label);
  wrap.title = label;
  $(`profile-${group}`).append(wrap);
}

function clearBoxes(group) {
  for (const node of [...$(`profile-${group}`).querySelectorAll("label")]) node.remove();
}

const device = () => profile.options?.devices?.[Number($("profile-adapter").value)] ?? null;

// Each device offers its own widths and levels, the first of each checked.
function chooseDevice() {
  const chosen = device();
  clearBoxes("bits");
  clearBoxes("concurrency");
  (chosen?.bits ?? []).forEach((width, i) => box("bits", width, view.widthLabel(width, chosen), i === 0));
  for (const level of chosen?.concurrency ?? []) box("concurrency", level, `AR ×${level}`, level === 1);
  recount();
}

// The song count, the start button and the recipe follow every check.
export function recount() {
  const chosen = device();
  const checked = {
    samples: checkedValues("samples"),
    bits: checkedValues("bits"),
    modes: checkedValues("modes"),
    concurrency: checkedValues("concurrency"),
  };
  const counted = view.recount(chosen, checked);
  $("profile-count").value = String(counted.songs);
  $("profile-start").disabled = !counted.ready;
  $("profile-machine").textContent = chosen ? String(chosen.name ?? "") : t("profile.noRecipe");
  $("profile-capacity").textContent = chosen ? view.capacity(chosen.total_mib, chosen.unified_memory === true) : "";
  $("profile-recipe").textContent = counted.recipe;
}

function fill() {
  const options = profile.options;
  $("profile-adapter").replaceChildren(...(options.devices ?? []).map((each, i) => {
    const option = element("option", null, `${each.name ?? ""} · ${view.backendLabel(each.backend)}`);
    option.value = String(i);
    return option;
  }));
  const samples = options.samples ?? [];
  $("profile-count").max = String(samples.length);
  $("profile-samples").replaceChildren();
  const defaults = new Set(options.defaults ?? []);
  for (const sample of samples) {
    const spoken = sample.language ? String(sample.language).toUpperCase() : t("profile.instrumental");
    box("samples", sample.id, `${sample.id} · ${spoken} · ${sample.caption ?? ""}`, defaults.has(sample.id));
  }
  clearBoxes("modes");
  box("modes", "stream", t("profile.stream"), true);
  box("modes", "whole", t("profile.whole"), false);
  chooseDevice();
}

// A typed count checks that many samples from the top.
function countChanged() {
  const boxes = [...$("profile-samples").querySelectorAll("input")];
  const next = view.countedChecks(boxes.map((each) => each.checked), Number($("profile-count").value));
  boxes.forEach((each, i) => (each.checked = next[i]));
  recount();
}

// What the service is asked to measure, as the form stands.
export function selection() {
  return {
    device: device()?.id ?? null,
    samples: checkedValues("samples"),
    bits: checkedValues("bits"),
    modes: checkedValues("modes"),
    concurrency: checkedValues("concurrency"),
  };
}

export function setupForm() {
  listen("options", fill);
  $("profile-adapter").addEventListener("change", chooseDevice);
  $("profile-count").addEventListener("change", countChanged);
}
