// The one way to the desktop: its command bridge. Every command answers a
// JSON value or rejects with the desktop's error (display text, or for
// models_offer a failure object).

export const available = () => !!globalThis.tunewickDesktop;

export function call(command, args) {
  return globalThis.tunewickDesktop.invoke(command, args === undefined ? {} : args);
}

// An error value as display text.
export function errorText(error) {
  if (typeof error === "string") return error;
  if (error && typeof error.message === "string") return error.message;
  return String(error);
}
