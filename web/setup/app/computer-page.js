// The computer page: the main graphics card, its memory meter and the
// facts of this computer.

import { computerView } from "./computer.js";
import { byId, fillFacts, fillNotes } from "./dom.js";
import { state } from "./state.js";
import { t } from "./texts.js";

export function showHardware() {
  const snapshot = state.onboarding;
  if (!snapshot) return;
  const view = computerView(snapshot.hardware, snapshot.recommended, state.mlx, t);
  byId("gpu-name").textContent = view.headline;
  byId("tier").hidden = !view.tag;
  byId("tier").textContent = view.tag || "";
  byId("vram").hidden = !view.meter;
  if (view.meter) {
    byId("vram-used").style.width = `${(view.meter.share * 100).toFixed(1)}%`;
    byId("vram-used-text").textContent = view.meter.used;
    byId("vram-free-text").textContent = view.meter.free;
  }
  fillFacts(byId("facts"), view.facts);
  fillNotes(byId("computer-notes"), view.notes);
}
