// The label lookup of the setup page's tables. A pure function.

// A label of the language's table (else English, else the key) with its
// {name} parts filled; a part without a value disappears.
export function label(all, language, key, values) {
  const table = all[language] || {};
  let text = Object.prototype.hasOwnProperty.call(table, key) ? table[key] : all.en[key];
  if (typeof text !== "string") text = key;
  return text.replace(/\{([A-Za-z_][A-Za-z0-9_]*)\}/g, (_, name) =>
    values && values[name] !== undefined && values[name] !== null ? String(values[name]) : "");
}
