// The song's musical score: reading ABC text into a score model, the piano
// roll that draws, edits and plays it, and the prefix a retake from a bar
// continues. The notation library (global ABCJS) parses the text; this
// module runs on the page and, for streamed scores, in the score worker, so
// it imports nothing.
//
// Times in a model are in whole notes unless a name says seconds; `scale`
// turns one into the other.

const NO_NOTATION = "The staff notation component is not installed";
const EDIT_IN_SOURCE = "Change this chord, tuplet or ornament in the ABC source";
const NOT_GENERATED = "Redoing from a bar needs the score as it was generated";
const NO_PREFIX = "There is no complete bar to continue from at this position";
const TOLERANCE = 1e-7;

// ---- reading a score

// The names of the distinct voices the text declares, in `V:` lines and
// inline `[V:…]` fields; a name ends at white space or "]".
function declaredVoices(source) {
  const names = new Set();
  for (const match of source.matchAll(/(?:^|\[)V:[ \t]*([^\s\]]+)/gm)) names.add(match[1]);
  return names.size;
}

// The note length of the `L:` field as a fraction of a whole note.
function unitLength(source) {
  const match = /^L:\s*(\d+)\s*\/\s*(\d+)/m.exec(source);
  const value = match ? Number(match[1]) / Number(match[2]) : 0;
  return value > 0 && Number.isFinite(value) ? value : 1 / 8;
}

// The tune's tempo in quarter notes a minute: `Q:` counts beats of the note
// length it names (a quarter when it names none); 120 without a tempo.
function quarterTempo(tempo) {
  const beats = Array.isArray(tempo?.duration) ? tempo.duration.reduce((sum, part) => sum + part, 0) : 0.25;
  const quarters = Number(tempo?.bpm) * (beats > 0 ? beats : 0.25) * 4;
  return quarters > 0 && Number.isFinite(quarters) ? quarters : 120;
}

// One MIDI pitch per written letter, grace notes first. Only when the played
// pitches can be put on the letters that start a sound are they; an
// ambiguous tie leaves the main letters out rather than on the wrong note.
function writtenPitches(element) {
  const grace = (element.midiGraceNotePitches ?? []).map((note) => note.pitch);
  const letters = element.pitches ?? [];
  const played = (element.midiPitches ?? []).map((note) => note.pitch);
  if (played.length === letters.length) return [...grace, ...played];
  const sounding = letters.filter((letter) => !letter.endTie);
  if (sounding.length !== played.length) return grace;
  let next = 0;
  return [...grace, ...letters.map((letter) => (letter.endTie ? undefined : played[next++]))];
}

// The voices of the tune, keyed by staff and voice index, in the order staff
// by staff and voice by voice.
function readVoices(tune) {
  const voices = new Map();
  for (const line of tune.lines ?? []) {
    (line.staff ?? []).forEach((staff, s) => {
      (staff.voices ?? []).forEach((elements, v) => {
        const key = s * 1000 + v;
        if (!voices.has(key)) voices.set(key, { time: 0, bars: [], notes: [], barAt: 0, tuplet: 1 });
        const voice = voices.get(key);
        for (const element of elements) {
          if (element.el_type === "note") {
            if (element.startTriplet) voice.tuplet = element.tripletMultiplier ?? 1;
            voice.notes.push({ at: voice.time, char: element.startChar, end: element.endChar, pitches: writtenPitches(element) });
            voice.time += (element.duration ?? 0) * voice.tuplet;
            if (element.endTriplet) voice.tuplet = 1;
          } else if (element.el_type === "bar" && voice.time > voice.barAt + TOLERANCE && element.endChar > 0) {
            voice.bars.push({ time: voice.time, char: element.endChar });
            voice.barAt = voice.time;
          }
        }
      });
    });
  }
  return [...voices.entries()].sort(([a], [b]) => a - b).map(([, voice]) => voice);
}

