// Waiting out a restart of the service that a settings write asked for, and
// reloading the page once the new service answers. The Create form's text
// is kept as the draft of its task, so it comes back once that task's model
// is ready; nothing else survives the reload.
import { sleep } from "./dom.js";
import { keepFormDraft } from "./drafts.js";
import { readinessOf } from "./models.js";
import { state } from "./state.js";

const ROUND_MS = 1500;

// The service's own fetch, not the page's client: the version watch must not
// take the restarted service's page version for an update of this page.
async function read(path) {
  try {
    const reply = await fetch(path, { cache: "no-store" });
    return reply.ok ? await reply.json() : null;
  } catch {
    return null;
  }
}

// A failed adapter makes the service restart a second time to restore the
// previous one, so with `waitForLoRA` the first failed readiness is waited past.
export async function reloadAfterRestart({ waitForLoRA = false } = {}) {
  let failedOnce = false;
  for (;;) {
    await sleep(ROUND_MS);
    const settings = await read("/api/settings");
    if (!settings || settings.models == null) continue;
    if (waitForLoRA) {
      const info = await read("/api/info");
      if (!info || readinessOf(info) === "warming") continue;
      if (readinessOf(info) === "failed" && !failedOnce) {
        failedOnce = true;
        continue;
      }
    }
    break;
  }
  keepFormDraft(state.draftTask ?? "music");
  location.reload();
}
