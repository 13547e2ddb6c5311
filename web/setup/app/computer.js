// What the computer page shows, from the detected hardware and the
// recommended plan. A pure function: labels come through `t`.

import { amount } from "./format.js";

const GIB = 2 ** 30;

// Memory at the scale that shows it: a card's few hundred MiB in use read
// as such, not as "0.0 GiB".
const memory = (bytes) => amount(bytes, 1);

// The card's name without the maker's words in front.
function shortName(name) {
  return String(name || "").replace(/^nvidia /i, "").replace(/^geforce /i, "");
}

// {headline, tag, meter, notes, facts}: the tag is text or null; the meter
// {share, used, free} or null; notes [{text, warn}]; facts [[label, value]].
export function computerView(hardware, recommended, mlx, t) {
  const hw = hardware || {};
  const gpus = Array.isArray(hw.gpus) ? hw.gpus : [];
  const main = gpus[0];
  const view = { headline: "", tag: null, meter: null, notes: [], facts: [] };
  if (!main) {
    view.headline = t("hardware.none");
    view.notes.push({ text: t("hardware.none.detail"), warn: false });
  } else {
    view.headline = shortName(main.name);
    if (!mlx && recommended) view.tag = t(hw.simulated ? "tier.simulated" : "tier", { tier: recommended.tier });
    const total = Number(main.total_bytes) || 0;
    if (main.free_bytes !== null && main.free_bytes !== undefined && total > 0) {
      const used = Math.max(0, total - Number(main.free_bytes));
      view.meter = {
        share: Math.min(1, used / total),
        used: t("hardware.used", { used: memory(used) }),
        free: t("hardware.free", { free: memory(Math.max(0, Number(main.free_bytes))) }),
      };
      if (used > 2 * GIB) view.notes.push({ text: t("other.programs", { used: memory(used) }), warn: true });
    }
    view.facts.push([t(hw.unified_memory ? "hardware.unified" : "hardware.vram"), memory(total)]);
    if (main.driver) view.facts.push([t("hardware.driver"), String(main.driver)]);
    for (const other of gpus.slice(1)) {
      view.facts.push([t("hardware.other"), `${shortName(other.name)} · ${memory(Number(other.total_bytes) || 0)}`]);
    }
  }
  if (hw.ram_bytes) view.facts.push([t("hardware.memory"), memory(hw.ram_bytes)]);
  view.facts.push([t("hardware.system"), [hw.os, hw.arch].filter(Boolean).join(" ")]);
  if (recommended && !recommended.supported) view.notes.push({ text: t("plan.unsupported"), warn: true });
  return view;
}