// ABC text → score model, or null when the text holds no tune. `closed` says
// the text is complete; an open one is read as far as its complete bars go.
export function inspectABC(source, closed) {
  const ABCJS = globalThis.ABCJS;
  if (!ABCJS) throw new Error(NO_NOTATION);
  const text = String(source ?? "");
  if (!/^K:/m.test(text)) return null;
  const tune = ABCJS.parseOnly(text)[0];
  if (!tune) return null;
  const audio = tune.setUpAudio({});
  const scale = 240 / quarterTempo(tune.metaText?.tempo);
  const tracks = readVoices(tune)
    .filter((voice) => voice.notes.length)
    .map(({ time, bars, notes }) => ({ time, bars, notes }));
  const bars = tracks.length && tracks.length >= declaredVoices(text) ? Math.min(...tracks.map((track) => track.bars.length)) : 0;
  const covered = closed ? audio.totalDuration ?? 0 : bars ? Math.min(...tracks.map((track) => track.bars[bars - 1].time)) : 0;
  const notes = [];
  (audio.tracks ?? []).forEach((events, track) => {
    for (const event of events) {
      if (event.cmd !== "note") continue;
      if (!closed && event.start + event.duration > covered + TOLERANCE) continue;
      const { pitch, start, duration, startChar, endChar } = event;
      notes.push({ pitch, start, duration, startChar, endChar, track, time: start * scale, length: duration * scale });
    }
  });
  const latest = notes.reduce((end, note) => Math.max(end, note.time + note.length), 0);
  return { source: text, tracks, bars, notes, limit: Math.max(0, latest, covered * scale), scale, unit: unitLength(text) };
}

// ---- the prefix a retake from a bar continues

// The text up to the last complete bar that ends at or before `position`
// (seconds) in every voice, cut where the prefix ends on a bar line in all of
// them; else up to the end of the `K:` line.
export function prefixAt(model, position) {
  const { tracks, bars, scale, source } = model;
  let cut = -1;
  for (let i = 0; i < bars && tracks.every((track) => track.bars[i].time * scale <= position + TOLERANCE); i++) {
    const after = Math.max(...tracks.map((track) => track.bars[i].char));
    const clean = tracks.every((track) => track.notes.every((note) => note.at < track.bars[i].time - TOLERANCE || note.char >= after));
    if (clean) cut = after;
  }
  if (cut < 0) {
    const key = /^K:.*(?:\r?\n|$)/m.exec(source);
    if (!key) throw new Error(NO_PREFIX);
    cut = key.index + key[0].length;
  }
  return source.slice(0, cut);
}

// ---- writing notes

const CLASSES = ["=C", "^C", "=D", "^D", "=E", "=F", "^F", "=G", "^G", "=A", "^A", "=B"];
const NATURAL = { C: 0, D: 2, E: 4, F: 5, G: 7, A: 9, B: 11 };
const FIXES = ["__", "_", "=", "^", "^^"];

// A MIDI pitch as ABC with its own accidental: middle C (60) is "=C", the C
// above it "=c", each octave lower a ",", each higher a "'".
export function writtenPitch(pitch) {
  const name = CLASSES[((pitch % 12) + 12) % 12];
  const octave = Math.floor(pitch / 12) - 5;
  if (octave <= 0) return name + ",".repeat(-octave);
  return name[0] + name[1].toLowerCase() + "'".repeat(octave - 1);
}

// A length in units of `L:` as ABC: nothing for 1, a whole number, or "n/d"
// (n left out when it is 1), from a multiple of 1/64 in lowest terms.
export function lengthText(units) {
  let n = Math.max(1, Math.round(units * 64));
  let d = 64;
  while (n % 2 === 0 && d > 1) {
    n /= 2;
    d /= 2;
  }
  if (d === 1) return n === 1 ? "" : String(n);
  return `${n === 1 ? "" : n}/${d}`;
}

