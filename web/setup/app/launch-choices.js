// Launch choices: the configuration form's shape of them, and the launch
// object that Start hands to the desktop. Pure functions of plain values.

export const PRECISIONS = ["bf16", "int8", "int4", "fp8", "mxfp8"];
export const SWITCHES = ["low_vram", "split_vocab", "decoder_half"];

// The form's choices taken from a recommendation or a saved launch object,
// every flag a true or false value. On Apple silicon only the generation is
// chosen.
export function choicesOf(source, mlx) {
  const from = source && typeof source === "object" ? source : {};
  if (mlx) return { staged: from.staged === true };
  const choices = { precision: from.precision, staged: from.staged === true };
  for (const name of SWITCHES) choices[name] = from[name] === true;
  return choices;
}

// The recommendation with the saved values of a manual launch laid over it.
export function overlaid(recommended, saved, mlx) {
  const base = choicesOf(recommended, mlx);
  const out = { ...base };
  for (const key of Object.keys(base)) {
    if (saved && Object.prototype.hasOwnProperty.call(saved, key)) out[key] = saved[key];
  }
  return choicesOf(out, mlx);
}

// Two choices are equal when their JSON texts are.
export function sameChoices(a, b) {
  return JSON.stringify(a) === JSON.stringify(b);
}

function withoutUndefined(object) {
  return Object.fromEntries(Object.entries(object).filter(([, value]) => value !== undefined));
}

// The launch object of apply_setup.
//   saved          settings.launch of the snapshot (anything)
//   recommended    the recommended plan, or null
//   form           the configuration form's choices
//   mlx            whether the page is in its Apple-silicon form
//   forModels      the page was opened for the model step ("#models")
//   touched        the configuration form was changed since the wizard opened
//   model          the model to start: a native model key or an audio.cpp id
//   card           whether `model` is an audio.cpp card
//   orv            the Orvane 1.5 choices {orv_lm, orv_dit, orv_vae} while
//                  that family is ticked, else null
//   savedEngine    the saved audio.cpp choice [id, build], or null
//   pin            the pinned engine build
export function launchObject({ saved, recommended, form, mlx, forModels, touched, model, card, orv, savedEngine, pin }) {
  const copy = saved && typeof saved === "object" && !Array.isArray(saved) ? { ...saved } : {};
  if (card) {
    const build = Array.isArray(savedEngine) && savedEngine[0] === model ? savedEngine[1] : pin;
    return { mode: "auto", model: "audiocpp", audiocpp: model, audiocpp_version: build };
  }
  delete copy.audiocpp;
  delete copy.audiocpp_version;
  const shared = {
    model,
    orv_lm: orv ? orv.orv_lm : copy.orv_lm,
    orv_dit: orv ? orv.orv_dit : copy.orv_dit,
    orv_vae: orv ? orv.orv_vae : copy.orv_vae,
    loop_depth: copy.loop_depth,
  };
  if (!recommended || (forModels && !touched)) return withoutUndefined({ mode: "auto", ...copy, ...shared });
  if (sameChoices(form, choicesOf(recommended, mlx))) {
    return withoutUndefined({ mode: copy.mode === "off" ? "off" : "auto", ...shared });
  }
  return withoutUndefined({ ...copy, mode: "manual", ...form, ...shared });
}
