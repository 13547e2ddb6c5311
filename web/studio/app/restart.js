// Waiting out a restart of the service that a settings write asked for, and
// reloading the page once the new service answers. The Create form's text
// is kept as the draft of its task, so it comes back once that task's model
// is ready; nothing else survives the reload.
import { session, sleep } from "./dom.js";
import { keepFormDraft } from "./drafts.js";
import { readinessOf } from "./models.js";
import { fetchReply } from "./service.js";
import { state } from "./state.js";

// Marks, in this tab, the load that follows an adapter change it asked for:
// the service names a failed adapter for the rest of its run, and only that
// load is the answer to the change.
const ADAPTER_CHANGE = "tunewick-lora-change";

// Whether this load follows an adapter change of this tab; the mark is taken once.
export function takeAdapterChange() {
  const marked = session.get(ADAPTER_CHANGE) !== null;
  session.remove(ADAPTER_CHANGE);
  return marked;
}

const ROUND_MS = 1500;
const WATCH_MS = 250;
const WATCH_LIMIT_MS = 12000;

// Read without the page-version watch, which must not take the restarted
// service's page version for an update of this page.
async function read(path) {
  try {
    const reply = await fetchReply(path, { cache: "no-store" }, { watchService: false });
    return reply.ok ? await reply.json() : null;
  } catch {
    return null;
  }
}

// The pass that took the write goes on answering while it shuts down (as
// warming, from the moment the restart is asked), which takes a while on a
// busy computer, and until the next pass listens nothing answers at all: a
// page reloaded then would read the old pass's documents (the launch
// settings it started with) or find no service. Each pass names itself with
// `pass_id`, so the page waits until the service was gone once or another
// pass answers. A service that names no pass is waited for no longer than
// the limit, for a restart too quick to see.
async function newPassSeen(before) {
  for (let waited = 0; before || waited < WATCH_LIMIT_MS; waited += WATCH_MS) {
    await sleep(WATCH_MS);
    const info = await read("/api/info");
    if (!info) return;
    if (typeof info.pass_id === "string" && info.pass_id !== before) return;
  }
}

// A failed adapter makes the service restart a second time to restore the
// previous one, so with `waitForLoRA` the first failed readiness is waited past.
export async function reloadAfterRestart({ waitForLoRA = false } = {}) {
  let failedOnce = false;
  await newPassSeen((await read("/api/info"))?.pass_id);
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
  if (waitForLoRA) session.set(ADAPTER_CHANGE, "1");
  location.reload();
}
