// Small helpers for the page's elements. Text always goes in as plain text.

export const byId = (id) => document.getElementById(id);

// An element with a class and plain text.
export function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// A list of facts [[label, value], ...] into a <dl>, with an optional class
// per value.
export function fillFacts(list, facts) {
  list.replaceChildren();
  for (const [name, value, className] of facts) {
    const row = element("div", "fact");
    row.append(element("dt", "", name), element("dd", className || "", value));
    list.append(row);
  }
}

// Notes [{text, warn}] into a container.
export function fillNotes(box, notes) {
  box.replaceChildren(...notes.map((note) => element("p", note.warn ? "note warn" : "note", note.text)));
  box.hidden = notes.length === 0;
}
