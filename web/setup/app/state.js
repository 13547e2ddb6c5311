// The controller's state: one object the views read and change, and the
// changes they announce to each other. Views never import one another; they
// listen here.
//
// Changes announced:
//   "choices"       the configuration form changed
//   "inspection"    a new inspection of the models folder (or none)
//   "selection"     a model tick, card variant or Orvane choice changed
//   "folder"        the folder field changed (the offer and inspection drop)
//   "downloading"   a download started or ended
//   "downloaded"    a download ended; the folder is to be inspected again
//   "failure"       the download card shows another failure (or none)
//   "change-setup"  the error card asks for the wizard again

export const state = {
  onboarding: null,    // the latest onboarding snapshot
  forModels: false,    // the page was opened for the model step
  query: new URLSearchParams(),
  mlx: false,          // the recommendation runs on Apple silicon
  reached: 0,          // index of the furthest step seen
  touched: false,      // the configuration form changed since the wizard opened
  inspection: null,    // what the models folder holds, or null
  downloading: false,  // a download runs
  offer: null,         // the current download offer, or null
  failure: null,       // the failure of the last offer or download, or null
  ready: false,        // the model step's choice can start
};

const listeners = new Map();

export function on(name, listener) {
  if (!listeners.has(name)) listeners.set(name, []);
  listeners.get(name).push(listener);
}

export function emit(name, detail) {
  for (const listener of listeners.get(name) || []) listener(detail);
}

// The MLX width: the inspection's, else the saved one, else 4.
export function mlxBits() {
  return (state.inspection && state.inspection.mlx_bits) || (state.onboarding && state.onboarding.settings.mlx_bits) || 4;
}
