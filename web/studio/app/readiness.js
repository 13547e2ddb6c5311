// The model service's readiness as far as making songs needs it: waiting for
// the service at start, the model chip, following a warming service until it
// is ready, and the service's settings that fix parts of the form.
import { t } from "../i18n.js";
import { $, setFlag, setText, sleep } from "./dom.js";
import { api } from "./service.js";
import { announce, state } from "./state.js";

const KNOWN = new Set(["cold", "warming", "ready", "failed", "profiling"]);
const NOTES = { warming: "model.warming.note", failed: "model.failed.note" };

// Asks until the service answers; it never gives up.
export async function waitForService() {
  setText($("model-readiness"), t("model.wait.note"));
  for (;;) {
    try {
      return await (await api("/api/info")).json();
    } catch {
      await sleep(1000);
    }
  }
}

export function readinessOf(info) {
  return info?.readiness ?? "ready";
}

export function applyInfo(info) {
  state.lastInfo = info;
  const readiness = state.mode === "live" ? readinessOf(info) : "offline";
  state.modelReady = readiness === "ready";
  const chip = $("model-chip");
  chip.dataset.state = readiness;
  setText($("model-state"), t(KNOWN.has(readiness) || readiness === "offline" ? `model.${readiness}` : "model.connecting"));
  const backends = [info?.lm_backend, info?.audio_backend].filter(Boolean).join(" · ");
  setText($("backend"), [backends, info?.brevix_precision].filter(Boolean).join(" · "));
  setText($("model-readiness"), readiness === "offline" ? t("model.offline.note") : NOTES[readiness] ? t(NOTES[readiness]) : "");
  // The PyTorch audio back end has no guidance scale.
  const guidance = info?.audio_backend === "pytorch";
  setFlag($("cfg-field"), "hidden", guidance);
  setFlag($("form").elements.namedItem("cfg_scale"), "disabled", guidance);
  if (info?.brevix_precision) {
    const bits = { BF16: "16", "8-bit": "8", "4-bit": "4" }[info.brevix_precision];
    if (bits) $("weight-bits").value = bits;
  }
  announce("info");
  announce("status");
}

// A warming or benchmarking service is asked again each second until it is
// ready, cold or failed.
export async function followReadiness() {
  while (state.mode === "live" && ["warming", "profiling"].includes(readinessOf(state.lastInfo))) {
    await sleep(1000);
    try {
      applyInfo(await (await api("/api/info")).json());
    } catch {
      setText($("model-readiness"), t("model.retry.note"));
    }
  }
}

export async function updateModels() {
  applyInfo(await (await api("/api/info")).json());
  await followReadiness();
}
