// The audio.cpp model cards of the snapshot as the model step shows them:
// grouped by task and family, families in their featured order, variants
// ranked, and the filters of the catalogue. Pure functions of plain values.

import { amount } from "./format.js";

export const TASKS = ["music", "tts", "sfx", "other"];
// Tiles shown before "More models"; the task `other` has no limit.
export const TILE_LIMIT = { music: 4, tts: 4, sfx: 4, other: Infinity };

const FEATURED = {
  music: ["tunewick", "orvane", "yue2", "heartmula"],
  tts: ["supertonic", "pocket_tts", "qwen3_tts", "kokoro_tts"],
  sfx: ["moss_soundeffect", "stable_audio", "controlfoley", "minimax_h3"],
  other: [],
};
const FIRST_CHOICES = ["brevix-q4", "supertonic", "moss-sfx"];
const STATUS_LABELS = { experimental: "models.experimental", community: "models.community", testing: "models.testing" };

// A card's rank among its family's variants; lower comes first.
export function rank(id, card, active) {
  if (id === active) return 0;
  if (FIRST_CHOICES.includes(id)) return 1;
  if (card.download_only) return 5;
  if (card.recommended) return 2;
  if (id.includes("q8_0")) return 3;
  return 4;
}

// [{task, family, variants: [[id, card], ...]}], tasks in order, families
// featured first and then by name, variants by rank (catalogue order within
// a rank). Cards without a family are not shown.
export function families(cards, active, collator = new Intl.Collator()) {
  const out = [];
  const entries = Object.entries(cards || {});
  for (const task of TASKS) {
    const byFamily = new Map();
    for (const [id, card] of entries) {
      if (!card || card.kind !== task || typeof card.family !== "string" || !card.family) continue;
      if (!byFamily.has(card.family)) byFamily.set(card.family, []);
      byFamily.get(card.family).push([id, card]);
    }
    const featured = FEATURED[task];
    const place = (family) => (featured.includes(family) ? featured.indexOf(family) : featured.length);
    const names = [...byFamily.keys()].sort((a, b) => place(a) - place(b) || collator.compare(a, b));
    for (const family of names) {
      const variants = byFamily.get(family)
        .map((entry, order) => ({ entry, order, rank: rank(entry[0], entry[1], active) }))
        .sort((a, b) => a.rank - b.rank || a.order - b.order)
        .map(({ entry }) => entry);
      out.push({ task, family, variants });
    }
  }
  return out;
}

// A variant's entry in its tile's menu: the label without the family's title
// and the separator that followed it ("Brevix GGUF · Q4" → "Q4"). A rest
// without a letter ("1") names nothing on its own: the whole label then; no
// rest at all, the file format.
export function variantLabel(card, title) {
  const label = String(card.label || "").trim();
  const rest = (title && label.includes(title) ? label.replace(title, "") : label).replace(/^[\s·:|,\-–—]+|[\s·:|,\-–—]+$/gu, "");
  if (!rest) return String(card.format || "").toUpperCase() || label;
  return /\p{L}/u.test(rest) ? rest : label;
}

// The line of facts under a tile's title.
export function factsLine(card, t) {
  const parts = [card.download_only ? t("models.files_only") : String(card.backend || "").toUpperCase()];
  parts.push(typeof card.size === "number" ? amount(card.size) : String(card.format || "").toUpperCase());
  if (STATUS_LABELS[card.status]) parts.push(t(STATUS_LABELS[card.status]));
  if (card.gated) parts.push(t("models.access"));
  return parts.filter(Boolean).join(" · ");
}

// The primary language subtags of a card: "en-US" and "zh_CN" count, "multi"
// or "English" do not.
export function languagesOf(card) {
  const found = [];
  for (const entry of Array.isArray(card.languages) ? card.languages : []) {
    const match = /^([A-Za-z]{2,3})(?:[-_][A-Za-z]+)?$/.exec(String(entry));
    if (match && !found.includes(match[1].toLowerCase())) found.push(match[1].toLowerCase());
  }
  return found;
}

// Whether a variant passes the filters {language, size (GiB as text), search}.
export function matches(id, card, filters) {
  if (filters.language && !languagesOf(card).includes(filters.language)) return false;
  if (filters.size) {
    if (typeof card.size !== "number" || card.size > Number(filters.size) * 2 ** 30) return false;
  }
  const words = String(filters.search || "").toLowerCase().trim().split(/\s+/).filter(Boolean);
  if (words.length) {
    const haystack = [id, card.package, card.title, card.label, card.repo].filter((x) => x != null).join(" ").toLowerCase();
    if (!words.every((word) => haystack.includes(word))) return false;
  }
  return true;
}

// Which of a task's tiles show. `tiles` is [{ticked, matching}] in order
// (matching: whether any variant passes the filters).
//   {eligible, shown: [bool], more, search}
export function visibleTiles(task, tiles, expanded) {
  const limit = TILE_LIMIT[task];
  const eligible = expanded || limit === Infinity || tiles.length <= limit;
  const shown = tiles.map((tile, index) => (eligible ? tile.matching : index < limit || tile.ticked));
  return { eligible, shown, more: tiles.length > limit, search: eligible && tiles.length > 4 };
}
