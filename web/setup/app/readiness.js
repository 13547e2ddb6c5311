// What the model step says about the chosen folder: the status rows, the
// notes, whether Start may be pressed and the hint beside it. A pure
// function of the inspection and the picks; labels come through `t`.

// The picks: {brevix, yue2, orv15, orv10, sheetsage2, orv: [lm, dit, vae] or
// null, cards: [ticked audio.cpp ids]}.
const NATIVE = [
  ["brevix", "brevix"],
  ["yue2", "yue2"],
  ["orv15", "orvane-1.5"],
  ["orv10", "orvane-1.0"],
];

// The models that can be started, in their order: the ticked native ones,
// then the ticked audio.cpp cards that are not download-only.
export function playable(picks, cards) {
  const out = NATIVE.filter(([tile]) => picks[tile]).map(([, key]) => key);
  for (const id of picks.cards) {
    if (cards && cards[id] && !cards[id].download_only) out.push(id);
  }
  return out;
}

const sameTriple = (a, b) => Array.isArray(a) && Array.isArray(b) && a.length === 3 && a.every((x, i) => x === b[i]);

function extras(inspection, picks, context) {
  const weights = inspection.weights || {};
  const rows = [];
  if (picks.yue2) rows.push({ name: "YuE2", present: !!weights.yue2, usable: !!inspection.yue2 });
  if (picks.orv15 && picks.orv) {
    rows.push({
      name: "Orvane 1.5",
      present: (weights.orv15 || []).some((triple) => sameTriple(triple, picks.orv)),
      usable: (inspection.orv15 || []).some((triple) => sameTriple(triple, picks.orv)),
    });
  }
  if (picks.orv10) rows.push({ name: "Orvane 1.0", present: !!weights.orv10, usable: !!inspection.orv10 });
  if (picks.sheetsage2) rows.push({ name: "SheetSage2 + MERT", present: !!weights.sheetsage2, usable: !!inspection.sheetsage2 });
  const saved = Array.isArray(context.savedEngine) ? context.savedEngine : null;
  const cards = context.cards || {};
  if (saved && picks.cards.includes(saved[0])) rows.push({ name: `audio.cpp · ${saved[1]}`, present: true, usable: true });
  const needsEngine = picks.cards.some((id) => (!saved || id !== saved[0]) && cards[id] && !cards[id].download_only);
  if (needsEngine) {
    const ready = !!inspection.audio_engine_ready;
    rows.push({ name: `audio.cpp · ${context.pin}`, present: ready, usable: ready, pending: "models.pending_engine" });
  }
  const installed = Array.isArray(inspection.audiocpp) ? inspection.audiocpp : [];
  for (const id of picks.cards) {
    const here = installed.includes(id);
    rows.push({ name: context.names(id), present: here, usable: here, pending: "models.pending_weights" });
  }
  return rows;
}

function state(present, usable, t) {
  if (present && usable) return { text: t("models.found"), warn: false };
  if (present) return { text: t("models.runtime"), warn: true };
  return { text: t("models.missing"), warn: true };
}

// {rows: [{name, text, warn}], notes: [{text, warn}], ready, filesFound, hint}
//   context: {cards, savedEngine, pin, names(id), mlx, recommended, precision, folder,
//             unwritable: the folder cannot take a file, so no promise to create it}
export function modelsStatus(inspection, picks, context, t) {
  const starters = playable(picks, context.cards);
  const view = { rows: [], notes: [], ready: false, filesFound: false, hint: "" };
  // A folder in the field (typed, or the one a download goes into) is chosen
  // even before its inspection answers.
  if (!inspection && !context.folder) {
    view.notes.push({ text: t("models.none"), warn: false });
  } else if (inspection && !inspection.exists && !context.unwritable) {
    view.notes.push({ text: t("models.create_folder"), warn: false });
  }
  const seen = inspection && inspection.exists ? inspection : null;
  if (seen) {
    const mlx = context.mlx;
    const precisions = Array.isArray(seen.precisions) ? seen.precisions : [];
    const lmPresent = mlx ? seen.mlx_bits != null : precisions.length > 0;
    const productReady = !picks.brevix || (lmPresent && (!mlx || !!seen.drafter) && !!seen.dit && !!seen.decoder);
    const extraRows = extras(seen, picks, context);
    view.filesFound = productReady && extraRows.every((row) => row.present);
    view.ready = starters.length > 0 && view.filesFound && extraRows.every((row) => row.usable);
    if (picks.brevix) {
      const lm = mlx ? state(lmPresent, lmPresent, t)
        : lmPresent ? { text: precisions.map((p) => p.toUpperCase()).join(" · "), warn: false } : state(false, false, t);
      view.rows.push({ name: t("models.lm"), ...lm });
      if (mlx) view.rows.push({ name: t("models.drafter"), ...state(!!seen.drafter, !!seen.drafter, t) });
      view.rows.push({ name: t("models.dit"), ...state(!!seen.dit, !!seen.dit, t) });
      view.rows.push({ name: t("models.decoder"), ...state(!!seen.decoder, !!seen.decoder, t) });
      if (!lmPresent) view.notes.push({ text: t(mlx ? "models.lm.none.mlx" : "models.lm.none"), warn: true });
      if (mlx && !seen.drafter) view.notes.push({ text: t("models.drafter.none"), warn: true });
      if (!mlx && context.recommended && seen.loads && seen.loads !== context.precision) {
        const values = { wanted: String(context.precision || "").toUpperCase(), loads: String(seen.loads).toUpperCase() };
        view.notes.push({ text: t(seen.loads === "bf16" ? "models.oversize" : "models.substitute", values), warn: true });
      }
    }
    for (const row of extraRows) {
      if (!row.present && row.pending) view.rows.push({ name: row.name, text: t(row.pending), warn: false });
      else view.rows.push({ name: row.name, ...state(row.present, row.usable, t) });
    }
  }
  if (!starters.length) view.hint = t("models.pick_start");
  else if (view.ready) view.hint = t("begin.hint.ready");
  else if (view.filesFound) view.hint = t("begin.hint.runtime");
  else view.hint = t("begin.hint.models");
  return view;
}
