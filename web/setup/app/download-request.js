// The download request the model step sends with models_offer and
// download_models. A pure function of the picks, the folder field, the
// inspection and the configuration.

// Whether only extras are to be fetched: nothing of the product's own model
// is missing for what will load.
//   context: {folder (trimmed), inspection, mlx, bits, recommended, precision}
export function addonsOnly(picks, context) {
  if (!picks.brevix) return true;
  const seen = context.inspection;
  if (!seen || seen.path !== context.folder) return false;
  if (!picks.cards.length && !picks.sheetsage2 && !picks.orv15 && !picks.orv10 && !picks.yue2) return false;
  if (!seen.dit || !seen.decoder) return false;
  if (context.mlx) return !!seen.drafter && seen.mlx_bits != null;
  const precisions = Array.isArray(seen.precisions) ? seen.precisions : [];
  if (context.recommended) return precisions.includes(context.precision);
  return precisions.length > 0;
}

// The request, its keys in the order the desktop documents them.
//   context adds: source ("huggingface", "modelscope" or ""), token (field text)
export function downloadRequest(picks, context) {
  let precision = null;
  if (context.mlx) precision = context.bits === 16 ? "bf16" : `int${context.bits}`;
  else if (context.recommended) precision = context.precision;
  const request = {
    addons_only: addonsOnly(picks, context),
    audiocpp: [...picks.cards],
    path: context.folder,
    precision,
    yue2: !!picks.yue2,
    orv10: !!picks.orv10,
  };
  if (picks.orv15 && picks.orv) {
    request.orv_lm = picks.orv[0];
    request.orv_dit = picks.orv[1];
    request.orv_vae = picks.orv[2];
  }
  request.sheetsage2 = !!picks.sheetsage2;
  request.source = context.source === "huggingface" || context.source === "modelscope" ? context.source : "auto";
  const token = String(context.token || "").trim();
  request.token = token ? token : null;
  return request;
}
