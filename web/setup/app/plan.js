// What the configuration page shows: the plan's title, origin tag, sentence,
// facts and notes, from the recommendation and the form's choices. A pure
// function: labels come through `t`.

import { choicesOf, sameChoices, SWITCHES } from "./launch-choices.js";

const capitals = (text) => String(text || "").toUpperCase();

function generationName(staged, t) {
  return t(staged ? "short.staged" : "short.streamed");
}

// {origin, accent, title, text, facts, notes, equal, showReset, showAdjust}
//   recommended  the plan, or null
//   form         the form's choices
//   mlx          Apple-silicon form; `bits` its MLX width
export function planView(recommended, form, mlx, bits, t) {
  if (!recommended) {
    return {
      origin: t("origin.default"), accent: false, title: t("plan.none.title"), text: t("plan.none"),
      facts: [], notes: [], equal: true, showAdjust: false, showReset: false,
    };
  }
  const equal = sameChoices(form, choicesOf(recommended, mlx));
  const view = {
    origin: t(equal ? "origin.recommended" : "origin.yours"), accent: equal, equal,
    title: mlx ? generationName(form.staged, t) : `${capitals(form.precision)} · ${generationName(form.staged, t)}`,
    text: "", facts: [], notes: [], showAdjust: true, showReset: !equal,
  };
  const recommendedGeneration = generationName(recommended.staged === true, t);
  if (mlx) {
    view.text = equal ? t("plan.recommended.mlx") : t("plan.yours.mlx", { generation: recommendedGeneration });
  } else {
    view.text = equal
      ? t("plan.recommended", { tier: recommended.tier })
      : t("plan.yours", { tier: recommended.tier, precision: capitals(recommended.precision), generation: recommendedGeneration });
  }
  view.facts.push([t("models.lm"), mlx ? t("precision.mlx", { bits }) : t(`precision.${form.precision}`)]);
  view.facts.push([t("choice.generation"), t(form.staged ? "generation.staged" : "generation.streamed")]);
  if (!mlx) {
    const on = SWITCHES.filter((name) => form[name]).map((name) => t(`switch.${name}`));
    view.facts.push([t("choice.memory"), on.length ? on.join(t("separator")) : t("switch.none")]);
  }
  if (equal) {
    const basis = recommended.basis;
    if (mlx) {
      view.facts.push([t("basis"), t(basis === "measured" ? "basis.measured.badge.mlx" : "basis.estimate.badge.mlx")]);
      if (basis !== "measured") view.notes.push(t("basis.estimate.mlx"));
      if (recommended.staged === true) view.notes.push(t("plan.slow.mlx"));
    } else {
      const badge = { measured: "basis.measured.badge", estimate: "basis.estimate.badge", emulated: "basis.emulated.badge" }[basis];
      if (badge) view.facts.push([t("basis"), t(badge)]);
      if (basis === "estimate") view.notes.push(t("basis.estimate"));
      if (basis === "emulated") view.notes.push(t("basis.emulated"));
    }
  }
  return view;
}
