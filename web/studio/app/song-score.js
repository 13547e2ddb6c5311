// A library song's score from the service: its own, or one the
// score-transcription add-on writes from its audio. A missing add-on opens
// its install dialog, which runs the request again once it is installed.
import { t } from "../i18n.js";
import { error } from "./dom.js";
import { fetchReply } from "./service.js";
import { state } from "./state.js";
import { askInstall } from "./addon.js";
import { setMetadata } from "./follow.js";
import { uploadFacts } from "./upload-facts.js";

// {abc, source, seconds, transcribe_seconds}, or null when the add-on must be
// installed first (then `retry` runs after the install). The reply is read
// whatever its status because its 409 is an answer here, not a failure.
export async function songScore(id, retry) {
  const reply = await fetchReply(`/api/sessions/${id}/score`, { method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" }, { watchVersion: true });
  const body = await reply.json().catch(() => null);
  if (reply.status === 409 && body?.install === true) {
    error("");
    askInstall(retry);
    return null;
  }
  if (!reply.ok) throw new Error(typeof body?.error === "string" ? body.error : t("error.request", { status: reply.status }));
  const version = state.versions.get(id);
  if (version) showUploadMetadata(version, body.abc, body.seconds);
  return body;
}

// The plan facts of an uploaded song that is the open one, from its score.
export function showUploadMetadata(version, abc, seconds) {
  if (version !== state.active || !version?.options || !("upload" in version.options)) return;
  if (Number(seconds) > 0) version.seconds = Number(seconds);
  setMetadata(uploadFacts(version.options, version.plan, abc, seconds));
}