// A plain note's parts, or null for anything else (a chord, a tuplet, an
// ornament, a tie).
export function plainNote(text) {
  const match = /^([_^=]*)([A-Ga-g])([,']*)(\d*(?:\/+\d*)?)(\s*)$/.exec(text);
  if (!match) return null;
  const [, accidental, letter, octave, length, space] = match;
  return { accidental, letter, octave, length, space };
}

// The written length of a note's length text, in units of `L:`.
function lengthValue(text) {
  const match = /^(\d*)(\/*)(\d*)$/.exec(text);
  const numerator = match[1] ? Number(match[1]) : 1;
  if (!match[2]) return numerator;
  return numerator / (match[3] ? Number(match[3]) : 2 ** match[2].length);
}

// The written notes of every track, in track order, each with its track.
function writtenNotes(model) {
  return model.tracks.flatMap((track, index) => track.notes.map((note) => ({ ...note, track: index })));
}

// The offsets of the note letters in text[from, to), skipping chord names in
// double quotes and decorations between "!" marks.
function letterOffsets(text, from, to) {
  const offsets = [];
  for (let i = from; i < to; i++) {
    const c = text[i];
    if (c === '"' || c === "!") {
      const close = text.indexOf(c, i + 1);
      i = close < 0 || close >= to ? to : close;
    } else if (/[A-Ga-g]/.test(c)) {
      offsets.push(i);
    }
  }
  return offsets;
}

function naturalPitch(text, at) {
  const letter = text[at];
  let pitch = (letter === letter.toUpperCase() ? 60 : 72) + NATURAL[letter.toUpperCase()];
  for (let i = at + 1; i < text.length && /[,']/.test(text[i]); i++) pitch += text[i] === "," ? -12 : 12;
  return pitch;
}

// The first letter that now sounds other than `expected` says and has no
// accidental of its own: where to write which accidental, or null.
function firstFix(text, notes, expected) {
  for (let i = 0; i < notes.length; i++) {
    const now = notes[i].pitches;
    const was = expected[i];
    const letters = letterOffsets(text, notes[i].char, notes[i].end);
    for (let j = 0; j < letters.length; j++) {
      if (was[j] == null || now[j] == null || was[j] === now[j]) continue;
      if (/[_^=]/.test(text[letters[j] - 1] ?? "")) continue;
      const shift = was[j] - naturalPitch(text, letters[j]);
      if (Math.abs(shift) <= 2) return { at: letters[j], accidental: FIXES[shift + 2] };
    }
  }
  return null;
}

// An accidental holds to the end of its bar, so an edit can change how later
// notes sound: each note letter that now sounds differently from `expected`
// (the written pitches as the edit meant them) gets the accidental that
// gives back its old pitch, one at a time, reading the text again after each.
function keepSounding(text, expected) {
  for (let round = 0; round < 256; round++) {
    const model = inspectABC(text, true);
    if (!model) return text;
    const notes = writtenNotes(model);
    if (notes.length !== expected.length) return text;
    const fix = firstFix(text, notes, expected);
    if (!fix) return text;
    text = text.slice(0, fix.at) + fix.accidental + text.slice(fix.at);
  }
  return text;
}

const splice = (text, at, remove, insert) => text.slice(0, at) + insert + text.slice(at + remove);

// The text after one edit of the model's score, or null when the edit
// changes nothing. `edit` is {kind: "pitch", note, pitch}, {kind: "length",
// note, drag}, {kind: "move", note, drag}, {kind: "insert", pitch, time} or
// {kind: "delete", note}, where `note` is a sounding note of the model and
// `drag` and `time` are seconds. Throws for a note that is not plain.
export function editScore(model, edit) {
  const { source, scale, unit } = model;
  const notes = writtenNotes(model);
  const expected = notes.map((note) => note.pitches);
  if (edit.kind === "insert") {
    const target = model.notes
      .filter((note) => note.startChar != null && note.time >= edit.time - TOLERANCE)
      .sort((a, b) => a.track - b.track || a.time - b.time)[0];
    if (!target) return null;
    const index = notes.findIndex((note) => note.char === target.startChar);
    expected.splice(index < 0 ? expected.length : index, 0, [edit.pitch]);
    return keepSounding(splice(source, target.startChar, 0, `${writtenPitch(edit.pitch)} `), expected);
  }
  const index = notes.findIndex((note) => note.char === edit.note.startChar);
  const written = notes[index];
  const parts = written && plainNote(source.slice(written.char, written.end));
  if (!parts) throw new Error(EDIT_IN_SOURCE);
  const span = written.end - written.char;
  switch (edit.kind) {
    case "pitch":
      expected[index] = [edit.pitch];
      return keepSounding(splice(source, written.char, span, writtenPitch(edit.pitch) + parts.length + parts.space), expected);
    case "delete":
      expected[index] = [];
      return keepSounding(splice(source, written.char, span, `z${parts.length}${parts.space}`), expected);
    case "length": {
      const units = Math.max(0.25, Math.round((lengthValue(parts.length) + edit.drag / (scale * unit)) * 4) / 4);
      const text = parts.accidental + parts.letter + parts.octave + lengthText(units) + parts.space;
      return keepSounding(splice(source, written.char, span, text), expected);
    }
    case "move": {
      const when = edit.note.time + edit.drag;
      const target = notes.find((note) => note.track === written.track && note.char != null && note.at * scale >= when - TOLERANCE);
      if (!target || target === written) return null;
      const text = source.slice(written.char, written.end);
      const removed = splice(source, written.char, span, "");
      const at = target.char > written.char ? target.char - span : target.char;
      const [moved] = expected.splice(index, 1);
      const to = notes.indexOf(target) - (notes.indexOf(target) > index ? 1 : 0);
      expected.splice(to, 0, moved);
      const result = splice(removed, at, 0, text);
      // Before the note that follows it is where it was.
      return result === source ? null : keepSounding(result, expected);
    }
    default:
      return null;
  }
}

// ---- the length a song may have

// A model cut to what ends within `cap` seconds in every voice: the limit is
// the earliest of the voices' last bar ends at or before it (0 when a voice
// has none there), and the notes after it are dropped.
export function capModel(model, cap) {
  if (!(cap > 0) || model.limit <= cap) return model;
  const ends = model.tracks.map((track) => {
    const bar = track.bars.filter((b) => b.time * model.scale <= cap + TOLERANCE).at(-1);
    return bar ? bar.time * model.scale : 0;
  });
  const limit = ends.length ? Math.min(...ends) : 0;
  return { ...model, limit, notes: model.notes.filter((note) => note.time + note.length <= limit + TOLERANCE) };
}

// ---- the piano roll and its synthesiser

const LOOKAHEAD = 0.15;
const TICK_MS = 25;
const BLACK_KEYS = new Set([1, 3, 6, 8, 10]);
const ROLL = { black: "#0a0a0a", white: "#111111", line: "#262626", even: "#2f5bff", odd: "#8fa6ff", selected: "#ffffff", position: "#f6f6f6" };

// The page's one score, drawn on `canvas`. `onPosition(state, position,
// limit)` hears every change of the playhead (state "playing", "paused",
// "buffering" or "ended"); `onChange(model, edited)` every model taken;
// `onError(message)` an edit that cannot be made. Everything runs on the
// page's event loop; the oscillators play on the audio clock.
export class Score {
  constructor(canvas, onPosition = () => {}, onChange = () => {}, onError = () => {}) {
    Object.assign(this, { canvas, onPosition, onChange, onError });
    this.model = null;
    this.source = "";
    this.position = 0;
    this.wanted = false;
    this.finished = false;
    this.edited = false;
    this.selected = null;
    this.renderBars = 0;
    this.batch = 4;
    this.cap = null;
    this.volume = 1;
    this.context = null;
    this.output = null;
    this.sounding = new Set();
    this.last = 0;
    this.horizon = 0;
    this.waiting = false;
    this.timer = null;
    this.pick = null;
    if (canvas) this.wire(canvas);
  }

  get limit() {
    return this.model?.limit ?? 0;
  }

  // Parses `source` on the page and takes it as update() would take a model;
  // the model read, or null when the text holds no score.
  update(source, closed, edit) {
    const model = inspectABC(source, closed);
    if (model) this.updateModel(model, closed, edit);
    return model;
  }

  // Whether the model was taken. While the score is edited only edits are;
  // a growing score shows once it has a complete bar and then every `batch`
  // bars, so that a streamed score is not redrawn for each token.
  updateModel(model, closed, edit) {
    if (!model || (this.edited && !edit)) return false;
    if (!closed && !edit) {
      if (model.bars < 1) return false;
      if (this.renderBars > 0 && model.bars - this.renderBars < this.batch) return false;
    }
    const taken = edit ? model : capModel(model, this.cap);
    this.model = taken;
    this.source = taken.source;
    this.finished = Boolean(closed);
    this.renderBars = taken.bars;
    this.position = Math.min(this.position, taken.limit);
    if (edit) this.edited = true;
    this.selected = null;
    this.onChange(taken, this.edited);
    this.report(this.state ?? "paused");
    return true;
  }

  reset() {
    this.pause();
    Object.assign(this, { model: null, source: "", position: 0, finished: false, edited: false, selected: null, renderBars: 0, waiting: false });
    this.report("paused");
  }

  setVolume(volume) {
    this.volume = volume;
    if (this.output) this.output.gain.setTargetAtTime(volume, this.context.currentTime, 0.01);
  }

  async toggle() {
    if (this.wanted) return this.pause();
    if (!this.model || this.limit <= 0) return;
    if (!this.context) {
      this.context = new AudioContext();
      this.output = this.context.createGain();
      this.output.gain.value = this.volume;
      this.output.connect(this.context.destination);
    }
    if (this.finished && this.position >= this.limit - TOLERANCE) this.position = 0;
    this.wanted = true;
    this.waiting = false;
    this.horizon = this.position;
    this.last = this.context.currentTime;
    clearInterval(this.timer);
    this.timer = setInterval(() => this.tick(), TICK_MS);
    this.tick();
    await this.context.resume();
  }

  pause() {
    this.wanted = false;
    clearInterval(this.timer);
    this.timer = null;
    this.silence();
    this.report("paused");
  }

  seek(seconds) {
    this.position = Math.min(Math.max(0, Number(seconds) || 0), this.limit);
    this.silence();
    this.horizon = this.position;
    this.waiting = false;
    if (this.context) this.last = this.context.currentTime;
    this.report(this.wanted ? "playing" : "paused");
  }

  retakePrefix() {
    if (this.edited || !this.model) throw new Error(NOT_GENERATED);
    return prefixAt(this.model, this.position);
  }

  // The playhead follows the audio clock; at the end of a growing score it
  // waits there for more.
  tick() {
    const now = this.context.currentTime;
    if (!this.waiting) this.position = Math.min(this.limit, this.position + Math.max(0, now - this.last));
    this.last = now;
    if (this.position >= this.limit - TOLERANCE) {
      this.position = this.limit;
      if (this.finished) {
        this.wanted = false;
        clearInterval(this.timer);
        this.timer = null;
        return this.report("ended");
      }
      this.waiting = true;
      return this.report("buffering");
    }
    this.waiting = false;
    for (const note of this.model.notes) {
      if (note.time >= this.horizon - TOLERANCE && note.time < this.position + LOOKAHEAD) this.sound(note, now + Math.max(0, note.time - this.position));
    }
    this.horizon = this.position + LOOKAHEAD;
    this.report("playing");
  }

  sound(note, at) {
    const context = this.context;
    const oscillator = context.createOscillator();
    oscillator.type = "triangle";
    oscillator.frequency.value = 440 * 2 ** ((note.pitch - 69) / 12);
    const envelope = context.createGain();
    const end = at + Math.max(note.length, 0.035);
    envelope.gain.setValueAtTime(0.0001, at);
    envelope.gain.linearRampToValueAtTime(0.065, at + 0.012);
    envelope.gain.exponentialRampToValueAtTime(0.0001, end);
    oscillator.connect(envelope).connect(this.output);
    oscillator.start(at);
    oscillator.stop(end + 0.02);
    this.sounding.add(oscillator);
    oscillator.onended = () => {
      this.sounding.delete(oscillator);
      envelope.disconnect();
    };
  }

  silence() {
    for (const oscillator of this.sounding) {
      try {
        oscillator.stop();
      } catch {
        // Not started yet on some engines: it is dropped anyway.
      }
    }
    this.sounding.clear();
  }

  report(state) {
    this.state = state;
    this.onPosition(state, this.position, this.limit);
    this.draw();
  }

  // ---- drawing

  layout() {
    const notes = this.model?.notes ?? [];
    const low = Math.min(48, ...notes.map((note) => note.pitch));
    const high = Math.max(75, ...notes.map((note) => note.pitch));
    return { low, high, rows: high - low + 1, span: Math.max(8, this.limit) };
  }

  draw() {
    const canvas = this.canvas;
    if (!canvas) return;
    const ratio = globalThis.devicePixelRatio || 1;
    const width = Math.round(canvas.clientWidth * ratio);
    const height = Math.round(canvas.clientHeight * ratio);
    if (!width || !height) return;
    if (canvas.width !== width) canvas.width = width;
    if (canvas.height !== height) canvas.height = height;
    const g = canvas.getContext("2d");
    const { low, high, rows, span } = this.layout();
    const row = height / rows;
    const x = (seconds) => (seconds / span) * width;
    for (let pitch = low; pitch <= high; pitch++) {
      g.fillStyle = BLACK_KEYS.has(pitch % 12) ? ROLL.black : ROLL.white;
      g.fillRect(0, (high - pitch) * row, width, Math.ceil(row));
    }
    const scale = this.model?.scale ?? 2;
    g.fillStyle = ROLL.line;
    for (let t = scale; t < span; t += scale) g.fillRect(Math.round(x(t)), 0, 1, height);
    for (const note of this.model?.notes ?? []) {
      g.fillStyle = note === this.selected ? ROLL.selected : note.track % 2 ? ROLL.odd : ROLL.even;
      g.fillRect(x(note.time), (high - note.pitch) * row, Math.max(2, x(note.length)), Math.max(2, row));
    }
    g.fillStyle = ROLL.position;
    g.fillRect(Math.round(x(this.position)), 0, Math.max(1, Math.round(ratio)), height);
  }

  // ---- editing on the roll

  // The pitch row and the time under a pointer event.
  pointAt(event) {
    const box = this.canvas.getBoundingClientRect();
    if (!box.width || !box.height) return null;
    const { high, rows, span } = this.layout();
    const across = Math.min(Math.max(0, (event.clientX - box.left) / box.width), 1);
    const down = Math.min(Math.max(0, (event.clientY - box.top) / box.height), 0.999999);
    return { time: across * span, pitch: high - Math.floor(down * rows) };
  }

  noteAt(point) {
    return this.model?.notes.find((note) => note.startChar != null && note.pitch === point.pitch && point.time >= note.time && point.time <= note.time + note.length) ?? null;
  }

  edit(change) {
    if (!this.model) return;
    let text;
    try {
      text = editScore(this.model, change);
    } catch (failure) {
      this.onError(failure.message);
      return;
    }
    if (text != null) this.update(text, true, true);
  }

  wire(canvas) {
    canvas.addEventListener("pointerdown", (event) => {
      const point = this.pointAt(event);
      if (!point || !this.model) return;
      const note = this.noteAt(point);
      if (!note) {
        this.pick = null;
        this.seek(point.time);
        return;
      }
      this.selected = note;
      this.pick = { note, point, mode: point.time > note.time + 0.75 * note.length ? "length" : "move" };
      canvas.setPointerCapture?.(event.pointerId);
      this.draw();
    });
    canvas.addEventListener("pointerup", (event) => {
      const pick = this.pick;
      this.pick = null;
      const point = pick && this.pointAt(event);
      if (!point) return;
      if (point.pitch !== pick.point.pitch) return this.edit({ kind: "pitch", note: pick.note, pitch: point.pitch });
      const drag = point.time - pick.point.time;
      if (Math.abs(drag) > 0.05) this.edit({ kind: pick.mode, note: pick.note, drag });
    });
    canvas.addEventListener("dblclick", (event) => {
      const point = this.pointAt(event);
      if (point && this.model) this.edit({ kind: "insert", pitch: point.pitch, time: point.time });
    });
    canvas.addEventListener("keydown", (event) => {
      if (event.key !== "Delete" || !this.selected) return;
      event.preventDefault();
      this.edit({ kind: "delete", note: this.selected });
    });
    new ResizeObserver(() => this.draw()).observe(canvas);
  }
}
