// The staff view of the score panel: the notation library draws the score's
// text, a click on a note seeks the score there, and a cursor line follows
// the playhead. Its times come from the score model, not from the library's
// own tempo, so that the cursor and the roll agree.
import { $ } from "./dom.js";

const SVG = "http://www.w3.org/2000/svg";
let events = []; // {time, event}: timing events in the order they sound
let cursor = null;
let current = null;

// When a note of the model starts, in seconds, by its source offset.
function noteTimes(model) {
  const times = new Map();
  for (const track of model.tracks) for (const note of track.notes) if (!times.has(note.char)) times.set(note.char, note.at * model.scale);
  return times;
}

export function clearSheet() {
  events = [];
  cursor = null;
  current = null;
  $("sheet-view").replaceChildren();
}

// Draws `model` into the staff view while it shows; `seek(seconds)` moves
// the score when a note is clicked.
export function drawSheet(model, seek) {
  const view = $("sheet-view");
  if (view.hidden || !model || !globalThis.ABCJS) return;
  const scroll = view.scrollTop;
  const times = noteTimes(model);
  const [tune] = globalThis.ABCJS.renderAbc(view, model.source, {
    responsive: "resize",
    staffwidth: 640,
    add_classes: true,
    selectTypes: ["note"],
    clickListener: (element) => {
      const at = times.get(element?.startChar);
      if (at != null) seek(at);
    },
  });
  view.scrollTop = scroll;
  cursor = null;
  current = null;
  events = [];
  if (!tune) return;
  for (const event of tune.setTiming() ?? []) {
    if (!Number.isFinite(event.left) || !Array.isArray(event.startCharArray)) continue;
    const time = event.startCharArray.map((char) => times.get(char)).find((at) => at != null);
    if (time != null) events.push({ time, event });
  }
  events.sort((a, b) => a.time - b.time);
}

// The cursor at the last timing event at or before `seconds` (the first one
// before any). Moving to another staff line while the score plays scrolls
// that line into view when it lies outside it.
export function moveSheetCursor(seconds, playing) {
  const view = $("sheet-view");
  if (view.hidden || !events.length) return;
  let found = events[0];
  for (const entry of events) if (entry.time <= seconds + 1e-7) found = entry;
  const { event } = found;
  const svg = event.elements?.[0]?.[0]?.closest?.("svg") ?? view.querySelector("svg");
  if (!svg) return;
  if (!cursor || cursor.ownerSVGElement !== svg) {
    cursor?.remove();
    cursor = document.createElementNS(SVG, "line");
    cursor.setAttribute("class", "sheet-cursor");
    cursor.setAttribute("aria-hidden", "true");
    svg.append(cursor);
  }
  for (const [name, value] of [["x1", event.left], ["x2", event.left], ["y1", event.top], ["y2", event.top + event.height]]) cursor.setAttribute(name, String(value));
  const line = event.line;
  const moved = current !== null && line !== current;
  current = line;
  if (!moved || !playing) return;
  const box = cursor.getBoundingClientRect();
  const shown = view.getBoundingClientRect();
  if (box.top < shown.top || box.bottom > shown.bottom) view.scrollTop += box.top - shown.top - 24;
}
