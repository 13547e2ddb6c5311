// When the page may ask something of its listener: a star on the project's
// page (`star`) or a look at the online service (`online`). Pure functions
// over the stored record {songs, star: {shown, last, done}, online: {...}}.
export const KINDS = ["star", "online"];
export const MOST_SHOWN = 3;
export const DAY_MS = 24 * 3600 * 1000;
export const HEARD_SECONDS = 30;
// The star request after the first, the fifth and the twentieth song heard.
const SONGS_FOR_STAR = [1, 5, 20];

// A record with every field in place, whatever was stored.
export function nudgeRecord(stored) {
  const record = stored && typeof stored === "object" ? stored : {};
  const kind = (value) => ({
    shown: Number.isInteger(value?.shown) && value.shown > 0 ? value.shown : 0,
    last: Number.isFinite(value?.last) ? value.last : 0,
    done: value?.done === true,
  });
  return { songs: Number.isInteger(record.songs) && record.songs > 0 ? record.songs : 0, star: kind(record.star), online: kind(record.online) };
}

// At most three times, a day apart, never again once answered.
export function mayAsk(record, kind, now) {
  const entry = record[kind];
  return Boolean(entry) && !entry.done && entry.shown < MOST_SHOWN && now - entry.last >= DAY_MS;
}

export function asked(record, kind, now) {
  return { ...record, [kind]: { ...record[kind], shown: record[kind].shown + 1, last: now } };
}

export function answered(record, kind) {
  return { ...record, [kind]: { ...record[kind], done: true } };
}

// One more song heard; whether that earns the star request.
export function heard(record) {
  const next = { ...record, songs: record.songs + 1 };
  return { record: next, star: next.songs >= SONGS_FOR_STAR[Math.min(record.star.shown, SONGS_FOR_STAR.length - 1)] };
}
