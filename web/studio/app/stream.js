// Reading a song's PCM into the player as its audio events announce it, and
// starting the output once enough is held for a request made to play at once.
import { RATE, pcmPieces, plannedPieces, startsPlayback } from "../player.js";
import { error } from "./dom.js";
import { api } from "./service.js";
import { state } from "./state.js";

// Reads wait for a deletion of the song in progress and are dropped once
// another song is shown.
async function readPcm(version, token, start, end, mix) {
  if (version.deleting) await version.deleting.catch(() => {});
  if (token !== state.epoch) return null;
  const read = api(`/api/sessions/${version.id}/pcm?start=${start}&end=${end}&mix=${mix}`).then((reply) => reply.arrayBuffer());
  const reads = (version.pcmReads ??= new Set());
  reads.add(read);
  try {
    const bytes = await read;
    return token === state.epoch ? new Float32Array(bytes) : null;
  } finally {
    reads.delete(read);
  }
}

// Reading ahead: when a reply of the event log arrives, the pieces of all its
// audio events are requested at once, at most four open at a time, so that
// their transfers overlap instead of waiting on each other. The events are
// still consumed one by one, each taking its pieces in order; a piece that
// was not read ahead (the plan no longer matches what is held) is read then.
const READ_AHEAD = 4;
let ahead = null;

export function readAhead(events, version, token) {
  const waiting = plannedPieces(events, Math.round(state.player.frontier * RATE));
  ahead = { version, token, waiting, reads: new Map(), open: 0 };
  fillReadAhead(ahead);
}

function fillReadAhead(plan) {
  while (plan === ahead && plan.open < READ_AHEAD && plan.waiting.length) {
    const [start, end] = plan.waiting.shift();
    plan.open += 1;
    const read = readPcm(plan.version, plan.token, start, end, plan.version.mix);
    plan.reads.set(`${start}-${end}`, read);
    // A read that fails fails its event when that is consumed.
    read.catch(() => {}).finally(() => {
      plan.open -= 1;
      fillReadAhead(plan);
    });
  }
}

function takePiece(version, token, start, end) {
  const plan = ahead;
  const key = `${start}-${end}`;
  if (plan?.version === version && plan.token === token) {
    const read = plan.reads.get(key);
    if (read) {
      plan.reads.delete(key);
      return read;
    }
    plan.waiting = plan.waiting.filter(([from, to]) => from !== start || to !== end);
  }
  return readPcm(version, token, start, end, version.mix);
}

export async function readAudio(event, version, token) {
  const model = version.options?.model ?? state.lastInfo?.model;
  for (const [start, end] of pcmPieces(event.start, event.end, Math.round(state.player.frontier * RATE))) {
    const samples = await takePiece(version, token, start, end);
    if (!samples || token !== state.epoch) return;
    state.player.append(start, end, samples);
    if (state.autoplay && startsPlayback(event, state.windowDecoded, end === event.end, model)) startAutoplay(token);
  }
}

export function startAutoplay(token) {
  state.autoplay = false;
  state.player.setPlaying(true).catch((failure) => {
    if (token === state.epoch) error(failure.message);
  });
}
