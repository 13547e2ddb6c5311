// Numbers as the setup page shows them: memory and file sizes in binary
// units, percentages and the time a start has taken.

const MIB = 2 ** 20;
const GIB = 2 ** 30;

// Gibibytes with `digits` decimals, without the unit.
export function gib(bytes, digits) {
  return (bytes / GIB).toFixed(digits);
}

// A size at the scale that shows it: whole MiB below 1 GiB, else GiB with
// `digits` decimals (two for files, whose remainder counts; one for memory).
export function amount(bytes, digits = 2) {
  if (bytes < GIB) return `${Math.round(bytes / MIB)} MiB`;
  return `${gib(bytes, digits)} GiB`;
}

// "m:ss" for a number of milliseconds.
export function elapsed(ms) {
  const seconds = Math.max(0, Math.floor(ms / 1000));
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;
}
