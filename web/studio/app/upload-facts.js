// The plan facts of an uploaded song, read from the header of its score:
// the metre, the tempo and the key, with what the song's options or plan
// give taking precedence. Pure functions; the song panel shows the result.

// The metre, tempo (quarter notes a minute) and key that the header fields
// of `abc` give, each only when it is there. The header is read line by line
// (text after "%" ignored, empty lines skipped) up to its `K:` line or the
// first line that is no field.
export function scoreHeader(abc) {
  const facts = {};
  for (const raw of String(abc ?? "").split(/\r?\n/)) {
    const line = raw.replace(/%.*$/, "").trim();
    if (!line) continue;
    const field = /^([A-Za-z]):(.*)$/.exec(line);
    if (!field) break;
    const [, name, value] = field;
    if (name === "M") {
      const metre = /^\s*(\d+)\s*\/\s*(\d+)\s*$/.exec(value);
      if (metre && Number(metre[1]) > 0 && Number(metre[2]) > 0) facts.timesignature = `${Number(metre[1])}/${Number(metre[2])}`;
    } else if (name === "Q") {
      const tempo = /^\s*(?:(\d+)\s*\/\s*(\d+)\s*=\s*)?(\d+(?:\.\d+)?)\s*$/.exec(value);
      if (tempo) {
        const beats = tempo[1] ? (4 * Number(tempo[1])) / Number(tempo[2]) : 1;
        const bpm = Math.round(Number(tempo[3]) * beats * 10) / 10;
        if (bpm > 0 && Number.isFinite(bpm)) facts.bpm = bpm;
      }
    } else if (name === "K") {
      const key = /^\s*([A-G])([#b]?)\s*(minor|min|major|maj|m)?\s*$/i.exec(value);
      if (key && /[A-G]/.test(key[1])) {
        const minor = key[3] && /^m(in(or)?)?$/i.test(key[3]);
        facts.keyscale = `${key[1]}${key[2] === "b" ? "♭" : key[2]} ${minor ? "minor" : "major"}`;
      }
      break;
    }
  }
  return facts;
}

const given = (value) => value != null && value !== "";

// The facts an uploaded song shows once its score is known: its length when
// positive, then the header's facts, each replaced by the song's own option
// or plan value when that has one.
export function uploadFacts(options = {}, plan = {}, abc = "", seconds = 0) {
  const facts = { ...scoreHeader(abc) };
  if (Number(seconds) > 0) facts.duration = Number(seconds);
  for (const name of ["bpm", "keyscale", "timesignature", "duration"]) {
    const own = given(options?.[name]) ? options[name] : plan?.[name];
    if (given(own)) facts[name] = own;
  }
  return facts;
}
