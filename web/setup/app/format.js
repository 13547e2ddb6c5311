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

// A size small or large at the scale that shows it: bytes, KiB below 1 MiB,
// MiB with one decimal below 10 MiB, else as `amount`. A disk that is full to
// the last megabyte is not "0 MiB" free.
export function scaled(bytes) {
  const n = Math.max(0, Number(bytes) || 0);
  if (n < 1024) return `${n} B`;
  if (n < MIB) return `${Math.round(n / 1024)} KiB`;
  if (n < 10 * MIB) return `${(n / MIB).toFixed(1)} MiB`;
  return amount(n);
}

// "m:ss" for a number of milliseconds.
export function elapsed(ms) {
  const seconds = Math.max(0, Math.floor(ms / 1000));
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;
}
