// The prompt library. Saving and browsing prompts build on these entry
// points; until then their buttons stay hidden.
export function exampleFamily(id) {
  return String(id ?? "").startsWith("orv") ? "orvane" : "brevix";
}

export function setupPrompts() {
  for (const id of ["prompts-open", "prompt-save", "random"]) document.getElementById(id).hidden = true;
}

export async function savePrompt() {
  return null;
}
